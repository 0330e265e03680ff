#include "CommandCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "TestServers.h"
#include "redis/Errors.h"

namespace zorv::redis::testing {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kCompareAndDelete =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

// What a subscriber's consume waits at most: checked on a channel nobody publishes to.
constexpr auto kConsumeTimeout = 300ms;

// One consume() that takes a reply, however long a busy machine takes to deliver it: those that
// time out meanwhile are passed over, for at most 10 s.
void consume_reply(Subscriber& subscriber) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        try {
            subscriber.consume();
            return;
        } catch (const TimeoutError&) {
            if (Clock::now() >= deadline) throw;
        }
    }
}

}  // namespace

long long pttl(CommandClient& client, const std::string& key) {
    return client.eval_integer("return redis.call('PTTL', KEYS[1])", {key}, {});
}

void check_binary_values(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "bin\0key"s;
    const std::string value = "\0a\0b\r\n\xff\0"s;
    EXPECT_EQ(client.get(key), std::nullopt);
    EXPECT_EQ(client.exists(key), 0);
    EXPECT_TRUE(client.set(key, value, 0ms, false));
    EXPECT_EQ(client.get(key), value);
    EXPECT_EQ(client.exists(key), 1);

    const std::string large(3 * 1024 * 1024 + 7, '\0');
    client.mset({{key, large}});
    EXPECT_EQ(client.get(key), large);

    // An empty value is a present value, not a missing one.
    client.mset({{key, ""}});
    EXPECT_EQ(client.get(key), std::optional<std::string>(""));

    // MSET of several keys of one slot, and MSET with nothing to set.
    const std::string a = "{" + prefix + "}a\0"s;
    const std::string b = "{" + prefix + "}b";
    client.mset({{a, "1\0"s}, {b, "2"}});
    EXPECT_EQ(client.get(a), "1\0"s);
    EXPECT_EQ(client.get(b), "2");
    EXPECT_NO_THROW(client.mset({}));

    EXPECT_EQ(client.del(key), 1);
    EXPECT_EQ(client.del(key), 0);
    EXPECT_EQ(client.get(key), std::nullopt);
    client.del(a);
    client.del(b);
}

void check_set_px_nx(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "nx";
    EXPECT_TRUE(client.set(key, "first", 0ms, true));
    EXPECT_FALSE(client.set(key, "second", 0ms, true));
    EXPECT_EQ(client.get(key), "first");
    EXPECT_EQ(pttl(client, key), -1);

    EXPECT_TRUE(client.set(key, "third", 100s, false));
    EXPECT_EQ(client.get(key), "third");
    long long ttl = pttl(client, key);
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 100000);

    // A plain SET replaces the value and clears the time to live.
    EXPECT_TRUE(client.set(key, "fourth", 0ms, false));
    EXPECT_EQ(pttl(client, key), -1);

    // A time to live far longer than the test: the second SET certainly comes before it runs out.
    const std::string lock = prefix + "lock";
    EXPECT_TRUE(client.set(lock, "id-1", 100s, true));
    EXPECT_FALSE(client.set(lock, "id-2", 100s, true));
    // Once the time to live ran out, NX succeeds again.
    EXPECT_TRUE(client.pexpire(lock, 50ms));
    EXPECT_TRUE(wait_until(10s, [&] { return client.set(lock, "id-2", 10s, true); }));
    EXPECT_EQ(client.get(lock), "id-2");
    client.del(key);
    client.del(lock);
}

void check_expire(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "expire";
    EXPECT_FALSE(client.expire(key, 10s));
    EXPECT_FALSE(client.pexpire(key, 10ms));

    // Times to live far longer than the test, told apart by their units.
    client.mset({{key, "v"}});
    EXPECT_TRUE(client.expire(key, 1000s));
    long long ttl = pttl(client, key);
    EXPECT_GT(ttl, 100000);
    EXPECT_LE(ttl, 1000000);

    EXPECT_TRUE(client.pexpire(key, 100000ms));
    ttl = pttl(client, key);
    EXPECT_GT(ttl, 1000);
    EXPECT_LE(ttl, 100000);

    EXPECT_TRUE(client.pexpire(key, 50ms));
    EXPECT_TRUE(wait_until(3s, [&] { return client.exists(key) == 0; }));
}

void check_compare_and_delete(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "cad";
    EXPECT_EQ(client.eval_integer(kCompareAndDelete, {key}, {"id"}), 0);  // no key
    client.mset({{key, "id"}});
    EXPECT_EQ(client.eval_integer(kCompareAndDelete, {key}, {"other"}), 0);
    EXPECT_EQ(client.get(key), "id");
    EXPECT_EQ(client.eval_integer(kCompareAndDelete, {key}, {"id"}), 1);
    EXPECT_EQ(client.exists(key), 0);
    EXPECT_EQ(client.eval_integer("return 7", {}, {}), 7);
}

void check_scripts(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "script";
    // A text of its own: no server holds it before this test.
    const Script script("return redis.call('INCRBY', KEYS[1], ARGV[1]) -- " + prefix);
    EXPECT_EQ(client.get(key), std::nullopt);  // also loads a cluster's slot map
    uint64_t before = round_trips_on_this_thread();
    EXPECT_EQ(client.script_integer(script, key, {"2"}), 2);
    EXPECT_EQ(round_trips_on_this_thread() - before, 2u);  // NOSCRIPT ran nothing, then the text
    before = round_trips_on_this_thread();
    EXPECT_EQ(client.script_integer(script, key, {"3"}), 5);
    EXPECT_EQ(round_trips_on_this_thread() - before, 1u);  // the digest is the server's own
    EXPECT_EQ(client.get(key), "5");
    EXPECT_EQ(Script("return 1").digest(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");

    client.mset({{key, "not a number"}});
    try {
        client.script_integer(script, key, {"1"});
        ADD_FAILURE() << "a failing script did not raise";
    } catch (const ReplyError& e) {
        EXPECT_NE(std::string(e.what()).find("not an integer"), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.del(key), 1);
}

void check_error_replies(CommandClient& client, const std::string& prefix) {
    const std::string list = prefix + "list";
    client.eval_integer("return redis.call('RPUSH', KEYS[1], 'x')", {list}, {});
    try {
        client.get(list);
        ADD_FAILURE() << "GET of a list did not raise";
    } catch (const ReplyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("WRONGTYPE", 0), 0u) << e.what();
    }
    EXPECT_THROW(client.eval_integer("return redis.call('NOSUCHCOMMAND')", {list}, {}), ReplyError);
    // A reply of another type than the command promises is an error of ours, not the server's.
    try {
        client.eval_integer("return 'text'", {list}, {});
        ADD_FAILURE() << "a string reply did not raise";
    } catch (const ReplyError& e) {
        ADD_FAILURE() << "raised ReplyError: " << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected reply"), std::string::npos) << e.what();
    }
    // The client stays usable after error replies.
    EXPECT_EQ(client.del(list), 1);
}

void check_subscriber(CommandClient& client, const std::string& prefix, bool counts_receivers) {
    const std::string channel = prefix + "channel\0x"s;
    std::vector<std::pair<std::string, std::string>> received;
    Subscriber subscriber = client.subscriber(kConsumeTimeout);
    std::vector<std::string> confirmed;
    subscriber.on_message([&](const std::string& ch, std::string_view message) { received.emplace_back(ch, message); });
    subscriber.on_subscribed([&](const std::string& ch) { confirmed.push_back(ch); });
    subscriber.subscribe(channel);
    consume_reply(subscriber);  // the confirmation
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(confirmed, std::vector<std::string>{channel});

    const auto start = Clock::now();
    EXPECT_THROW(subscriber.consume(), TimeoutError);
    EXPECT_GE(Clock::now() - start, kConsumeTimeout - 20ms);

    const std::string message = "\0payload\0\r\n"s;
    const long long receivers = client.publish(channel, message);
    const long long nobody = client.publish(prefix + "nobody listens", "");
    if (counts_receivers) {
        EXPECT_EQ(receivers, 1);
        EXPECT_EQ(nobody, 0);
    }
    consume_reply(subscriber);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, channel);
    EXPECT_EQ(received[0].second, message);

    // An exception of the callback leaves the subscriber usable.
    subscriber.on_message([](const std::string&, std::string_view) { throw std::runtime_error("listener failed"); });
    client.publish(channel, "1");
    EXPECT_THROW(consume_reply(subscriber), std::runtime_error);
    subscriber.on_message([&](const std::string& ch, std::string_view m) { received.emplace_back(ch, m); });
    client.publish(channel, "2");
    consume_reply(subscriber);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].second, "2");

    // Several publications together, in their order.
    EXPECT_TRUE(client.publish_all({}).empty());
    const std::string elsewhere = prefix + "nobody listens";
    const std::vector<long long> counts = client.publish_all({{channel, "3"}, {elsewhere, "x"}, {channel, "4"}});
    ASSERT_EQ(counts.size(), 3u);
    if (counts_receivers) {
        EXPECT_EQ(counts, (std::vector<long long>{1, 0, 1}));
    }
    consume_reply(subscriber);
    consume_reply(subscriber);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[2].second, "3");
    EXPECT_EQ(received[3].second, "4");
}

void check_transaction(CommandClient& client, const std::string& prefix) {
    const std::string tag = prefix + "tx";
    const std::string a = "{" + tag + "}a";
    const std::string b = "{" + tag + "}b";

    Transaction transaction = client.transaction(tag);
    transaction.command({"SET", a, "1"}).command({"INCR", a}).command({"LPUSH", a, "x"});
    EXPECT_EQ(client.get(a), std::nullopt);  // nothing runs before EXEC
    std::vector<Reply> replies = transaction.exec();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].type, Reply::Type::Status);
    EXPECT_EQ(replies[1].integer, 2);
    EXPECT_EQ(replies[2].type, Reply::Type::Error);  // failed while running; the others ran
    EXPECT_EQ(client.get(a), "2");
    EXPECT_THROW(transaction.command({"DEL", a}), Error);  // ended

    Transaction dropped = client.transaction(tag);
    dropped.command({"SET", b, "1"});
    dropped.discard();
    EXPECT_EQ(client.exists(b), 0);

    Transaction aborted = client.transaction(tag);
    EXPECT_THROW(aborted.command({"NOSUCHCOMMAND", a}), ReplyError);
    try {
        aborted.exec();
        ADD_FAILURE() << "EXEC after a rejected command did not raise";
    } catch (const ReplyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("EXECABORT", 0), 0u) << e.what();
    }
    client.del(a);
}

void check_concurrent_use(CommandClient& client, const std::string& prefix) {
    std::vector<std::future<int>> workers;
    for (int t = 0; t < 8; ++t) {
        workers.push_back(std::async(std::launch::async, [&client, &prefix, t] {
            int mismatches = 0;
            for (int i = 0; i < 100; ++i) {
                const std::string key = prefix + "c" + std::to_string(t) + ":" + std::to_string(i);
                const std::string value = std::to_string(t * 1000 + i);
                client.mset({{key, value}});
                if (client.get(key) != value) ++mismatches;
                client.del(key);
            }
            return mismatches;
        }));
    }
    for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
}

void check_batches(CommandClient& client, const std::string& prefix) {
    const std::string key = prefix + "batch";
    const std::string channel = prefix + "batch channel";
    Subscriber subscriber = client.subscriber(kConsumeTimeout);
    std::vector<std::string> received;
    subscriber.on_message([&](const std::string&, std::string_view message) { received.emplace_back(message); });
    subscriber.subscribe(channel);
    consume_reply(subscriber);

    std::vector<Reply> replies =
        client.atomic(key, {{"MSET", key, "record\0"s}, {"PEXPIRE", key, "60000"}, {"PUBLISH", channel, "announced"}});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(replies[1].integer, 1);
    EXPECT_EQ(client.get(key), "record\0"s);
    EXPECT_GT(pttl(client, key), 0);
    consume_reply(subscriber);
    EXPECT_EQ(received, std::vector<std::string>{"announced"});

    // A command refused while queueing: nothing ran, not even the commands before it.
    EXPECT_THROW(client.atomic(key, {{"MSET", key, "other"}, {"NOSUCHCOMMAND", key}, {"PUBLISH", channel, "x"}}),
                 ReplyError);
    EXPECT_EQ(client.get(key), "record\0"s);
    EXPECT_THROW(subscriber.consume(), TimeoutError);  // no announcement
    EXPECT_EQ(received.size(), 1u);

    // Messages that arrive together are handed over one per consume, in order; none is left behind
    // in what was received at once.
    client.atomic(key, {{"PUBLISH", channel, "a"}, {"PUBLISH", channel, "b"}, {"PUBLISH", channel, "c"}});
    for (int i = 0; i < 3; ++i) consume_reply(subscriber);
    EXPECT_EQ(received, (std::vector<std::string>{"announced", "a", "b", "c"}));

    // Replies that take more than one receive are read whole, and the connection stays usable.
    const std::string long_key = key + " long";
    const std::string long_value(100 * 1024, 'T');
    replies = client.atomic(long_key, {{"SET", long_key, long_value}, {"GET", long_key}, {"STRLEN", long_key}});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].type, Reply::Type::String);
    EXPECT_EQ(replies[1].text, long_value);
    EXPECT_EQ(replies[2].integer, static_cast<long long>(long_value.size()));
    EXPECT_EQ(client.get(long_key), long_value);

    // SET of values over many slots (and nodes of a cluster) in one pipeline, the large ones sent
    // from the caller's memory.
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) keys.push_back(prefix + "slice_" + std::to_string(i));
    const std::string large(200 * 1024, 'L');
    std::vector<Command> sets;
    for (size_t i = 0; i < keys.size(); ++i) sets.push_back({"SET", keys[i], i % 2 ? std::string_view(large) : "s\0t"sv});
    for (const Reply& reply : client.pipeline(sets)) EXPECT_EQ(reply.text, "OK");
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(client.get(keys[i]), std::string(sets[i][2])) << keys[i];

    // GET into the caller's memory: copied only when it fits.
    char buffer[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    EXPECT_EQ(client.get_into(key, buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "record\0"s);
    char small[3] = {'-', '-', '-'};
    EXPECT_EQ(client.get_into(key, small, sizeof small), 7u);
    EXPECT_EQ(std::string(small, 3), "---");
    EXPECT_EQ(client.get_into(prefix + "missing", buffer, sizeof buffer), std::nullopt);
    // Large values, empty ones and bytes that look like reply framing are received whole (with
    // room to spare or exactly), and the connections stay in step for the commands after them.
    std::string framing(300 * 1024, '\0');
    for (size_t i = 0; i < framing.size(); ++i) framing[i] = "\r\n$-1*:+"[i % 9];
    for (const std::string& value : {framing, std::string(), "\r\n"s}) {
        client.set(key + "_into", value, 0ms, false);
        for (size_t spare : {size_t{0}, size_t{5}}) {
            std::string target(value.size() + spare, '-');
            EXPECT_EQ(client.get_into(key + "_into", &target[0], target.size()), value.size());
            EXPECT_TRUE(target.substr(0, value.size()) == value) << value.size();
            EXPECT_EQ(target.substr(value.size()), std::string(spare, '-'));
        }
        EXPECT_EQ(client.strlen(key + "_into"), static_cast<long long>(value.size()));
    }
    client.del(key + "_into");
    EXPECT_EQ(client.strlen(key), 7);
    EXPECT_EQ(client.strlen(prefix + "missing"), 0);

    // GET of many keys into place, in one exchange per node: values beyond the bound of replies in
    // flight and small ones in any order, a missing key, a value longer than its target (not
    // copied); the connections stay in step for the commands after them.
    const std::string five_mib(5u << 20, 'F');
    std::vector<std::string> into_keys, values;
    for (int i = 0; i < 8; ++i) {
        into_keys.push_back(prefix + "into_" + std::to_string(i));
        values.push_back(i % 3 == 0 ? five_mib : std::string(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i)));
        client.set(into_keys.back(), values.back(), 0ms, false);
    }
    into_keys.push_back(prefix + "into_missing");
    values.emplace_back();
    std::vector<std::string> targets;
    std::vector<CommandClient::Span> spans;
    for (size_t i = 0; i < values.size(); ++i) targets.emplace_back(values[i].size() + (i == 2 ? 0 : 3), '-');
    targets[4].resize(values[4].size() - 1);  // too short: nothing is written there
    for (std::string& target : targets) spans.emplace_back(target.data(), target.size());
    const uint64_t before = round_trips_on_this_thread();
    const auto lengths = client.get_each_into(std::vector<std::string_view>(into_keys.begin(), into_keys.end()), spans);
    EXPECT_LE(round_trips_on_this_thread() - before, 3u);  // one per node at most
    ASSERT_EQ(lengths.size(), into_keys.size());
    for (size_t i = 0; i + 1 < into_keys.size(); ++i) {
        EXPECT_EQ(lengths[i], values[i].size()) << i;
        if (i == 4)
            EXPECT_EQ(targets[i], std::string(values[i].size() - 1, '-'));
        else
            EXPECT_TRUE(targets[i].substr(0, values[i].size()) == values[i]) << i;
    }
    EXPECT_EQ(lengths.back(), std::nullopt);
    EXPECT_EQ(client.get(into_keys[1]), values[1]);

    // Any single-key commands together, their replies as values, errors included.
    const std::vector<Reply> mixed = client.pipeline(
        {{"STRLEN", into_keys[0]}, {"PTTL", into_keys[1]}, {"INCR", into_keys[2]}, {"GET", into_keys.back()}});
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_EQ(mixed[0].integer, static_cast<long long>(five_mib.size()));
    EXPECT_EQ(mixed[1].integer, -1);
    EXPECT_EQ(mixed[2].type, Reply::Type::Error);
    EXPECT_EQ(mixed[3].type, Reply::Type::Nil);
    for (const std::string& k : into_keys) client.del(k);

    client.del(key);
    for (const auto& k : keys) client.del(k);
}

void check_placed_reads(CommandClient& client, const std::string& prefix, std::uint64_t most_round_trips) {
    // Two values longer than the window's share, one short one; the window asks for the first MiB
    // of the first two before their lengths are known, the rest follows once they are placed.
    const std::vector<std::string> keys{prefix + "placed_0", prefix + "placed_1", prefix + "placed_2"};
    const std::string missing = prefix + "placed_missing";
    std::vector<std::string> values{std::string(3u << 20, 'a'), "short", std::string((2u << 20) + 7, 'c')};
    for (size_t i = 0; i < values[0].size(); i += 4099) values[0][i] = static_cast<char>('0' + i % 10);
    for (size_t i = 0; i < keys.size(); ++i) client.set(keys[i], values[i], 0ms, false);
    std::vector<Command> lengths_of;
    for (const std::string& key : keys) lengths_of.push_back({"STRLEN", key});
    const std::string window_end = std::to_string((1u << 20) - 1);
    const std::string rest_start = std::to_string(1u << 20);
    const std::vector<Command> reads{{"GETRANGE", keys[0], "0", window_end}, {"GETRANGE", keys[1], "0", window_end},
                                     {"GETRANGE", keys[0], rest_start, "-1"}, {"GETRANGE", keys[1], rest_start, "-1"},
                                     {"GET", keys[2]}, {"GET", missing}};
    std::string joined;
    std::vector<CommandClient::Span> spans;
    const auto place = [&](const std::vector<Reply>& replies) -> std::optional<std::vector<CommandClient::Span>> {
        std::vector<size_t> length;
        for (const Reply& reply : replies) length.push_back(static_cast<size_t>(reply.integer));
        joined.assign(length[0] + length[1] + length[2], '-');
        char* at = joined.data();
        const size_t head0 = std::min<size_t>(length[0], 1u << 20);
        const size_t head1 = std::min<size_t>(length[1], 1u << 20);
        spans = {{at, head0},
                 {at + length[0], head1},
                 {at + head0, length[0] - head0},
                 {at + length[0] + head1, length[1] - head1},
                 {at + length[0] + length[1], length[2]},
                 {nullptr, 0}};
        return spans;
    };
    const uint64_t before = round_trips_on_this_thread();
    const auto received = client.read_each_into(lengths_of, reads, 2, place);
    EXPECT_LE(round_trips_on_this_thread() - before, most_round_trips);
    ASSERT_TRUE(received.has_value());
    ASSERT_EQ(received->size(), reads.size());
    for (size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ((*received)[i], spans[i].second) << i;
    EXPECT_EQ(received->back(), std::nullopt);
    EXPECT_TRUE(joined == values[0] + values[1] + values[2]);

    // Values not wanted after all, or a placement that raises: the megabytes of the window already
    // asked for are read and dropped, nothing more is sent, and the next commands get their own
    // replies.
    int placements = 0;
    EXPECT_FALSE(client.read_each_into(lengths_of, reads, 2, [&](const std::vector<Reply>&) {
        ++placements;
        return std::optional<std::vector<CommandClient::Span>>();
    }));
    EXPECT_THROW(client.read_each_into(lengths_of, reads, 2,
                                       [&](const std::vector<Reply>&) -> std::optional<std::vector<CommandClient::Span>> {
                                           ++placements;
                                           throw std::runtime_error("refused");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(placements, 2);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(client.strlen(keys[i]), static_cast<long long>(values[i].size())) << i;
        EXPECT_TRUE(client.get(keys[i]) == values[i]) << i;
    }

    // Reads without a window are refused before anything is sent.
    const uint64_t unsent = round_trips_on_this_thread();
    try {
        client.read_each_into(lengths_of, reads, 0, place);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "read_each_into: a window of at least one read is needed");
    }
    EXPECT_EQ(round_trips_on_this_thread(), unsent);

    // Without reads the placement still gets the commands' replies.
    std::vector<Reply> seen;
    const auto no_reads = client.read_each_into(lengths_of, {}, 1, [&](const std::vector<Reply>& replies) {
        seen = replies;
        return std::optional<std::vector<CommandClient::Span>>(std::in_place);
    });
    ASSERT_TRUE(no_reads.has_value());
    EXPECT_TRUE(no_reads->empty());
    ASSERT_EQ(seen.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(seen[i].integer, static_cast<long long>(values[i].size())) << i;
    for (const std::string& key : keys) client.del(key);
}

void check_overlong_values(CommandClient& client, const std::string& prefix) {
    // Made by the server (SETRANGE pads with zero bytes), so this process never held it.
    constexpr size_t kLong = 64u << 20;
    const std::string long_key = prefix + "overlong";
    const std::string short_key = prefix + "overlong_neighbour";
    client.pipeline({{"SETRANGE", long_key, std::to_string(kLong - 1), "z"}});
    client.set(short_key, "neighbour", 0ms, false);
    std::string target(1024, '-');
    std::string neighbour(9, '-');
    const std::vector<CommandClient::Span> spans{{target.data(), target.size()}, {neighbour.data(), neighbour.size()}};
    using Lengths = std::vector<std::optional<size_t>>;
    struct Case {
        const char* name;
        std::function<Lengths()> read;  // the lengths of the long value and its neighbour
    };
    const std::vector<Case> cases{
        {"get_into",
         [&] {
             Lengths lengths{client.get_into(long_key, spans[0].first, spans[0].second)};
             lengths.push_back(client.get_into(short_key, spans[1].first, spans[1].second));
             return lengths;
         }},
        {"get_each_into", [&] { return client.get_each_into({long_key, short_key}, spans); }},
        {"read_each_into",
         [&] {
             const auto lengths = client.read_each_into(
                 {{"STRLEN", long_key}}, {{"GET", long_key}, {"GET", short_key}}, 1,
                 [&](const std::vector<Reply>&) { return std::optional<std::vector<CommandClient::Span>>(spans); });
             return lengths.value_or(Lengths{});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target.assign(target.size(), '-');
        neighbour.assign(neighbour.size(), '-');
        Lengths lengths;
        const size_t growth = peak_memory_growth([&] { lengths = c.read(); });
        EXPECT_LT(growth, kLong / 4);
        EXPECT_EQ(lengths, (Lengths{kLong, 9}));
        EXPECT_EQ(target, std::string(target.size(), '-'));
        EXPECT_EQ(neighbour, "neighbour");
        EXPECT_EQ(client.strlen(long_key), static_cast<long long>(kLong));
    }
    client.del(long_key);
    client.del(short_key);
}

}  // namespace zorv::redis::testing
