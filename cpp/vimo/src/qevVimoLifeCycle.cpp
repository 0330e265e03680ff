// The life cycle's test hook (see qevVimoLifeCycle.h).
#include "qevVimoLifeCycle.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zorv::vimo {
namespace {

struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const LifeCycleHook> hook;
    std::atomic<bool> set{false};  // lets every step without a hook skip the mutex
};

HookSlot& Slot() {
    static HookSlot slot;
    return slot;
}

}  // namespace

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
        std::lock_guard<std::mutex> lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook) (*hook)(uri, step);
}

}  // namespace zorv::vimo
