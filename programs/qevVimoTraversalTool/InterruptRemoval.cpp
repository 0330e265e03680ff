#include "InterruptRemoval.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zorv::vimo::app {

namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// What a handler reads must be async-signal-safe and never freed: a fixed buffer, written whole
// while unpublished and then published by a lock-free flag. A handler on another thread may still
// be reading the buffer after the flag was cleared; since every handler ends the process, the
// buffer is not rewritten once one has begun.
char g_path[PATH_MAX + 1];
std::atomic<bool> g_published{false};
std::atomic<bool> g_ending{false};  // a handler has begun
static_assert(std::atomic<bool>::is_always_lock_free);

void RemoveAndEnd(int interrupt) {
    // Sequentially consistent, paired with RecordFileToRemove: either the recorder sees this
    // handler begun and leaves the buffer alone, or this handler sees the path unpublished (or
    // published again, written whole).
    g_ending.store(true);
    if (g_published.load()) ::unlink(g_path);
    ::signal(interrupt, SIG_DFL);
    ::raise(interrupt);  // delivered when the handler returns, with the default action
}

sigset_t Interrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (int interrupt : INTERRUPTS) sigaddset(&set, interrupt);
    return set;
}

}  // namespace

void RemoveRecordedFileOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    action.sa_mask = Interrupts();  // one removal at a time
    for (int interrupt : INTERRUPTS) {
        struct sigaction previous {};
        if (::sigaction(interrupt, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(interrupt, &action, nullptr);
    }
}

void RecordFileToRemove(const std::string& path) {
    if (path.size() > PATH_MAX)
        throw std::length_error("a path of " + std::to_string(path.size()) + " bytes is too long to remove on an "
                                "interrupt (at most " + std::to_string(PATH_MAX) + ")");
    g_published.store(false);
    if (g_ending.load()) return;  // the process is ending with a handler that may be reading the buffer
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    g_published.store(true);
}

void ForgetFileToRemove(const std::string& path) {
    if (g_published.load() && path == g_path) g_published.store(false);
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t interrupts = Interrupts();
    pthread_sigmask(SIG_BLOCK, &interrupts, &m_previous);
}

InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

}  // namespace zorv::vimo::app
