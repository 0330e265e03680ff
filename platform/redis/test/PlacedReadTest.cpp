// Reads into place whose exchange meets trouble: a server that refuses the commands, a connection
// dropped part way. On a private server, so killing connections disturbs no other test.

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/Redis.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;
using Spans = std::vector<CommandClient::Span>;

class PlacedReadTest : public ::testing::Test {
protected:
    ConnectionOptions options() const {
        ConnectionOptions options = server.options();
        options.socket_timeout = 5s;
        return options;
    }
    // One connection: a placement that needed a second one would wait for itself.
    static ConnectionPoolOptions one_connection() {
        ConnectionPoolOptions pool;
        pool.size = 1;
        pool.wait_timeout = 2s;
        return pool;
    }

    PrivateServer server;
};

// A one-server client pointed at a cluster node, or at a cluster that is busy: the server's
// refusal is raised as it stands, while the exchange still holds the only connection, and the
// window's value already asked for is dropped so the next command gets its own reply.
TEST_F(PlacedReadTest, RefusedCommandsRaiseTheServersRefusal) {
    Redis redis(options(), one_connection());
    redis.set("k", std::string(1000, 'v'), 0ms, false);
    std::string target(1000, '-');
    for (const std::string refusal : {"MOVED 3999 127.0.0.1:1", "ASK 3999 127.0.0.1:1",
                                      "CLUSTERDOWN The cluster is down", "TRYAGAIN Multiple keys request"}) {
        SCOPED_TRACE(refusal);
        const std::string script = "return redis.error_reply('" + refusal + "')";
        int placements = 0;
        try {
            redis.read_each_into({{"STRLEN", "k"}, {"EVAL", script, "0"}}, {{"GET", "k"}, {"GET", "k"}}, 1,
                                 [&](const std::vector<Reply>&) {
                                     ++placements;
                                     return std::optional<Spans>(Spans{{target.data(), 500}, {target.data() + 500, 500}});
                                 });
            ADD_FAILURE() << "no exception";
        } catch (const ReplyError& e) {
            EXPECT_EQ(e.what(), refusal);
        } catch (const Error& e) {
            ADD_FAILURE() << "not the refusal: " << e.what();
        }
        EXPECT_EQ(placements, 0);
        EXPECT_EQ(redis.strlen("k"), 1000);
    }
    EXPECT_EQ(target, std::string(1000, '-'));
}

// The pool reuses an idle connection unchecked; the server drops it once the placement was made,
// so the pool runs the exchange again on a new connection and places again. Only the targets of
// that second placement are written from then on: the first may be gone already.
TEST_F(PlacedReadTest, AnExchangeRunAgainWritesOnlyItsOwnTargets) {
    Redis redis(options(), one_connection());
    const std::vector<std::string> keys{"a", "b", "c"};
    const std::vector<std::string> values{std::string(300 * 1024, 'a'), std::string(200 * 1024, 'b'), "c"};
    std::vector<Command> lengths_of, reads;
    for (size_t i = 0; i < keys.size(); ++i) {
        redis.set(keys[i], values[i], 0ms, false);
        lengths_of.push_back({"STRLEN", keys[i]});
        reads.push_back({"GET", keys[i]});
    }
    std::list<std::vector<std::string>> placements;  // the targets of each call, all kept alive
    const auto place = [&](const std::vector<Reply>& replies) {
        if (placements.empty()) {
            EXPECT_EQ(admin(options(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 1);
        }
        for (std::vector<std::string>& earlier : placements)
            for (std::string& target : earlier) target.assign(target.size(), '#');
        std::vector<std::string>& targets = placements.emplace_back();
        Spans spans;
        for (const Reply& reply : replies) {
            targets.emplace_back(static_cast<size_t>(reply.integer), '-');
            spans.emplace_back(targets.back().data(), targets.back().size());
        }
        return std::optional<Spans>(spans);
    };
    redis.exists("a");  // the connection is idle for a moment only: reused without a check
    const auto received = redis.read_each_into(lengths_of, reads, 1, place);
    ASSERT_EQ(placements.size(), 2u);
    ASSERT_TRUE(received.has_value());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ((*received)[i], values[i].size()) << i;
        EXPECT_TRUE(placements.back()[i] == values[i]) << i;
        EXPECT_TRUE(placements.front()[i] == std::string(values[i].size(), '#')) << i;
    }
}

}  // namespace
}  // namespace zorv::redis::testing
