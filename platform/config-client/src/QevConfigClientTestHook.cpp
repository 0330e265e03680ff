/*
 * Lets tests make named client operations fail and watch the steps these pass through. Two
 * process-wide states serve this, a queue of armed failures and one step hook, each guarded by its
 * own mutex and paired with an atomic that is looked at first, so an operation with nothing armed
 * and no hook takes no lock. An operation's failure is taken from the queue by
 * raiseInjectedFailure(), which throws it as the chosen exception. A StepScope reports the
 * beginning of an operation and registers itself for its thread, so that reachLockedStep(), called
 * without arguments deep in the store, can tell the hook which operation and node it belongs to.
 */
#include "config/QevConfigClientTestHook.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "InjectedFailures.h"
#include "StoreLocks.h"
#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"
#include "kesh/TimeoutException.h"

namespace zorv::config {
namespace {

using testing::InjectedFailure;

// The operation names InjectFailure() accepts; a name missing here cannot be armed by itself, only
// through the empty operation that matches any.
const char* const OPERATIONS[] = {"RetrieveConfig", "SaveTargetConfig", "UpdateConfig",   "DeleteConfig",
                                  "GetChildren",    "RetrieveMetadata", "SaveMetadata",   "UpdateMetadata",
                                  "RetrieveOwner",  "DeleteConfigOwnedBy"};

// One InjectFailure() call still in force; count is what is left of it, and stays at 1 or more
// while the entry is in the queue.
struct Armed {
    InjectedFailure failure;
    std::string message;
    int count;
    std::string operation;  // empty: any
};

// Both members change under the mutex, so pending equals the sum of all counts in armed whenever
// the mutex is free: entries of 2 and 3 give 5.
struct Injections {
    std::mutex mutex;
    std::deque<Armed> armed;
    // Calls still armed; read without the mutex so that unarmed calls cost one load.
    std::atomic<int> pending{0};
};

Injections& injections() {
    static Injections instance;
    return instance;
}

// The hook is held through a shared pointer so that a caller can go on running its copy after
// SetStepHook() has replaced or cleared it.
struct StepHooks {
    std::mutex mutex;
    std::shared_ptr<const testing::StepHook> hook;
    // Whether a hook is set; read without the mutex so that calls without one cost one load.
    std::atomic<bool> set{false};
};

StepHooks& stepHooks() {
    static StepHooks instance;
    return instance;
}

// The innermost client operation of this thread that the hook saw begin.
thread_local const detail::StepScope* t_current_step = nullptr;

// The hook, called outside the mutex: it may pause as long as it likes.
void callStepHook(const char* operation, const zorv::kesh::Uri& node, testing::StepPoint point) {
    std::shared_ptr<const testing::StepHook> hook;
    {
        std::lock_guard<std::mutex> lock(stepHooks().mutex);
        hook = stepHooks().hook;
    }
    // Null when the hook was cleared between the caller's look at the flag and the copy above.
    if (hook) (*hook)(operation, node, point);
}

// Takes one call of the first matching entry.
std::optional<Armed> take(const char* operation) {
    Injections& state = injections();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Entries are tried in the order they were armed, so an earlier entry for any operation is
    // used up before a later one that names this operation.
    auto it = std::find_if(state.armed.begin(), state.armed.end(),
                           [&](const Armed& armed) { return armed.operation.empty() || armed.operation == operation; });
    if (it == state.armed.end()) return std::nullopt;
    Armed fired = *it;
    // An entry armed with count 2 fires twice: the first call leaves 1, the second reaches 0 and
    // erases it.
    if (--it->count == 0) state.armed.erase(it);
    state.pending.fetch_sub(1);
    return fired;
}

}  // namespace

void testing::InjectFailure(InjectedFailure failure, const std::string& message, int count, const std::string& operation) {
    // A count of 0 would be decremented to -1 in take() and never meet the test for 0, so the
    // entry would not go away.
    if (count < 1) throw std::invalid_argument("InjectFailure: count must be at least 1");
    if (!operation.empty() && std::none_of(std::begin(OPERATIONS), std::end(OPERATIONS),
                                           [&](const char* known) { return operation == known; }))
        throw std::invalid_argument("InjectFailure: unknown operation " + operation);
    Injections& state = injections();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.armed.push_back({failure, message, count, operation});
    state.pending.fetch_add(count);
}

void testing::ResetInjectedFailures() {
    Injections& state = injections();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.armed.clear();
    state.pending.store(0);
}

int testing::PendingInjectedFailures() { return injections().pending.load(); }

void testing::SetStepHook(StepHook hook) {
    StepHooks& hooks = stepHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // An empty function is stored as a null pointer, which is how a caller clears the hook.
    hooks.hook = hook ? std::make_shared<const StepHook>(std::move(hook)) : nullptr;
    hooks.set.store(static_cast<bool>(hooks.hook));
}

void testing::SetStoreLockWaitLimit(std::chrono::milliseconds limit) { detail::setLockWaitLimit(limit); }

detail::StepScope::StepScope(const char* operation, const zorv::kesh::Uri& node) : m_operation(operation), m_node(node) {
    // A scope begun without a hook stays unregistered, even if a hook is set while it runs.
    if (!stepHooks().set.load()) return;
    // Registered once kBegun returned: a hook that raises leaves nothing behind.
    callStepHook(operation, node, testing::StepPoint::kBegun);
    m_outer = t_current_step;
    t_current_step = this;
    m_registered = true;
}

// Goes by m_registered and not by the flag, as the hook may have been cleared meanwhile; nested
// scopes thus unwind to the outer one in order.
detail::StepScope::~StepScope() {
    if (m_registered) t_current_step = m_outer;
}

void detail::reachLockedStep() {
    if (!stepHooks().set.load() || !t_current_step) return;
    callStepHook(t_current_step->m_operation, t_current_step->m_node, testing::StepPoint::kLocked);
}

void detail::raiseInjectedFailure(const char* operation) {
    if (injections().pending.load() == 0) return;
    // May find nothing although pending was not 0: the armed entries may name other operations, or
    // another thread took the last one.
    auto fired = take(operation);
    if (!fired) return;
    switch (fired->failure) {
        case InjectedFailure::Timeout:
            throw zorv::kesh::TimeoutException(fired->message);
        case InjectedFailure::ConfigException:
            throw QEV_CREATE_EXCEPTION(QevConfigException, fired->message);
        case InjectedFailure::PathNotFound:
            throw QEV_CREATE_EXCEPTION(QevPathNotFound, fired->message);
        case InjectedFailure::DeleteException:
            throw QEV_CREATE_EXCEPTION(QevConfigDeleteException, fired->message);
    }
}

}  // namespace zorv::config
