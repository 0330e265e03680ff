// The process's side of the life-cycle leases (see qevVimoLeaseKeeper.h).
#include "provider/qevVimoLeaseKeeper.h"

#include <algorithm>
#include <exception>

#include "qevVimoLifeCycle.h"

namespace zorv::vimo::impl {

// Returns a copy, because SetToken may replace the token from another thread as soon as the lock
// is gone.
std::string LeaseKeeper::Lease::Token() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_token;
}

LeaseKeeper::Lease::State LeaseKeeper::Lease::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// Once the token has changed, the outcome of a renewal sent with the old one is ignored by
// Confirmed and LostUnder. A lease that is no longer held keeps its last token.
void LeaseKeeper::Lease::SetToken(std::string token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kHeld) m_token = std::move(token);
}

void LeaseKeeper::Lease::Confirmed(Clock::time_point sent, const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::kHeld || token != m_token) return;
    // Validity counts from the sending, not from the answer, so time spent on the way is never
    // added. A request sent at second 100 and answered at 103 is valid until 100 plus
    // kLeaseValidity. The max stops a late answer from shortening a newer confirmation.
    m_valid_until = std::max(m_valid_until, sent + kLeaseValidity);  // `sent` on LeaseNow's clock
}

LeaseKeeper::Clock::time_point LeaseKeeper::Lease::ValidUntil() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_valid_until;
}

void LeaseKeeper::Lease::Released() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A renewal that crosses with the release may find the lease gone and mark it lost, and the
    // release still counts then. A loss reported through Lost(), or an unknown state, is final.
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

// The renewer's form of Lost(). A refusal of an old token says nothing about the current one, and
// the flag lets Released() still override this loss.
void LeaseKeeper::Lease::LostUnder(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::kHeld || token != m_token) return;
    m_state = State::kLost;
    m_lost_by_renewal = true;
}

LeaseKeeper::LeaseKeeper(Renew renew, Release release) : m_renew(std::move(renew)), m_release(std::move(release)) {}

LeaseKeeper::~LeaseKeeper() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // The threads are moved out under the lock but joined without it, since each needs m_mutex
        // to see m_stop. The map entries stay, because a renewer coming back from RenewEach may
        // still look up its own.
        for (auto& [server, renewals] : m_servers) threads.push_back(std::move(renewals.renewer));
        for (auto& ended : m_ended) threads.push_back(std::move(ended));
        m_ended.clear();
        if (m_releaser.joinable()) threads.push_back(std::move(m_releaser));
    }
    m_wake.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

// Gives one caller at a time the turn for a key. True means the turn is taken and must be given
// back with EndTurn; false means the deadline passed first. A free turn is taken without a look at
// the deadline. On success, left holds the token of an earlier unfinished release, if that has not
// lapsed.
bool LeaseKeeper::BeginTurn(const std::string& key, Clock::time_point deadline, const std::function<void()>& busy,
                            std::optional<std::string>& left) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Turn& turn = m_turns[key];
    // While this count is above zero nobody erases the entry, so the reference stays valid when
    // the mutex is released below.
    ++turn.waiters;
    while (turn.taken) {
        if (Clock::now() >= deadline) {
            --turn.waiters;  // the turn is another's: its end forgets the entry
            return false;
        }
        if (busy) {
            // The callback runs without the mutex, so it cannot hold up other keys. If it throws,
            // this waiter is taken off the count, and the entry goes too when nothing else needs
            // it.
            lock.unlock();
            try {
                busy();
            } catch (...) {
                lock.lock();
                if (--turn.waiters == 0 && !turn.taken && !turn.left) m_turns.erase(key);
                throw;
            }
            lock.lock();
            // The turn may have ended while the mutex was free, and that notification is already
            // past. Waiting now would lose up to kTurnRecheck.
            if (!turn.taken) break;
        }
        // Woken when the turn ends; the bound only lets `busy` be told again.
        m_turn_ended.wait_until(lock, std::min(deadline, Clock::now() + kTurnRecheck));
    }
    --turn.waiters;
    turn.taken = true;
    left.reset();
    // The new holder takes over the token, and clearing it keeps RetryReleases from picking it up
    // later. The lapse is on LeaseNow's clock, unlike the deadline, which is on Clock.
    if (turn.left && LeaseNow() < turn.lapse) left = turn.left;
    turn.left.reset();
    return true;
}

// A value in left is the token of a release still to be done: the entry then stays and the
// releaser thread retries it. Without one, the entry is erased once nobody waits.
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
            StartReleasesLocked();
        } else if (turn.waiters == 0) {
            m_turns.erase(found);
        }
    }
    // Waiters for all keys share this condition variable, so waking just one could pick a waiter
    // for another key.
    m_turn_ended.notify_all();
    m_wake.notify_all();
}

void LeaseKeeper::Keep(const std::shared_ptr<Lease>& lease) {
    JoinEnded();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // There is one renewer thread per server. It erases the entry when it ends, so a joinable
        // handle here means that it is still running.
        Server& renewals = m_servers[lease->server];
        renewals.leases.push_back(lease);
        // The lease was just given its full validity: its first renewal is due a period later.
        if (!renewals.renewer.joinable())
            renewals.renewer = std::thread([this, server = lease->server] { RenewLoop(server); });
    }
    m_wake.notify_all();
}

void LeaseKeeper::Forget(const std::shared_ptr<Lease>& lease) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_servers.find(lease->server);
    if (found == m_servers.end()) return;
    auto& leases = found->second.leases;
    leases.erase(std::remove(leases.begin(), leases.end(), lease), leases.end());
    // Starts the idle period after which RenewLoop ends the thread, so a new lease within
    // kRenewerIdle reuses it.
    if (leases.empty()) found->second.idle_since = Clock::now();
}

void LeaseKeeper::JoinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended.swap(m_ended);
    }
    for (auto& thread : ended) thread.join();  // each has left its loop already
}

void LeaseKeeper::RenewLoop(const std::string& server) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        Server& renewals = m_servers.at(server);  // erased by this thread alone
        if (renewals.leases.empty()) {
            const auto end = renewals.idle_since + kRenewerIdle;
            if (Clock::now() >= end) {
                // A thread cannot join itself, so the handle is left for JoinEnded or the
                // destructor. It must be moved before the erase, as destroying a joinable
                // std::thread ends the process.
                m_ended.push_back(std::move(renewals.renewer));
                m_servers.erase(server);
                return;
            }
            m_wake.wait_until(lock, end);
            continue;
        }
        // Due: a lease whose last confirmation is kLeaseRenewal old (on LeaseNow's clock).
        const auto now = LeaseNow();
        auto next = now + kLeaseRenewal;
        std::vector<std::shared_ptr<Lease>> due;
        for (const auto& lease : renewals.leases) {
            if (!lease->Held()) continue;
            // This is the last confirmed sending plus kLeaseRenewal. With a validity of 30 s and a
            // renewal period of 10 s, for example, a lease sent at 100 is valid until 130 and due
            // at 110.
            const auto at = lease->ValidUntil() - (kLeaseValidity - kLeaseRenewal);
            if (at <= now)
                due.push_back(lease);
            else
                next = std::min(next, at);
        }
        if (!due.empty() && Clock::now() >= renewals.retry_after) {
            lock.unlock();
            const bool answered = RenewEach(server, due);
            lock.lock();
            // Leases that were not reached are still due, so without this pause the loop would try
            // them again at once.
            if (!answered) m_servers.at(server).retry_after = Clock::now() + kRenewalRetry;
            continue;
        }
        const auto wait = due.empty() ? std::chrono::duration_cast<Clock::duration>(next - now)
                                      : renewals.retry_after - Clock::now();
        // Woken early by a new lease and the destructor.
        m_wake.wait_for(lock, std::max(wait, Clock::duration::zero()));
    }
}

// Must be called without m_mutex, which it takes for each check of m_stop. Returns false if at
// least one renewal threw; a refusal counts as an answer.
bool LeaseKeeper::RenewEach(const std::string& server, const std::vector<std::shared_ptr<Lease>>& due) {
    bool answered = true;
    for (const auto& lease : due) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) break;  // the destructor waits for one renewal at most
        }
        // Token and time are read before the request, so that its outcome is judged by what was
        // actually sent.
        const std::string token = lease->Token();
        const auto sent = LeaseNow();
        try {
            if (m_renew(server, lease->key, token)) {
                lease->Confirmed(sent, token);
            } else {
                lease->LostUnder(token);
            }
        } catch (const std::exception&) {
            // Not reached this time: the lease keeps what validity it has, and its operation's
            // next step renews it itself when too little is left.
            answered = false;
        }
    }
    return answered;
}

// The caller holds m_mutex. The releaser runs until m_stop, so a joinable handle means there is
// one already.
void LeaseKeeper::StartReleasesLocked() {
    if (!m_releaser.joinable()) m_releaser = std::thread([this] { RunReleases(); });
}

void LeaseKeeper::RunReleases() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // A release left while RetryReleases ran without the lock may miss its wake-up, but the
        // wait is then only kReleaseRetry long and the next pass finds it.
        const bool leaves = std::any_of(m_turns.begin(), m_turns.end(), [](const auto& t) { return t.second.left; });
        if (leaves) {
            lock.unlock();
            RetryReleases();
            lock.lock();
        }
        // Woken early by a release left and the destructor.
        m_wake.wait_until(lock, Clock::now() + (leaves ? std::chrono::milliseconds(kReleaseRetry)
                                                       : std::chrono::milliseconds(std::chrono::hours(1))));
    }
}

// Collects the open releases under the lock, sends them without it, and then locks again to record
// each success. The first pass also drops lapsed tokens and entries that nobody uses.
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
        // The entry may have changed during the call, so only the token just released is cleared;
        // a newer one stays for the next pass.
        if (found != m_turns.end() && found->second.left == token) {
            found->second.left.reset();
            if (!found->second.taken && found->second.waiters == 0) m_turns.erase(found);
        }
    }
}

}  // namespace zorv::vimo::impl
