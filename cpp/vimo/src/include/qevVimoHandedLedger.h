#pragma once
// What a data point's listeners that take the events live were handed, beside the listeners
// themselves: the join's state once a listener is live (qevVimoJoin.h hands it over at GoLive).
//   - Delivered: the write the listeners were last handed, how many were handed (now and at the
//     last loss of messages) and the newest time stamp handed; written by the threads that hand
//     messages and catch-ups over, read whole by any thread (a sequence count: no lock, no tearing).
//   - Per listener: where it went live (its baseline: the deliveries then and what its join had
//     handed it) and its guards (read values whose own announcements it still drops); under the
//     owner's mutex, except HasGuards(), which lets a message skip the mutex while there are none.
//   - Whether a catch-up is owed (a listener joined while one went by).
// Listener is the key the owner names its listeners by; the test of the join uses its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "qevVimoWriteId.h"

namespace zorv::vimo {

template <class Listener>
class QevVimoHandedLedger {
public:
    // Read values whose own announcements a listener still drops, at most (the oldest goes).
    static constexpr size_t GUARDS_PER_LISTENER = 4;

    struct Delivered {
        QevVimoWriteId last;  // when count > 0
        uint64_t count = 0;
        uint64_t count_at_loss = 0;
        int64_t newest_timestamp = std::numeric_limits<int64_t>::min();

        // A value older by time stamp than one handed before was handed last: announcements may
        // have come from two nodes (a cluster slot moving) or two paths, out of the store's order.
        bool Behind() const { return count > 0 && last.timestamp < newest_timestamp; }
        bool SinceLoss() const { return count != count_at_loss; }
    };

    QevVimoHandedLedger() = default;
    // Taken whole, under the owner's mutex (the join's test explores its branches on copies).
    QevVimoHandedLedger(const QevVimoHandedLedger& other)
        : m_baselines(other.m_baselines),
          m_guards(other.m_guards),
          m_has_guards(other.HasGuards()),
          m_catch_up_owed(other.m_catch_up_owed.load(std::memory_order_acquire)) {
        Store(other.Read());
    }
    QevVimoHandedLedger& operator=(const QevVimoHandedLedger&) = delete;

    // --- Any thread, no lock.

    Delivered Read() const {
        for (;;) {
            const uint64_t before = m_sequence.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();  // a writer is between its stores
                continue;
            }
            const Delivered delivered = Load();  // its acquire loads keep the next load after them
            if (m_sequence.load(std::memory_order_relaxed) == before) return delivered;
        }
    }
    // A value or notification message handed over: whether the listeners are now Behind().
    bool NoteMessage(const QevVimoWriteId& id) {
        bool behind = false;
        Write([&](Delivered& delivered) {
            delivered.last = id;
            ++delivered.count;
            if (id.timestamp > delivered.newest_timestamp) delivered.newest_timestamp = id.timestamp;
            behind = delivered.Behind();
        });
        return behind;
    }
    // Messages were lost.
    void NoteLoss() {
        Write([](Delivered& delivered) { delivered.count_at_loss = delivered.count; });
    }
    bool HasGuards() const { return m_has_guards.load(std::memory_order_acquire); }
    void OweCatchUp() { m_catch_up_owed.store(true, std::memory_order_release); }
    bool TakeOwedCatchUp() { return m_catch_up_owed.exchange(false, std::memory_order_acq_rel); }

    // --- Under the owner's mutex.

    // The listener takes the events live, having been handed `handed` by its join (empty:
    // nothing known), and drops the announcements of `guards` once.
    void GoLive(const Listener& listener, const std::optional<QevVimoWriteId>& handed,
                const std::vector<QevVimoWriteId>& guards) {
        m_baselines[listener] = Baseline{Read().count, handed};
        for (const QevVimoWriteId& guard : guards) Guard(listener, guard);
    }
    void Leave(const Listener& listener) {
        m_baselines.erase(listener);
        m_guards.erase(listener);
        m_has_guards.store(!m_guards.empty(), std::memory_order_release);
    }
    // What `listener` was last handed (empty: nothing known).
    std::optional<QevVimoWriteId> LastHanded(const Listener& listener) const {
        const Delivered delivered = Read();
        auto found = m_baselines.find(listener);
        if (found != m_baselines.end() && delivered.count <= found->second.joined_at) return found->second.handed;
        if (delivered.count == 0) return std::nullopt;
        return delivered.last;
    }
    // `id`'s own announcement may still come: `listener` drops it once.
    void Guard(const Listener& listener, const QevVimoWriteId& id) {
        std::vector<QevVimoWriteId>& guards = m_guards[listener];
        for (const QevVimoWriteId& guard : guards)
            if (guard == id) return;
        if (guards.size() >= GUARDS_PER_LISTENER) guards.erase(guards.begin());
        guards.push_back(id);
        m_has_guards.store(true, std::memory_order_release);
    }
    // `listeners` (a map keyed by Listener) without those for which the message of `id` is a
    // guarded read value's own announcement; such a guard is spent.
    template <class Map>
    std::shared_ptr<const Map> WithoutRepeats(std::shared_ptr<const Map> listeners, const QevVimoWriteId& id) {
        std::shared_ptr<Map> reduced;
        for (auto entry = m_guards.begin(); entry != m_guards.end();) {
            auto& guards = entry->second;
            auto guard = guards.begin();
            while (guard != guards.end() && *guard != id) ++guard;
            if (guard == guards.end() || !listeners->count(entry->first)) {
                ++entry;
                continue;
            }
            guards.erase(guard);
            if (!reduced) reduced = std::make_shared<Map>(*listeners);
            reduced->erase(entry->first);
            entry = guards.empty() ? m_guards.erase(entry) : std::next(entry);
        }
        m_has_guards.store(!m_guards.empty(), std::memory_order_release);
        return reduced ? reduced : listeners;
    }
    // A catch-up handed `stored` to the listeners that had another: every listener has it now,
    // whatever was handed before, so the baselines are spent and no loss is pending.
    void NoteCatchUp(const QevVimoWriteId& stored) {
        m_baselines.clear();
        Write([&](Delivered& delivered) {
            delivered.last = stored;
            ++delivered.count;
            delivered.newest_timestamp = stored.timestamp;
            delivered.count_at_loss = delivered.count;
        });
    }

private:
    struct Baseline {
        uint64_t joined_at = 0;  // Delivered::count then
        std::optional<QevVimoWriteId> handed;
    };

    // One writer at a time (the sequence is odd meanwhile); a reader retries across a write. The
    // fields are stored with release and loaded with acquire instead of being ordered by fences: a
    // reader that loads a field a writer stored then sees the sequence that writer made odd. On x86
    // neither costs an instruction, and ThreadSanitizer, which does not model fences, checks this.
    template <class Change>
    void Write(Change&& change) {
        uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
        for (;;) {
            if (sequence & 1) {
                std::this_thread::yield();  // another writer (publishers that deliver on their own threads)
                sequence = m_sequence.load(std::memory_order_relaxed);
            } else if (m_sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
                break;
            }
        }
        Delivered delivered = Load();
        change(delivered);
        Store(delivered);
        m_sequence.store(sequence + 2, std::memory_order_release);
    }
    Delivered Load() const {
        Delivered delivered;
        delivered.last.timestamp = m_timestamp.load(std::memory_order_acquire);
        delivered.last.quality = static_cast<QevVimoDpQuality>(m_quality.load(std::memory_order_acquire));
        delivered.last.place = m_place.load(std::memory_order_acquire);
        delivered.last.value = m_value.load(std::memory_order_acquire);
        delivered.last.carries_value = m_carries_value.load(std::memory_order_acquire);
        delivered.count = m_count.load(std::memory_order_acquire);
        delivered.count_at_loss = m_count_at_loss.load(std::memory_order_acquire);
        delivered.newest_timestamp = m_newest_timestamp.load(std::memory_order_acquire);
        return delivered;
    }
    void Store(const Delivered& delivered) {
        m_timestamp.store(delivered.last.timestamp, std::memory_order_release);
        m_quality.store(static_cast<int>(delivered.last.quality), std::memory_order_release);
        m_place.store(delivered.last.place, std::memory_order_release);
        m_value.store(delivered.last.value, std::memory_order_release);
        m_carries_value.store(delivered.last.carries_value, std::memory_order_release);
        m_count.store(delivered.count, std::memory_order_release);
        m_count_at_loss.store(delivered.count_at_loss, std::memory_order_release);
        m_newest_timestamp.store(delivered.newest_timestamp, std::memory_order_release);
    }

    // Delivered, field by field (atomics: a reader may overlap a writer, and then retries).
    std::atomic<uint64_t> m_sequence{0};
    std::atomic<int64_t> m_timestamp{0};
    std::atomic<int> m_quality{0};
    std::atomic<uint64_t> m_place{0};
    std::atomic<uint64_t> m_value{0};
    std::atomic<bool> m_carries_value{false};
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_count_at_loss{0};
    std::atomic<int64_t> m_newest_timestamp{std::numeric_limits<int64_t>::min()};
    std::map<Listener, Baseline> m_baselines;
    std::map<Listener, std::vector<QevVimoWriteId>> m_guards;
    std::atomic<bool> m_has_guards{false};
    std::atomic<bool> m_catch_up_owed{false};
};

}  // namespace zorv::vimo
