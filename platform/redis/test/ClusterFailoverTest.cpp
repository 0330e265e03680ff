// Commands without keys (publications) when the node that takes them goes down or stops answering,
// on private clusters: each test kills or freezes a node of its own cluster.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "KeySlot.h"
#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/Redis.h"
#include "redis/RedisCluster.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;

class ClusterFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        nodes = cluster.nodes();
        ConnectionOptions seed = nodes[0];
        seed.socket_timeout = 5s;  // what a frozen node costs a command; a busy live one answers sooner
        ConnectionPoolOptions pool;
        pool.size = 2;
        pool.wait_timeout = 5s;
        client = std::make_unique<RedisCluster>(seed, pool);
        // A channel whose slot the seed serves, so neither the seed nor the channel's slot owner
        // is a way around the node under test.
        for (int i = 0; i < 1000 && channel.empty(); ++i) {
            std::string candidate = key_prefix() + std::to_string(i);
            if (cluster.owner_of(detail::key_slot(candidate)) == 0) channel = candidate;
        }
        ASSERT_FALSE(channel.empty());
        // A subscriber on another node: the cluster delivers publications made on any node.
        listening_node = std::make_unique<Redis>(nodes[1], ConnectionPoolOptions{});
        subscriber = std::make_unique<Subscriber>(listening_node->subscriber(10s));
        subscriber->on_message([this](const std::string&, std::string_view message) { received.emplace_back(message); });
        subscriber->subscribe(channel);
        subscriber->consume();  // the confirmation
    }

    // The next `count` messages the subscriber receives (fewer when none came for 10 s).
    std::vector<std::string> receive(std::size_t count) {
        received.clear();
        try {
            while (received.size() < count) subscriber->consume();
        } catch (const TimeoutError&) {
        }
        return received;
    }

    PrivateCluster cluster;
    std::vector<ConnectionOptions> nodes;
    std::unique_ptr<RedisCluster> client;
    std::string channel;
    std::unique_ptr<Redis> listening_node;
    std::unique_ptr<Subscriber> subscriber;
    std::vector<std::string> received;
};

TEST_F(ClusterFailoverTest, PublicationsGoToAnotherNodeWhileTheSeedIsDown) {
    client->publish(channel, "before");  // counts the subscribers of the node that took it only
    EXPECT_EQ(receive(1), std::vector<std::string>{"before"});

    cluster.stop(0);
    client->publish(channel, "after");
    EXPECT_EQ(client->publish_all({{channel, "one"}, {channel, "two"}}).size(), 2u);
    EXPECT_EQ(receive(3), (std::vector<std::string>{"after", "one", "two"}));
}

TEST_F(ClusterFailoverTest, APublicationLostAfterSendingIsRaisedAndNotSentAgain) {
    client->publish(channel, "before");
    EXPECT_EQ(receive(1), std::vector<std::string>{"before"});

    cluster.freeze(0);  // takes the publication, never answers
    try {
        client->publish(channel, "lost");
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_TRUE(e.maybe_sent()) << e.what();
    }
    // Not delivered through another node: a node's publications reach the subscriber in order, so
    // one sent again through node 1 or 2 would come before that node's marker.
    for (std::size_t node : {1, 2}) admin(nodes[node], {"PUBLISH", channel, "marker " + std::to_string(node)});
    std::vector<std::string> markers = receive(2);
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers, (std::vector<std::string>{"marker 1", "marker 2"}));
    cluster.thaw(0);
    // The frozen node read the publication once it ran again: delivered once, by that node (its
    // own marker comes after).
    EXPECT_EQ(receive(1), std::vector<std::string>{"lost"});
    admin(nodes[0], {"PUBLISH", channel, "marker 0"});
    EXPECT_EQ(receive(1), std::vector<std::string>{"marker 0"});
}

}  // namespace
}  // namespace zorv::redis::testing
