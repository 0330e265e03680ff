// A write lands only on the data point its object was made for: an object kept while another
// process deletes its data point (and perhaps creates it again) writes nothing and announces
// nothing, unless the data point came back with the same value type. Over the facade, on one
// server and on the cluster, the other process being the facade peer. A deletion asked for during
// a creation waits for it; a creation whose first write finds a record there (a kept object's write
// of the same type, a refused write's leftover) takes its place.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/Redis.h"
#include "redis/RedisCluster.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "support/ReplyDroppingProxy.h"
#include "support/StartupWorld.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;

enum class Store { Single, Cluster };

std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::Single ? "Single" : "Cluster";
}

// A raw client of the server (or cluster) that keeps the records.
std::shared_ptr<zorv::redis::CommandClient> RecordStore(Store store) {
    const std::string nodes = RequireEnv(store == Store::Single ? "VIMO_TEST_REDIS" : "VIMO_TEST_CLUSTER");
    auto [host, port] = HostAndPort(nodes.substr(0, nodes.find(',')));
    zorv::redis::ConnectionOptions options;
    options.host = host;
    options.port = port;
    if (store == Store::Single) return std::make_shared<zorv::redis::Redis>(options, zorv::redis::ConnectionPoolOptions{});
    return std::make_shared<zorv::redis::RedisCluster>(options, zorv::redis::ConnectionPoolOptions{});
}

Uri NewUri(const std::string& name) {
    static int counter = 0;
    return Uri("qev.vimo://" + UniquePrefix("writeown") + "/" + name + std::to_string(++counter));
}

// Asks the facade peer for `command`, "%" standing for the URI; its answer.
std::string Ask(ChildProcess& peer, std::string command, const Uri& uri) {
    const auto at = command.find('%');
    if (at != std::string::npos) command.replace(at, 1, uri.string());
    EXPECT_TRUE(peer.WriteLine(command)) << command;
    return peer.ReadLine(30s).value_or("no answer");
}

class WriteOwnDataPointTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(GetParam() == Store::Cluster));
        vimo = QevVimoFactory::GetInstance();
        pubsub = QevVimoProviderFactory::GetPubSubDataPointProvider();
        ASSERT_NE(pubsub, nullptr);
    }

    // Whether the raw announcements on the data point's channel, up to a marker published now,
    // hold the INT64 value `value` (a probe subscribed before is needed: see Listen).
    bool Heard(const std::shared_ptr<ChannelProbe>& probe, int64_t value) {
        pubsub->Publish(probe->Channel(), probe->Marker());
        EXPECT_TRUE(probe->MarkerSeen(10s)) << "the marker did not come back";
        bool heard = false;
        while (auto message = probe->messages.Take(0ms)) {
            if (message->size() < 2 ||
                static_cast<QevVimoPublishMessageType>(message->front()) != QevVimoPublishMessageType::VALUE)
                continue;
            const auto decoded = QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size());
            heard = heard || (decoded.basic_data_type == QevBasicDataType::INT64 &&
                              boost::get<int64_t>(decoded.deserialized_value) == value);
        }
        return heard;
    }
    std::shared_ptr<ChannelProbe> Listen(const Uri& uri) {
        auto probe = std::make_shared<ChannelProbe>(QevVimoUtil::UriToLowerCasePathAsString(QevVimoUtil::MakeVimoUri(uri)));
        EXPECT_TRUE(WaitUntilLive(*pubsub, QevVimoUtil::MakeVimoUri(uri), probe));
        return probe;
    }

    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
    std::shared_ptr<QevVimoDataPointProvider> pubsub;
};

// The other process deletes the data point, and creates it again with another value type or the
// same one, before this one writes through the object it kept.
TEST_P(WriteOwnDataPointTest, AnObjectKeptFromBeforeAnotherProcessDeletedItsDataPoint) {
    struct Case {
        const char* name;
        std::vector<std::string> peer;  // after "delete <uri>"; "%" stands for the URI
        enum { Undefined, OtherType, Taken } outcome;
    };
    const std::vector<Case> cases{
        {"deleted", {}, Case::Undefined},
        {"made again as STRING", {"create % VimoStringStd", "write-string % hello"}, Case::OtherType},
        {"made again as INT64", {"create % VimoInt64Std"}, Case::Taken},
    };
    ChildProcess peer({FACADE_PEER_PROCESS});
    auto records = RecordStore(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = NewUri("dp");
        const std::string key = QevVimoUtil::MakeVimoUri(uri).path();
        auto old = vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        old->WriteValue(1, QevVimoUtil::Now(), false);
        const auto probe = Listen(uri);

        ASSERT_EQ(Ask(peer, "delete %", uri), "ok");
        for (const std::string& command : c.peer) ASSERT_EQ(Ask(peer, command, uri), "ok") << command;
        Heard(probe, 99);  // what the peer announced goes

        switch (c.outcome) {
            case Case::Undefined:
                EXPECT_EQ(WhatOf([&] { old->WriteValue(99, QevVimoUtil::Now(), false); }),
                          "The data point " + QevVimoUtil::MakeVimoUri(uri).string() + " with this name does not exist.");
                EXPECT_FALSE(Heard(probe, 99));
                EXPECT_EQ(records->exists(key), 0);
                EXPECT_FALSE(vimo->DataPointExists(uri));
                // The URI is free for a new data point.
                EXPECT_NE(vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"), nullptr);
                break;
            case Case::OtherType:
                EXPECT_EQ(WhatOf([&] { old->WriteValue(99, QevVimoUtil::Now(), false); }),
                          "Data point " + QevVimoUtil::MakeVimoUri(uri).string() +
                              " holds a value of type STRING, not INT64");
                EXPECT_FALSE(Heard(probe, 99));
                EXPECT_EQ(vimo->GetDataPoint<std::string>(uri)->ReadValue(false)->GetValue(), "hello");
                break;
            case Case::Taken:
                old->WriteValue(99, QevVimoUtil::Now(), false);
                EXPECT_TRUE(Heard(probe, 99));
                EXPECT_EQ(vimo->GetDataPoint<int64_t>(uri)->ReadValue(false)->GetValue(), 99);
                break;
        }
        pubsub->Unsubscribe(QevVimoUtil::MakeVimoUri(uri), probe);
    }
}

// A record missing while its data point exists is no deletion: the first write after the creation
// (the creation's own) and a write after the record expired are taken.
TEST_P(WriteOwnDataPointTest, AMissingRecordOfAnExistingDataPointTakesTheWrite) {
    auto records = RecordStore(GetParam());
    const Uri uri = NewUri("expiring");
    const std::string key = QevVimoUtil::MakeVimoUri(uri).path();
    auto data_point = vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
    EXPECT_EQ(records->exists(key), 1);
    EXPECT_EQ(data_point->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);

    ASSERT_EQ(records->del(key), 1);  // as its expiry would
    data_point->WriteValue(7, QevVimoUtil::Now(), false);
    EXPECT_EQ(vimo->GetDataPoint<int64_t>(uri)->ReadValue(false)->GetValue(), 7);
    EXPECT_EQ(records->eval_integer("return redis.call('PTTL', KEYS[1])", {key}, {}), -1);
}

// This process's records and announcements pass a proxy in front of the single server, which
// holds back a creation's first write while the other process deletes the data point (and perhaps
// creates it again).
class CreationOvertakenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto configuration = StartupWorld::ServicesConfiguration(false);
        const std::string proxied = "0:127.0.0.1:" + std::to_string(proxy.Port()) + ":SINGLE";
        configuration->set_redisServers({proxied});
        configuration->set_pubSubServerInfo(proxied);
        world.ImportClientConfiguration(*configuration);
        vimo = QevVimoFactory::GetInstance();
    }

    static std::pair<std::string, uint16_t> Server() { return HostAndPort(RequireEnv("VIMO_TEST_REDIS")); }

    ReplyDroppingProxy proxy{Server().first, Server().second};  // outlives the library's connections
    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
};

// A deletion by another process cannot overtake a creation: asked for while the creation's first
// write is held, it waits for the creation to end, then deletes what it made. Nothing of the
// creation is undone behind its back, and no record is left behind.
TEST_F(CreationOvertakenTest, ADeletionAskedForDuringACreationWaitsForIt) {
    ChildProcess peer({FACADE_PEER_PROCESS});
    // The peer starts its library now, not while a first write waits for it.
    EXPECT_EQ(Ask(peer, "delete %", NewUri("absent")).rfind("error ", 0), 0u);
    auto records = RecordStore(Store::Single);
    const Uri uri = NewUri("overtaken");
    const std::string full = QevVimoUtil::MakeVimoUri(uri).string();
    // The full URI travels only in the creation's announcement, part of its first write.
    proxy.HoldRequest(full);
    std::string outcome;
    std::thread creator([&] { outcome = WhatOf([&] { vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); }); });
    const bool held = proxy.WaitUntilDropped(30s);
    std::string command = "delete %";
    command.replace(command.find('%'), 1, uri.string());
    EXPECT_TRUE(peer.WriteLine(command));
    // The deletion cannot end while the creation is held: it waits for the data point's hold.
    EXPECT_FALSE(peer.ReadLine(1s).has_value());
    proxy.Release();
    creator.join();
    ASSERT_TRUE(held) << "the creation's first write did not come";
    EXPECT_EQ(outcome, "<no exception>");
    EXPECT_EQ(peer.ReadLine(60s).value_or("no answer"), "ok");
    EXPECT_EQ(records->exists(QevVimoUtil::MakeVimoUri(uri).path()), 0);
    EXPECT_FALSE(vimo->DataPointExists(uri));
    EXPECT_NE(vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"), nullptr);
}

// A record at the key of a data point made anew is none of its values: one that a write of another
// type, refused, left there for its writer to remove, is taken over by the creation's first write.
// A kept object of another process that writes while the creation is under way waits for it and
// writes after its first value (the same type, as the design allows). The creation is not failed by
// either.
TEST_F(CreationOvertakenTest, NeitherAStrayRecordNorAWriteDuringTheCreationFailsIt) {
    struct Case {
        const char* name;
        bool string_data_point;  // else INT64, as the peer's kept object
        bool peer_writes;        // else this test leaves a refused write's INT64 record
    };
    const std::vector<Case> cases{
        {"a kept object of another process writes the same type", false, true},
        {"a refused write of another type left its record", true, false},
    };
    ChildProcess peer({FACADE_PEER_PROCESS});
    auto records = RecordStore(Store::Single);
    const int64_t refused_value = 5;
    const auto refused_record = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::INT64, &refused_value,
                                                                      sizeof refused_value, 1, QevVimoDpQuality::OK,
                                                                      QevVimoDataLocation::VALUE, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = NewUri("taken");
        const std::string key = QevVimoUtil::MakeVimoUri(uri).path();
        vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        ASSERT_EQ(Ask(peer, "keep %", uri), "ok");
        vimo->DeleteDataPoint(uri);

        // The creation's first write (the one request that names the full URI) is held while the
        // record comes.
        proxy.HoldRequest(QevVimoUtil::MakeVimoUri(uri).string());
        std::string outcome;
        std::thread creator([&] {
            outcome = WhatOf([&] {
                if (c.string_data_point)
                    vimo->CreateDataPoint<std::string>(uri, "VimoStringStd");
                else
                    vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
            });
        });
        const bool held = proxy.WaitUntilDropped(30s);
        if (held && c.peer_writes) {
            EXPECT_TRUE(peer.WriteLine("write-kept 42"));
        }
        if (held && !c.peer_writes)
            records->set(key,
                         std::string_view(refused_record->getBuffer() + refused_record->getPosition(),
                                          refused_record->getRemaining()),
                         0ms, false);
        proxy.Release();
        creator.join();
        ASSERT_TRUE(held) << "the creation's request did not come";
        if (c.peer_writes) {
            EXPECT_EQ(peer.ReadLine(60s).value_or("no answer"), "ok");
        }

        EXPECT_EQ(outcome, "<no exception>");
        if (c.string_data_point) {
            const auto value = vimo->GetDataPoint<std::string>(uri)->ReadValue(false);
            EXPECT_EQ(value->GetValue(), "");
            EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::OK);
        } else {
            // The kept object's write came after the creation's first value.
            const auto value = vimo->GetDataPoint<int64_t>(uri)->ReadValue(false);
            EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::OK);
            EXPECT_EQ(value->GetValue(), 42);
        }
        vimo->DeleteDataPoint(uri);
        EXPECT_EQ(records->exists(key), 0);
        EXPECT_FALSE(vimo->DataPointExists(uri));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteOwnDataPointTest, ::testing::Values(Store::Single, Store::Cluster), StoreName);

}  // namespace
}  // namespace zorv::vimo::testing
