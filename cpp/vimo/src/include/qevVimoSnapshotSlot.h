#pragma once
// A copy-on-write map (the listeners of a data point), lent to the threads that hand messages over
// without its owner's mutex and without a reference count per message.
//
// The owner keeps the map as std::shared_ptr<const Map> under its mutex and replaces it whole
// when it changes. The slot keeps one more share of the current map, tagged with a version: a
// thread that hands a message over takes that share out of the slot (one exchange), uses it, and
// puts it back (another); only when the map changed since, or another thread holds the share,
// does it fetch the map from the owner under the mutex. The owner calls Replaced() after every
// replacement, which takes the slot's share away, so the slot never keeps a map (and the
// listeners in it) alive beyond the owner's own: the old share is let go there, or, when a message
// is under way with it, on that message's thread once it ends, as a snapshot taken for the message
// would be.
//
// Threading: Hold() on any thread, several at once (one takes the lent share, the others fetch
// their own); Replaced() under the owner's mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace zorv::vimo {

template <class Map>
class QevVimoSnapshotSlot {
public:
    using Snapshot = std::shared_ptr<const Map>;

private:
    struct Lent {
        uint64_t version;
        Snapshot map;
    };

public:
    // The map a message is handed to: the slot's share, given back when this goes, or a share of
    // its own.
    class Held {
    public:
        explicit Held(Snapshot own) : m_own(std::move(own)) {}
        Held(Held&& other) noexcept : m_slot(other.m_slot), m_lent(other.m_lent), m_own(std::move(other.m_own)) {
            other.m_slot = nullptr;
            other.m_lent = nullptr;
        }
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                GiveBack();
                m_slot = std::exchange(other.m_slot, nullptr);
                m_lent = std::exchange(other.m_lent, nullptr);
                m_own = std::move(other.m_own);
            }
            return *this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { GiveBack(); }

        const Map& operator*() const { return *Get(); }
        const Map* operator->() const { return Get().get(); }
        // A share to keep beyond this object.
        Snapshot Share() const { return Get(); }

    private:
        friend class QevVimoSnapshotSlot;
        Held(QevVimoSnapshotSlot* slot, Lent* lent) : m_slot(slot), m_lent(lent) {}
        const Snapshot& Get() const { return m_lent ? m_lent->map : m_own; }
        void GiveBack() {
            if (!m_lent) return;
            m_slot->GiveBack(m_lent);
            m_lent = nullptr;
        }

        QevVimoSnapshotSlot* m_slot = nullptr;
        Lent* m_lent = nullptr;
        Snapshot m_own;
    };

    QevVimoSnapshotSlot() = default;
    QevVimoSnapshotSlot(const QevVimoSnapshotSlot&) = delete;
    QevVimoSnapshotSlot& operator=(const QevVimoSnapshotSlot&) = delete;
    ~QevVimoSnapshotSlot() { delete m_lent.load(std::memory_order_acquire); }

    // The current map; fetch() gives it under the owner's mutex when the lent share is missing or
    // stale. The Held must not outlive the slot.
    template <class Fetch>
    Held Hold(Fetch&& fetch) {
        Lent* lent = m_lent.exchange(nullptr, std::memory_order_acquire);
        // Read before the fetch: a map replaced meanwhile is fetched anew next time.
        const uint64_t version = m_version.load(std::memory_order_acquire);
        if (!lent || lent->version != version) {
            delete lent;  // stale: the map it held was replaced
            lent = new Lent{version, fetch()};
        }
        return Held(this, lent);
    }

    // Under the owner's mutex, after the map was replaced: lets go of the slot's share of the old
    // one (where the owner let go of its own).
    void Replaced() {
        m_version.fetch_add(1, std::memory_order_seq_cst);
        delete m_lent.exchange(nullptr, std::memory_order_seq_cst);
    }

private:
    void GiveBack(Lent* lent) {
        const uint64_t version = lent->version;  // `lent` may be taken and freed once it is back
        delete m_lent.exchange(lent, std::memory_order_seq_cst);  // one another thread put back
        // A replacement that found the slot empty, as this share was out, is seen here (both
        // sides exchange, then read what the other wrote): its share is taken back and let go.
        if (m_version.load(std::memory_order_seq_cst) != version) delete m_lent.exchange(nullptr, std::memory_order_seq_cst);
    }

    std::atomic<Lent*> m_lent{nullptr};
    std::atomic<uint64_t> m_version{0};
};

}  // namespace zorv::vimo
