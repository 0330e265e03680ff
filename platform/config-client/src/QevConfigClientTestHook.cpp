#include "config/QevConfigClientTestHook.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "InjectedFailures.h"
#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"
#include "kesh/TimeoutException.h"

namespace zorv::config {
namespace {

using testing::InjectedFailure;

const char* const OPERATIONS[] = {"RetrieveConfig", "SaveTargetConfig", "UpdateConfig",   "DeleteConfig",
                                  "GetChildren",    "RetrieveMetadata", "SaveMetadata",   "UpdateMetadata",
                                  "RetrieveOwner",  "DeleteConfigOwnedBy"};

struct Armed {
    InjectedFailure failure;
    std::string message;
    int count;
    std::string operation;  // empty: any
};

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

// Takes one call of the first matching entry.
std::optional<Armed> take(const char* operation) {
    Injections& state = injections();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = std::find_if(state.armed.begin(), state.armed.end(),
                           [&](const Armed& armed) { return armed.operation.empty() || armed.operation == operation; });
    if (it == state.armed.end()) return std::nullopt;
    Armed fired = *it;
    if (--it->count == 0) state.armed.erase(it);
    state.pending.fetch_sub(1);
    return fired;
}

}  // namespace

void testing::InjectFailure(InjectedFailure failure, const std::string& message, int count, const std::string& operation) {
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

void detail::raiseInjectedFailure(const char* operation) {
    if (injections().pending.load() == 0) return;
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
