// The process's side of the life-cycle leases (see qevVimoLeaseKeeper.h).
#include "provider/qevVimoLeaseKeeper.h"

#include <algorithm>
#include <exception>

#include "qevVimoLifeCycle.h"

namespace zorv::vimo::impl {

std::string LeaseKeeper::Lease::Token() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_token;
}

LeaseKeeper::Lease::State LeaseKeeper::Lease::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void LeaseKeeper::Lease::SetToken(std::string token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kHeld) m_token = std::move(token);
}

void LeaseKeeper::Lease::Confirmed(Clock::time_point sent, const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::kHeld || token != m_token) return;
    m_valid_until = std::max(m_valid_until, sent + kLeaseValidity);  // `sent` on LeaseNow's clock
}

LeaseKeeper::Clock::time_point LeaseKeeper::Lease::ValidUntil() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_valid_until;
}

void LeaseKeeper::Lease::Released() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kHeld || (m_state == State::kLost && m_lost_by_renewal)) m_state = State::kReleased;
}

void LeaseKeeper::Lease::Lost() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kHeld) m_state = State::kLost;
}

void LeaseKeeper::Lease::Unknown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kHeld) m_state = State::kUnknown;
}

void LeaseKeeper::Lease::LostUnder(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::kHeld || token != m_token) return;
    m_state = State::kLost;
    m_lost_by_renewal = true;
}

LeaseKeeper::LeaseKeeper(Renew renew, Release release) : m_renew(std::move(renew)), m_release(std::move(release)) {}

LeaseKeeper::~LeaseKeeper() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool LeaseKeeper::BeginTurn(const std::string& key, Clock::time_point deadline, const std::function<void()>& busy,
                            std::optional<std::string>& left) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Turn& turn = m_turns[key];
    ++turn.waiters;
    while (turn.taken) {
        if (Clock::now() >= deadline) {
            --turn.waiters;  // the turn is another's: its end forgets the entry
            return false;
        }
        if (busy) {
            lock.unlock();
            try {
                busy();
            } catch (...) {
                lock.lock();
                if (--turn.waiters == 0 && !turn.taken && !turn.left) m_turns.erase(key);
                throw;
            }
            lock.lock();
            if (!turn.taken) break;
        }
        // Woken when the turn ends; the bound only lets `busy` be told again.
        m_turn_ended.wait_until(lock, std::min(deadline, Clock::now() + kTurnRecheck));
    }
    --turn.waiters;
    turn.taken = true;
    left.reset();
    if (turn.left && LeaseNow() < turn.lapse) left = turn.left;
    turn.left.reset();
    return true;
}

void LeaseKeeper::EndTurn(const std::string& key, std::optional<std::string> left, Clock::time_point lapse) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_turns.find(key);
        if (found == m_turns.end()) return;
        Turn& turn = found->second;
        turn.taken = false;
        turn.left = std::move(left);
        turn.lapse = lapse;
        if (turn.left) {
            StartLocked();
        } else if (turn.waiters == 0) {
            m_turns.erase(found);
        }
    }
    m_turn_ended.notify_all();
    m_wake.notify_all();
}

void LeaseKeeper::Keep(const std::shared_ptr<Lease>& lease) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lease was just given its full validity: the first renewal is due a period later.
        if (m_kept.empty()) m_next_renewal = Clock::now() + kLeaseRenewal;
        m_kept.push_back(lease);
        StartLocked();
    }
    m_wake.notify_all();
}

void LeaseKeeper::Forget(const std::shared_ptr<Lease>& lease) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kept.erase(std::remove(m_kept.begin(), m_kept.end(), lease), m_kept.end());
}

void LeaseKeeper::StartLocked() {
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void LeaseKeeper::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (!m_kept.empty() && Clock::now() >= m_next_renewal) {
            m_next_renewal = Clock::now() + kLeaseRenewal;
            std::vector<std::shared_ptr<Lease>> kept = m_kept;
            lock.unlock();
            RenewDue(std::move(kept));
            lock.lock();
            continue;
        }
        const bool leaves = std::any_of(m_turns.begin(), m_turns.end(), [](const auto& t) { return t.second.left; });
        if (leaves) {
            lock.unlock();
            RetryReleases();
            lock.lock();
        }
        // Woken early by a new lease, a release left and the destructor.
        auto until = m_kept.empty() ? Clock::now() + std::chrono::hours(1) : m_next_renewal;
        if (leaves) until = std::min(until, Clock::now() + kReleaseRetry);
        m_wake.wait_until(lock, until);
    }
}

void LeaseKeeper::RenewDue(std::vector<std::shared_ptr<Lease>> leases) {
    for (const auto& lease : leases) {
        if (!lease->Held()) continue;
        const std::string token = lease->Token();
        const auto sent = LeaseNow();
        try {
            if (m_renew(lease->server, lease->key, token)) {
                lease->Confirmed(sent, token);
            } else {
                lease->LostUnder(token);
            }
        } catch (const std::exception&) {
            // Not reached this time: the lease keeps what validity it has; its operation's own
            // steps tell whether the server answers.
        }
    }
}

void LeaseKeeper::RetryReleases() {
    std::vector<std::pair<std::string, std::string>> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = LeaseNow();
        for (auto it = m_turns.begin(); it != m_turns.end();) {
            Turn& turn = it->second;
            if (turn.left && now >= turn.lapse) turn.left.reset();  // lapsed by itself meanwhile
            if (turn.left && !turn.taken) left.emplace_back(it->first, *turn.left);
            if (!turn.left && !turn.taken && turn.waiters == 0)
                it = m_turns.erase(it);
            else
                ++it;
        }
    }
    for (const auto& [key, token] : left) {
        try {
            m_release(key, token);
        } catch (const std::exception&) {
            continue;  // again after kReleaseRetry
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_turns.find(key);
        if (found != m_turns.end() && found->second.left == token) {
            found->second.left.reset();
            if (!found->second.taken && found->second.waiters == 0) m_turns.erase(found);
        }
    }
}

}  // namespace zorv::vimo::impl
