#pragma once
// The clock of the listener failure reports, moved only by the test: no report interval passes
// while a writer or the subscription thread waits to be scheduled, however busy the machine.
// Installed for its lifetime (one at a time); it starts at the steady clock's time, so records
// kept from before it stay in order. Advance and the readings may come from any thread.

#include <atomic>
#include <chrono>

#include "qevVimoListenerCall.h"

namespace zorv::vimo::testing {

class DrivenListenerClock {
public:
    using Clock = std::chrono::steady_clock;

    DrivenListenerClock() {
        s_now = Clock::now().time_since_epoch().count();
        m_previous = ListenerCall::SetClock(&Now);
    }
    ~DrivenListenerClock() { ListenerCall::SetClock(m_previous); }
    DrivenListenerClock(const DrivenListenerClock&) = delete;
    DrivenListenerClock& operator=(const DrivenListenerClock&) = delete;

    void Advance(Clock::duration by) { s_now += by.count(); }

    static Clock::time_point Now() { return Clock::time_point(Clock::duration(s_now.load())); }

private:
    static inline std::atomic<Clock::rep> s_now{0};
    ListenerCall::ClockFunction m_previous;
};

}  // namespace zorv::vimo::testing
