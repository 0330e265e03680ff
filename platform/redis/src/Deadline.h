#pragma once
// The end of one call's time: set when the call begins, from the time-out the whole call may take
// (0: no limit), and asked by each of its waits (for a pooled connection, connecting, a send, a
// reply, a pause between attempts), so that together they end within it. A plain value.

#include <algorithm>
#include <chrono>

namespace zorv::redis::detail {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit.
    Deadline() = default;
    // `budget` from now; a budget of 0 sets no limit.
    static Deadline after(std::chrono::milliseconds budget) {
        Deadline deadline;
        if (budget.count() > 0) {
            deadline.m_budget = budget;
            deadline.m_at = Clock::now() + budget;
        }
        return deadline;
    }

    bool limited() const { return m_budget.count() > 0; }
    // The whole time the call was given (0: no limit).
    std::chrono::milliseconds budget() const { return m_budget; }
    Clock::time_point at() const { return m_at; }
    // What is left of a limited deadline, never below zero.
    Clock::duration left() const { return std::max(m_at - Clock::now(), Clock::duration::zero()); }
    bool passed() const { return limited() && Clock::now() >= m_at; }
    // Whether a wait of `wait` from now ends before it (always without a limit).
    bool allows(Clock::duration wait) const { return !limited() || Clock::now() + wait < m_at; }

private:
    std::chrono::milliseconds m_budget{0};
    Clock::time_point m_at{};
};

}  // namespace zorv::redis::detail
