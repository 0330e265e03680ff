// The life cycle's test hook and the leases' clock (see qevVimoLifeCycle.h).
#include "qevVimoLifeCycle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zorv::vimo {
namespace {

// The hook sits behind a shared pointer so that a step can copy it under the mutex and call it
// after unlocking.
struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const LifeCycleHook> hook;
    std::atomic<bool> set{false};  // lets every step without a hook skip the mutex
};

HookSlot& Slot() {
    static HookSlot slot;
    return slot;
}

// Added to the steady clock by LeaseNow. Advances add up: 100 ms and then 50 ms leave it 150 ms
// ahead.
std::atomic<int64_t> g_lease_clock_advance_ms{0};

}  // namespace

std::chrono::steady_clock::time_point LeaseNow() {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(g_lease_clock_advance_ms.load(std::memory_order_relaxed));
}

void AdvanceLeaseClock(std::chrono::milliseconds by) { g_lease_clock_advance_ms += by.count(); }

namespace {
thread_local bool t_lease_turns_apart = false;
}  // namespace

void SetLeaseTurnsApart(bool apart) { t_lease_turns_apart = apart; }

bool LeaseTurnsApart() { return t_lease_turns_apart; }

void SetLifeCycleHook(LifeCycleHook hook) {
    HookSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.hook = hook ? std::make_shared<const LifeCycleHook>(std::move(hook)) : nullptr;
    slot.set.store(slot.hook != nullptr, std::memory_order_release);
}

void ReachLifeCycleStep(const zorv::kesh::Uri& uri, LifeCycleStep step) {
    HookSlot& slot = Slot();
    if (!slot.set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const LifeCycleHook> hook;
    {
        // Only the pointer is copied under the mutex, so the hook may itself reach a step or
        // replace the hook without deadlock, and a hook replaced meanwhile lives until its call
        // returns.
        std::lock_guard<std::mutex> lock(slot.mutex);
        hook = slot.hook;
    }
    // The hook may have been cleared between the load of the flag and the lock.
    if (hook) (*hook)(uri, step);
}

}  // namespace zorv::vimo
