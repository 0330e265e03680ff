// With the store and the publish/subscribe server apart (a read and its barrier, a write and its
// announcement, two steps each), listeners join while a writer writes as fast as it can and repeats
// its time stamps: each listener is handed its answer, then every value written after it once, in
// order. Time stamps tell nothing here: the read value's own announcement is recognised by the
// write it carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SequenceListener.h"
#include "TestServers.h"

namespace zorv::vimo::testing {
namespace {

constexpr int kJoins = VIMO_SANITIZED_BUILD ? 20 : 60;

class JoinStampsApartTest : public ::testing::TestWithParam<CounterWriter::Stamps> {};

std::string StampsName(const ::testing::TestParamInfo<CounterWriter::Stamps>& info) {
    return info.param == CounterWriter::Stamps::Milliseconds ? "MillisecondStamps" : "ConstantStamp";
}

TEST_P(JoinStampsApartTest, EachJoiningListenerGetsEveryLaterValueOnceInOrder) {
    zorv::redis::testing::PrivateServer store;
    zorv::redis::testing::PrivateServer pub_sub_server;
    RedisWorld world(RedisKind::Single, store.options().host, static_cast<uint16_t>(store.port()), {},
                     PubSubAt{RedisKind::Single, pub_sub_server.options().host,
                              static_cast<uint16_t>(pub_sub_server.port()), {}});
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    writer->StampWith(GetParam());
    // A listener there before keeps the channel live: the joins need no new subscription.
    auto earlier_object = world.Get<int32_t>(uri);
    auto earlier = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*earlier_object, earlier, false);
    world.Probe(uri);

    struct Joined {
        std::shared_ptr<CounterDataPoint> object;
        std::shared_ptr<SequenceListener> listener;
    };
    std::vector<Joined> joined;
    {
        WritingThread running(*writer);
        for (int j = 0; j < kJoins; ++j) {
            // A few writes between joins, however slowly the writer goes.
            const int32_t before = writer->Stored();
            ASSERT_EQ(running.WaitFor([&] { return writer->Stored() >= before + 3; }), "");
            Joined join{world.Get<int32_t>(uri), std::make_shared<SequenceListener>()};
            SequenceListener::Subscribe(*join.object, join.listener, true);
            joined.push_back(std::move(join));
        }
        EXPECT_EQ(running.Stop(), "");
    }
    const int32_t last = writer->Stored();
    for (size_t j = 0; j < joined.size(); ++j) {
        SCOPED_TRACE("listener " + std::to_string(j));
        const auto& listener = *joined[j].listener;
        ASSERT_TRUE(joined[j].listener->WaitForValue(last)) << Describe(listener.Events());
        const std::vector<Event> events = listener.Events();
        ASSERT_FALSE(events.empty());
        ASSERT_TRUE(events.front().in_subscribe) << "no immediate answer first: " << Describe(events);
        std::vector<int32_t> expected;
        for (int32_t value = events.front().value; value <= last; ++value) expected.push_back(value);
        EXPECT_EQ(ValuesOf(events), expected) << Describe(events);
        EXPECT_FALSE(listener.Overlapped());
    }
    EXPECT_TRUE(earlier->WaitForValue(last));
}

INSTANTIATE_TEST_SUITE_P(Stamps, JoinStampsApartTest,
                         ::testing::Values(CounterWriter::Stamps::Milliseconds, CounterWriter::Stamps::Constant),
                         StampsName);

}  // namespace
}  // namespace zorv::vimo::testing
