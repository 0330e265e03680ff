#include "InterruptRemoval.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zorv::vimo::app {

namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// The handler reads the path through a lock-free atomic pointer; the text it points to is changed
// only while the pointer is null, and never destroyed (a signal may come during the exit).
std::atomic<const char*> g_recorded{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
std::string& g_path = *new std::string;

void RemoveAndEnd(int interrupt) {
    if (const char* path = g_recorded.load()) ::unlink(path);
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
    g_recorded.store(nullptr);
    g_path = path;
    g_recorded.store(g_path.c_str());
}

void ForgetFileToRemove(const std::string& path) {
    if (g_recorded.load() && g_path == path) g_recorded.store(nullptr);
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t interrupts = Interrupts();
    pthread_sigmask(SIG_BLOCK, &interrupts, &m_previous);
}

InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

}  // namespace zorv::vimo::app
