// Data point writes whose command connections are lost: each write's step (record and
// announcement, one script on the server) runs at most once, a write that reports success is held
// (or superseded by a later one), and a subscriber never hears one write twice. On a private
// server, since every command connection of the server is killed; the exact moments (after the
// server ran the step, before it got all of it) come from a relay in front of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestServers.h"
#include "support/ConnectionKiller.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimo.h"
#include "qevVimoLifeCycle.h"
#include "support/DataPointWorldBase.h"
#include "support/ReplyDroppingProxy.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::redis::testing::admin;
using zorv::redis::testing::command_calls;
using zorv::redis::testing::PrivateServer;
using zorv::redis::Reply;

constexpr int kIdleKills = 20;
constexpr auto kStorm = 3s;
constexpr int kMaxWrites = 1000000;  // bounds the storm's loop, far above what it reaches
constexpr size_t kMaxHeard = 100;      // bounds a wait for one announcement among a few

class WriteOnceTest : public ::testing::Test {
protected:
    // The writer on `port` (the server's or the relay's), a data point written through it, and the
    // observer's probe on the data point's channel, live.
    // With `apart`, the observer's provider (on the server itself) publishes for the writer.
    void Start(int port, bool apart = false) {
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        writer = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                       static_cast<uint16_t>(port));
        observer = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                         static_cast<uint16_t>(server.port()));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, writer);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(apart ? observer : writer);
        observer->StartSubscription();
        facade = std::make_shared<QevVimo>(configuration);
        auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
        metadata->setInstanceName("WriteOnceDouble");
        TemporaryConfigStore::SaveMetadata(metadata);
        data_point = facade->CreateDataPoint<double>(uri, "WriteOnceDouble");
        ASSERT_TRUE(WaitUntilLive(*observer, uri, probe));
        // One write first, heard and set aside: the server then holds the write step's script. A
        // test's first step would otherwise go as an EVALSHA refused (NOSCRIPT), counted as a
        // transaction, and then as an EVAL, not counted; a kill between the two left one
        // transaction counted that never ran.
        ASSERT_TRUE(Write(NextStamp()));
        ASSERT_TRUE(probe->messages.Take(10s).has_value());
    }
    void TearDown() override {
        if (observer) observer->Unsubscribe(uri, probe);
        QevVimoProviderFactory::ClearAllDataPointProviders();
    }

    // The time stamp of the next write; its value tells how many came before it.
    int64_t NextStamp() { return first + writes++; }
    // Whether the write reported success; a failure is the storage error of a lost connection.
    bool Write(int64_t timestamp) {
        try {
            data_point->WriteValue(static_cast<double>(timestamp - first), timestamp, false);
            return true;
        } catch (const QevVimoStorageError&) {
            return false;
        }
    }
    // The write steps the server ran (each write's script, sent by its digest).
    long long Transactions() const { return command_calls(server.options(), "evalsha"); }
    // The last bytes of the write step of the write with `timestamp`: its announcement, the last
    // argument, as the client sends it.
    std::string EndOfWrite(int64_t timestamp) const {
        const double value = static_cast<double>(timestamp - first);
        auto message = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::DOUBLE, &value, sizeof value, timestamp,
                                                             QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
        QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::VALUE, *message);
        return std::string(message->getBuffer(), message->getSize()) + "\r\n";
    }
    // The same for the write's step under the data point's lease, whose last argument before the
    // announcement is the validity of the step's marker; the usual step has none.
    std::string EndOfHeldWrite(int64_t timestamp) const {
        const std::string end = EndOfWrite(timestamp);
        const std::string& channel = probe->Channel();
        return EndOfHeldStep() + "$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n$" +
               std::to_string(end.size() - 2) + "\r\n" + end;
    }
    // The last fixed argument of a step under the lease: its marker's validity.
    static std::string EndOfHeldStep() {
        const auto socket_timeout =
            std::chrono::milliseconds(QevVimoGlobal::GetVimoDbConfiguration()->db_socket_timeout_ms);
        const std::string validity = std::to_string(MarkerValidity(socket_timeout).count());
        return "$" + std::to_string(validity.size()) + "\r\n" + validity + "\r\n";
    }
    int64_t Stored() const { return observer->ReadValue(uri, ReadPolicy{})->GetTimestamp(); }
    int64_t Decode(const std::string& message) const {
        return QevVimoSerializationUtil::DeserializePublishMessage(message.data(), message.size()).timestamp;
    }
    // The provider's word that a write ran although its connection was lost.
    long long RanDespiteLines(zorv::log::testing::LogCapture& log) const {
        const std::string text =
            "The store shows that the step for data point uri: " + uri.string() + " ran, although its connection was lost.";
        const std::vector<std::string> lines = log.Messages(log4cplus::TRACE_LOG_LEVEL);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(text, 0) == 0; });
    }

    // After the writes (`succeeded` of them reported success) since `transactions_before`: each
    // transaction the server ran was announced once, each success among them, and the store holds
    // the last success or a later write.
    void ExpectEachRanOnce(const std::vector<int64_t>& succeeded, long long transactions_before) {
        const long long transactions = Transactions() - transactions_before;
        EXPECT_LE(transactions, writes);
        std::map<int64_t, int> heard;
        for (long long i = 0; i < transactions; ++i) {
            const std::optional<std::string> message = probe->messages.Take(10s);
            ASSERT_TRUE(message.has_value()) << "only " << i << " of " << transactions << " announcements arrived";
            ++heard[Decode(*message)];
        }
        for (const auto& [timestamp, times] : heard) EXPECT_EQ(times, 1) << "write " << timestamp - first;
        for (const int64_t timestamp : succeeded) EXPECT_EQ(heard.count(timestamp), 1u) << "write " << timestamp - first;
        if (!succeeded.empty()) {
            EXPECT_GE(Stored(), succeeded.back());
        }
    }

    // The writes the observer heard, up to the last of `ran`, are `ran`.
    void ExpectHeard(const std::vector<int64_t>& ran) {
        std::vector<int64_t> heard;
        while (heard.size() < kMaxHeard && (heard.empty() || heard.back() != ran.back())) {
            const std::optional<std::string> message = probe->messages.Take(10s);
            ASSERT_TRUE(message.has_value()) << "heard " << heard.size() << " announcements, not the last write's";
            heard.push_back(Decode(*message));
        }
        EXPECT_EQ(heard, ran);
    }

    TemporaryConfigStore store;
    PrivateServer server;
    ReplyDroppingProxy relay{"127.0.0.1", server.port()};
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo:///write-once/dp"));
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> writer;    // the data point's store and announcer
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> observer;  // another process's subscription
    std::shared_ptr<QevVimo> facade;
    std::shared_ptr<QevVimoDataPoint<double>> data_point;
    const std::shared_ptr<ChannelProbe> probe =
        std::make_shared<ChannelProbe>(QevVimoUtil::UriToLowerCasePathAsString(uri));
    const int64_t first = QevVimoUtil::Now() + 1000;
    int writes = 0;
};

TEST_F(WriteOnceTest, ConnectionsKilledWhileIdleFailNoWrite) {
    Start(server.port());
    const long long transactions_before = Transactions();
    std::vector<int64_t> succeeded;
    for (int i = 0; i < kIdleKills; ++i) {
        const int64_t timestamp = NextStamp();
        if (Write(timestamp)) succeeded.push_back(timestamp);
        ASSERT_GE(admin(server.options(), {"CLIENT", "KILL", "TYPE", "normal"}).integer, 1);
    }
    EXPECT_EQ(succeeded.size(), static_cast<size_t>(kIdleKills)) << "a connection closed while idle failed a write";
    ExpectEachRanOnce(succeeded, transactions_before);
}

// Kills land wherever they happen to: before, inside or after a transaction; whichever it was,
// nothing runs twice and no success is false.
TEST_F(WriteOnceTest, ConnectionsKilledEveryTenthOfASecondWhileWriting) {
    Start(server.port());
    const long long transactions_before = Transactions();
    std::vector<int64_t> succeeded;
    {
        ConnectionKiller killer({server.options()}, "normal", 100ms);
        const auto end = std::chrono::steady_clock::now() + kStorm;
        while (std::chrono::steady_clock::now() < end && writes < kMaxWrites) {
            const int64_t timestamp = NextStamp();
            if (Write(timestamp)) succeeded.push_back(timestamp);
        }
    }
    ExpectEachRanOnce(succeeded, transactions_before);
}

// The relay loses one write's transaction at a fixed point, closing the writer's connection.
struct Loss {
    const char* name;
    void (ReplyDroppingProxy::*arm)(std::string, ReplyDroppingProxy::Client);
    bool ran;  // the server ran the write's step (its reply was lost); else it never got all of it
};
void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class LostTransactionTest : public WriteOnceTest, public ::testing::WithParamInterface<Loss> {};

// The writer reads the record back: a step that ran is a success (never sent again), one that did
// not is a failure, and the observer hears exactly what ran.
TEST_P(LostTransactionTest, TheWriteReportsWhatTheServerRan) {
    const Loss& loss = GetParam();
    Start(relay.Port());
    const int64_t before = NextStamp();
    ASSERT_TRUE(Write(before));

    zorv::log::testing::LogCapture log("QevVimoRedisDataPointProvider");
    const long long transactions_before = Transactions();
    const int64_t lost = NextStamp();
    (relay.*loss.arm)(EndOfWrite(lost), ReplyDroppingProxy::Client::Closed);
    EXPECT_EQ(Write(lost), loss.ran);
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the write's step did not pass the relay";
    EXPECT_EQ(Transactions() - transactions_before, loss.ran ? 1 : 0);
    EXPECT_EQ(RanDespiteLines(log), loss.ran ? 1 : 0);
    EXPECT_EQ(Stored(), loss.ran ? lost : before);

    // Announcements arrive in the order the server ran them: once the next write's is heard, a
    // second run of the lost one would have been heard before it.
    const int64_t after = NextStamp();
    ASSERT_TRUE(Write(after));
    ExpectHeard(loss.ran ? std::vector<int64_t>{before, lost, after} : std::vector<int64_t>{before, after});
}

// A write that finds no record stores under the data point's hold; when its answer is lost, the
// hold tells whether it ran: it reports that, leaves no hold behind, and the observer hears it
// exactly when it ran.
TEST_P(LostTransactionTest, AWriteUnderTheHoldReportsWhatTheServerRan) {
    const Loss& loss = GetParam();
    Start(relay.Port());
    const int64_t before = NextStamp();
    ASSERT_TRUE(Write(before));
    const std::string record_key = uri.path();
    const std::string hold_key = "{" + record_key + "}.hold";
    ASSERT_EQ(admin(server.options(), {"DEL", record_key}).integer, 1);  // as if it expired

    const int64_t lost = NextStamp();
    (relay.*loss.arm)(EndOfHeldWrite(lost), ReplyDroppingProxy::Client::Closed);
    EXPECT_EQ(Write(lost), loss.ran);
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the write's step did not pass the relay";
    EXPECT_EQ(admin(server.options(), {"EXISTS", record_key}).integer, loss.ran ? 1 : 0);
    EXPECT_EQ(admin(server.options(), {"EXISTS", hold_key}).integer, 0) << "a hold was left behind";

    const int64_t after = NextStamp();
    ASSERT_TRUE(Write(after));
    EXPECT_EQ(Stored(), after);
    ExpectHeard(loss.ran ? std::vector<int64_t>{before, lost, after} : std::vector<int64_t>{before, after});
}

// The hold's SET ran but its answer was lost: the write fails, and the hold is let go at once
// rather than keeping the data point's creations, deletions and such writes waiting until it lapses.
TEST_F(WriteOnceTest, AHoldWhoseAnswerWasLostIsLetGoAtOnce) {
    Start(relay.Port());
    ASSERT_TRUE(Write(NextStamp()));
    const std::string record_key = uri.path();
    ASSERT_EQ(admin(server.options(), {"DEL", record_key}).integer, 1);  // the next write takes the hold

    const std::string validity = std::to_string(std::chrono::milliseconds(kLeaseValidity).count());
    relay.DropReplyTo("$" + std::to_string(validity.size()) + "\r\n" + validity + "\r\n$2\r\nNX\r\n",
                      ReplyDroppingProxy::Client::Closed);
    EXPECT_FALSE(Write(NextStamp()));
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the hold's SET did not pass the relay";
    EXPECT_EQ(admin(server.options(), {"EXISTS", "{" + record_key + "}.hold"}).integer, 0);
    const int64_t next = NextStamp();
    EXPECT_TRUE(Write(next));
    EXPECT_EQ(Stored(), next);
}

// The life cycle's steps whose answers are lost, refused or never come, with the announcements
// in the record's step and apart (the observer publishes).
class LifeCycleAnswerTest : public WriteOnceTest, public ::testing::WithParamInterface<bool> {
protected:
    // A data point of its own, beside the fixture's.
    Uri Fresh(const std::string& name) const { return QevVimoUtil::MakeVimoUri(Uri(uri.string() + "-" + name)); }
    std::optional<std::string> Record(const Uri& of) const {
        const Reply reply = admin(server.options(), {"GET", of.path()});
        if (reply.type != Reply::Type::String) return std::nullopt;
        return reply.text;
    }
    // A record of `value`, as another process's write through an object stores it.
    static std::string RecordOf(double value, int64_t timestamp) {
        auto block = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::DOUBLE, &value, sizeof value, timestamp,
                                                           QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
        return std::string(block->getBuffer() + block->getPosition(), block->getRemaining());
    }
    static std::string Command(const std::vector<std::string>& args) {
        std::string bytes = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string& arg : args) bytes += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
        return bytes;
    }
    // The server refuses publishing on `channel` only: a glob for each way a name can differ from
    // it, and a selector that still lets the subscriber listen to it. AllowEveryChannel undoes it.
    void RefuseChannel(const std::string& channel) const {
        std::vector<std::string> rules{"resetchannels"};
        for (size_t i = 0; i < channel.size(); ++i) {
            rules.push_back("&" + channel.substr(0, i) + "[^" + channel[i] + "]*");
            if (i > 0) rules.push_back("&" + channel.substr(0, i));
        }
        rules.push_back("&" + channel + "?*");
        rules.push_back("(+subscribe +psubscribe &" + channel + ")");
        zorv::redis::detail::Args acl{"ACL", "SETUSER", "default"};
        for (const std::string& rule : rules) acl.push_back(rule);
        ASSERT_EQ(admin(server.options(), acl).type, Reply::Type::Status);
    }
    void AllowEveryChannel() const { admin(server.options(), {"ACL", "SETUSER", "default", "allchannels"}); }
    // The writer's socket time-out for the test (a step that waits in vain costs it), set before
    // Start.
    void ShortenSocketTimeout(std::chrono::milliseconds timeout) {
        restore_settings = QevVimoGlobal::GetVimoDbConfiguration();
        auto settings = std::make_shared<VimoDbConfiguration>(*restore_settings);
        settings->db_socket_timeout_ms = static_cast<int>(timeout.count());
        QevVimoGlobal::SetVimoDbConfiguration(settings);
    }
    void TearDown() override {
        SetLifeCycleHook(nullptr);
        AllowEveryChannel();
        WriteOnceTest::TearDown();
        if (restore_settings) QevVimoGlobal::SetVimoDbConfiguration(restore_settings);
    }
    // The end of the first write of a creation of `created`, as the relay sees it: on one server the
    // step ends with the "CREATED_DPS" announcement, naming the data point; apart the
    // announcements follow it.
    std::string EndOfFirstWrite(const Uri& created) const {
        return GetParam() ? EndOfHeldStep() : created.string() + "\r\n";
    }
    bool Exists(const Uri& of) const { return facade->DataPointExists(of); }

    std::shared_ptr<VimoDbConfiguration> restore_settings;
};

// The first write of a creation ran, its answer was lost, and another process wrote into the new
// data point before the creation could look: the marker of its step says it ran. The creation
// succeeds, nothing is rolled back, and the other's value stays.
TEST_P(LifeCycleAnswerTest, ACreationWhoseFirstWriteLostItsAnswerKeepsWhatRanAfterIt) {
    const bool apart = GetParam();
    Start(relay.Port(), apart);
    const Uri created = Fresh("lost-first-write");
    const std::string other = RecordOf(99, QevVimoUtil::Now());
    // One server: the step ends with the "CREATED_DPS" announcement, naming the data point; apart
    // the announcements follow it.
    relay.DropReplyAndRun(apart ? EndOfHeldStep() : created.string() + "\r\n", Command({"SET", created.path(), other}));
    EXPECT_EQ(WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); }), "<no exception>");
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the first write did not pass the relay";
    EXPECT_EQ(Record(created), other);
    EXPECT_EQ(facade->GetDataPoint<double>(created)->ReadValue(false)->GetValue(), 99);
    EXPECT_EQ(admin(server.options(), {"EXISTS", "{" + created.path() + "}.hold"}).integer, 0);
}

// A release whose request never reached the server is sent again: the data point is free for the
// next holder within moments, not once the lease lapses. Apart, where the release is a step of
// its own.
TEST_P(LifeCycleAnswerTest, ALostReleaseIsSentAgain) {
    if (!GetParam()) GTEST_SKIP() << "the release goes with the record's step";
    Start(relay.Port(), true);
    const Uri deleted = Fresh("lost-release");
    facade->CreateDataPoint<double>(deleted, "WriteOnceDouble");
    relay.CutRequestAt("local holder = redis.call('GET', KEYS[1])", ReplyDroppingProxy::Client::Closed);
    facade->DeleteDataPoint(deleted);
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the release did not pass the relay";
    const std::string hold = "{" + deleted.path() + "}.hold";
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (admin(server.options(), {"EXISTS", hold}).integer == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(admin(server.options(), {"EXISTS", hold}).integer, 0) << "the lease is left to lapse";
}

// A refused announcement is an error reply, the server's answer: a creation whose "CREATED_DPS"
// the server refuses fails with the server's text and leaves nothing; a deletion whose
// "DELETED_DPS" it refuses fails too, and its repetition finds nothing left.
TEST_P(LifeCycleAnswerTest, ARefusedAnnouncementFailsTheOperation) {
    // Apart: the writer through the relay, so that the observer's provider is another server's.
    Start(GetParam() ? relay.Port() : server.port(), GetParam());
    // The server's text: a script's own, or the refused command's.
    const std::string refused = GetParam() ? "NOPERM" : "can't publish to the channel";
    const Uri created = Fresh("refused-creation");
    RefuseChannel("CREATED_DPS");
    const std::string creation = WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); });
    EXPECT_NE(creation.find(refused), std::string::npos) << creation;
    EXPECT_FALSE(Record(created).has_value());
    EXPECT_FALSE(facade->DataPointExists(created));

    AllowEveryChannel();
    const Uri deleted = Fresh("refused-deletion");
    facade->CreateDataPoint<double>(deleted, "WriteOnceDouble");
    RefuseChannel("DELETED_DPS");
    const std::string deletion = WhatOf([&] { facade->DeleteDataPoint(deleted); });
    EXPECT_NE(deletion.find(refused), std::string::npos) << deletion;
    EXPECT_EQ(WhatOf([&] { facade->DeleteDataPoint(deleted); }),
              "The data point " + deleted.string() + " with this name does not exist.");
    EXPECT_FALSE(Record(deleted).has_value());
    EXPECT_FALSE(facade->DataPointExists(deleted));
}

// A deletion whose record step never reached the server (its request cut, the connection closed)
// once the node was gone sends it again under the moved token: the data point goes whole.
TEST_P(LifeCycleAnswerTest, ADeletionFinishesItsRecordStep) {
    Start(relay.Port(), GetParam());
    const Uri deleted = Fresh("record-step-cut");
    facade->CreateDataPoint<double>(deleted, "WriteOnceDouble");
    relay.CutRequestAt("local record = redis.call('GET', KEYS[1])\nredis.call('DEL', KEYS[1])",
                       ReplyDroppingProxy::Client::Closed);
    EXPECT_EQ(WhatOf([&] { facade->DeleteDataPoint(deleted); }), "<no exception>");
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the record step did not pass the relay";
    EXPECT_FALSE(Record(deleted).has_value()) << "a record outlives its node";
    EXPECT_FALSE(Exists(deleted));
}

// A first write that waited in vain is settled as not run (the lease moves to a new token) and the
// creation rolled back; when the write then reaches the server after all, as the rollback begins,
// it changes nothing.
TEST_P(LifeCycleAnswerTest, ALateFirstWriteChangesNothingAfterItsRollBack) {
    ShortenSocketTimeout(2s);
    Start(relay.Port(), GetParam());
    const Uri created = Fresh("late-first-write");
    auto scripts = [&] { return command_calls(server.options(), "eval") + command_calls(server.options(), "evalsha"); };
    bool landed = false;
    SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
        if (at.string() != created.string() || step != LifeCycleStep::kRollingBack) return;
        const long long before = scripts();
        relay.Release();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (scripts() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        landed = scripts() > before;
    });
    relay.HoldRequest(EndOfFirstWrite(created));
    const std::string outcome = WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); });
    SetLifeCycleHook(nullptr);
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the first write did not pass the relay";
    ASSERT_TRUE(landed) << "the held write never ran";
    EXPECT_NE(outcome.find("the step did not run"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("rolled back: nothing of it is left"), std::string::npos) << outcome;
    EXPECT_FALSE(Record(created).has_value()) << "the late write landed";
    EXPECT_FALSE(Exists(created));
}

// A lost answer is settled by the marker of its own step, whatever another operation left since:
// the first write ran, then the lease went to another operation, whose marker came after it. The
// creation ran: it succeeds, and nothing is rolled back.
TEST_P(LifeCycleAnswerTest, ALostAnswerIsSettledByItsOwnStepsMarker) {
    Start(relay.Port(), GetParam());
    const Uri created = Fresh("own-marker");
    const std::string hold = "{" + created.path() + "}.hold";
    relay.DropReplyAndRun(EndOfFirstWrite(created),
                          Command({"EVAL", "redis.call('SET', KEYS[1], 'another') redis.call('SET', KEYS[2], '1|') return 0",
                                   "2", hold, "{" + created.path() + "}.done"}));
    EXPECT_EQ(WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); }), "<no exception>");
    ASSERT_TRUE(relay.WaitUntilDropped(0ms)) << "the first write did not pass the relay";
    EXPECT_TRUE(Record(created).has_value());
    EXPECT_TRUE(Exists(created));
    EXPECT_EQ(admin(server.options(), {"GET", hold}).text, "another") << "another's lease was released";
    admin(server.options(), {"DEL", hold});
}

// Apart: a creation's first value is stored, another process writes through an object before the
// announcement, which the server then refuses. The rollback removes nothing of the other's: the
// value written stays, with its node.
TEST_P(LifeCycleAnswerTest, ARollBackKeepsWhatAnotherProcessWrote) {
    if (!GetParam()) GTEST_SKIP() << "the announcement goes in the record's step";
    Start(relay.Port(), true);
    const Uri created = Fresh("written-between");
    const std::string other = RecordOf(777, QevVimoUtil::Now());
    RefuseChannel("CREATED_DPS");
    SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
        if (at.string() == created.string() && step == LifeCycleStep::kRecordWritten)
            admin(server.options(), {"SET", created.path(), other});
    });
    const std::string outcome = WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); });
    SetLifeCycleHook(nullptr);
    EXPECT_NE(outcome.find("NOPERM"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("not rolled back: another process wrote to the data point since"), std::string::npos)
        << outcome;
    EXPECT_EQ(Record(created), other);
    EXPECT_TRUE(Exists(created));
}

// A failed creation whose lease is lost on the server (unseen by its process) as it begins to roll
// back, while another operation deletes the data point and makes it again: the rollback removes
// nothing of the new one, and says what it changed.
TEST_P(LifeCycleAnswerTest, ARollBackWithoutItsLeaseChangesNothing) {
    Start(GetParam() ? relay.Port() : server.port(), GetParam());
    const Uri created = Fresh("rollback-lapsed");
    RefuseChannel("CREATED_DPS");
    std::string again;
    SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
        if (at.string() != created.string() || step != LifeCycleStep::kRollingBack) return;
        admin(server.options(), {"DEL", "{" + created.path() + "}.hold"});
        AllowEveryChannel();
        // Another process's turn: its leases meet this one's on the server only.
        std::thread other([&] {
            SetLeaseTurnsApart(true);
            again = WhatOf([&] {
                facade->DeleteDataPoint(created);
                facade->CreateDataPoint<double>(created, "WriteOnceDouble")->WriteValue(5, QevVimoUtil::Now(), false);
            });
        });
        other.join();
    });
    const std::string outcome = WhatOf([&] { facade->CreateDataPoint<double>(created, "WriteOnceDouble"); });
    SetLifeCycleHook(nullptr);
    EXPECT_EQ(again, "<no exception>");
    EXPECT_NE(outcome.find("rolled back in part"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("lapsed"), std::string::npos) << outcome;
    EXPECT_TRUE(Exists(created)) << "the new data point's node was removed";
    EXPECT_EQ(facade->GetDataPoint<double>(created)->ReadValue(false)->GetValue(), 5);
}

// A server that stops answering costs a creation or a deletion one socket time-out (and a little),
// not one per step it would have taken.
TEST_P(LifeCycleAnswerTest, AStoppedServerCostsOneTimeOut) {
    ShortenSocketTimeout(3s);
    Start(GetParam() ? relay.Port() : server.port(), GetParam());
    const Uri deleted = Fresh("stopped");
    facade->CreateDataPoint<double>(deleted, "WriteOnceDouble");
    server.freeze();
    for (bool create : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        const std::string outcome = WhatOf([&] {
            if (create)
                facade->CreateDataPoint<double>(Fresh("stopped-creation"), "WriteOnceDouble");
            else
                facade->DeleteDataPoint(deleted);
        });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(outcome, "<no exception>");
        EXPECT_LT(took, 5s) << (create ? "creation: " : "deletion: ") << outcome;
    }
    server.thaw();
}

INSTANTIATE_TEST_SUITE_P(Announcements, LifeCycleAnswerTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Apart" : "InTheRecordsStep"); });

INSTANTIATE_TEST_SUITE_P(AtTheEndOfTheWrite, LostTransactionTest,
                         ::testing::Values(Loss{"ReplyLostAfterItRan", &ReplyDroppingProxy::DropReplyTo, true},
                                           Loss{"RequestCutBeforeItsEnd", &ReplyDroppingProxy::CutRequestAt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
