#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qevVimoSnapshotSlot.h"

namespace zorv::vimo {
namespace {

// Eight copies of the map's version: a holder that sees a map replaced or freed under it sees them
// disagree (or the sanitizers do).
using Map = std::vector<int>;
using Slot = QevVimoSnapshotSlot<Map>;

// An owner as the data point is: the map under a mutex, replaced whole.
class Owner {
public:
    Owner() : m_map(std::make_shared<const Map>(8, 0)) {}

    Slot::Held Hold() {
        return m_slot.Hold([this] {
            m_fetches.fetch_add(1);
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_map;
        });
    }
    // The map before.
    std::weak_ptr<const Map> Replace(int version) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::weak_ptr<const Map> old = m_map;
        m_map = std::make_shared<const Map>(8, version);
        m_slot.Replaced();
        return old;
    }
    int Fetches() const { return m_fetches.load(); }

private:
    std::mutex m_mutex;
    std::shared_ptr<const Map> m_map;
    Slot m_slot;
    std::atomic<int> m_fetches{0};
};

bool Whole(const Map& map) {
    for (int v : map)
        if (v != map.front()) return false;
    return map.size() == 8;
}

TEST(SnapshotSlotTest, LendsTheCurrentMapAndFetchesItOnlyAfterAChange) {
    Owner owner;
    { EXPECT_EQ(owner.Hold()->front(), 0); }
    { EXPECT_EQ(owner.Hold()->front(), 0); }
    EXPECT_EQ(owner.Fetches(), 1) << "the lent map was not lent again";

    owner.Replace(1);
    { EXPECT_EQ(owner.Hold()->front(), 1) << "a replaced map was lent"; }
    EXPECT_EQ(owner.Fetches(), 2);

    // Two at once: the second fetches a share of its own, and both go back without harm.
    {
        Slot::Held first = owner.Hold();
        Slot::Held second = owner.Hold();
        EXPECT_EQ(first->front(), 1);
        EXPECT_EQ(second->front(), 1);
        EXPECT_EQ(owner.Fetches(), 3);
    }
    { EXPECT_EQ(owner.Hold()->front(), 1); }
    EXPECT_EQ(owner.Fetches(), 3);
}

TEST(SnapshotSlotTest, KeepsNoReplacedMapAlive) {
    Owner owner;
    { owner.Hold(); }  // the slot now keeps a share
    EXPECT_TRUE(owner.Replace(1).expired()) << "the slot kept the map the owner let go of";

    // Replaced while a message holds it: it lives for that message only.
    std::weak_ptr<const Map> old;
    {
        Slot::Held held = owner.Hold();
        old = owner.Replace(2);
        ASSERT_FALSE(old.expired());
        EXPECT_EQ(held->front(), 1);
        EXPECT_TRUE(Whole(*held));
    }
    EXPECT_TRUE(old.expired()) << "the map given back after its replacement was kept";

    // A held map moved onto another gives the other back first.
    {
        Slot::Held held = owner.Hold();
        held = Slot::Held(std::make_shared<const Map>(8, 7));
        EXPECT_EQ(held->front(), 7);
        EXPECT_EQ(held.Share()->front(), 7);
    }
    EXPECT_TRUE(owner.Replace(3).expired());
}

TEST(SnapshotSlotTest, HoldersOnManyThreadsWhileTheMapIsReplacedLeaveNothingBehind) {
    Owner owner;
    constexpr int kHolders = 4;
    constexpr int kHolds = 20000;
    constexpr int kMaxReplacements = 100000;
    std::atomic<int> torn{0};
    std::atomic<int> holding{kHolders};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHolders; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kHolds; ++i) {
                Slot::Held held = owner.Hold();
                if (!Whole(*held)) torn.fetch_add(1);
            }
            holding.fetch_sub(1);
        });
    // Replaced all the while the holders run (and at least once).
    std::vector<std::weak_ptr<const Map>> replaced;
    int version = 0;
    do replaced.push_back(owner.Replace(++version));
    while (holding.load() > 0 && version < kMaxReplacements);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(torn.load(), 0);
    size_t alive = 0;
    for (const auto& old : replaced) alive += old.expired() ? 0 : 1;
    EXPECT_EQ(alive, 0u) << "replaced maps were kept after every holder gave them back";
    EXPECT_EQ(owner.Hold()->front(), version);
}

}  // namespace
}  // namespace zorv::vimo
