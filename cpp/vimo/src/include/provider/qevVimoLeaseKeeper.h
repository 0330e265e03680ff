#pragma once
// What one process does for the life-cycle leases of one provider (see qevVimoLifeCycle.h), apart
// from the server steps themselves:
//   - the queue of turns: one thread of the process at a time holds a data point's lease; the
//     others wait here, woken when the turn ends, and never ask the server meanwhile;
//   - the renewal: every lease in use is renewed to the full kLeaseValidity once its last
//     confirmation is kLeaseRenewal old, so it lapses only when its process died, stopped or lost
//     the server. Each server's leases are renewed by a thread of their own, started with the
//     first lease kept there and ended once the server has had none for kRenewerIdle: a server
//     that does not answer delays its own leases only;
//   - the releases that could not be sent: tried again every kReleaseRetry until one went or the
//     lease lapsed by itself, and offered to the next thread of the process that takes a turn of
//     the same data point, which takes the lease over on the server instead of waiting for it.
// The keeper knows nothing of Redis: the provider hands it the two server steps.
//
// Threading: every member may be called from any thread. The renewal threads and one thread for
// the releases left are the keeper's own; the destructor stops and joins them (each ends after at
// most one server step of its own). A lease's state is shared between its operation's thread and
// the renewal thread of its server, under the lease's mutex.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::vimo::impl {

class LeaseKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // How long one renewal may take at most (connecting and the reply): well under kLeaseRenewal,
    // so that a renewal that gets no answer still leaves time for the next one.
    static constexpr std::chrono::milliseconds kRenewalLimit{1000};
    // A renewal that got no answer is tried again this much later.
    static constexpr std::chrono::milliseconds kRenewalRetry{250};
    // A server's renewal thread ends once it has had no lease for this long.
    static constexpr std::chrono::seconds kRenewerIdle{5};

    // A lease of one operation: its hold key, the server that holds the key, its token and until
    // when the server keeps it at least (from the send time of the last step that set its
    // validity). Times of validity are on LeaseNow's clock.
    class Lease {
    public:
        enum class State {
            kHeld,
            kReleased,  // released on the server by the step that ended its job
            kLost,      // found not to hold the key any more (it lapsed and another may have it)
            kUnknown,   // a step found the server not answering; whether it ran is unknown
        };

        Lease(std::string key, std::string server) : key(std::move(key)), server(std::move(server)) {}
        const std::string key;
        const std::string server;  // "host:port" of the server (the cluster node) that holds the key

        std::string Token() const;
        State Current() const;
        bool Held() const { return Current() == State::kHeld; }

        // Moved to a new token (after a lost answer, so that the step that lost it can never run
        // later). Only while held.
        void SetToken(std::string token);
        // The server set the full validity under `token` in a step sent at `sent` (LeaseNow's
        // clock). Ignored unless held and `token` is still the lease's.
        void Confirmed(Clock::time_point sent, const std::string& token);
        Clock::time_point ValidUntil() const;

        // From kHeld only; the other states are final (a later call is ignored), except that a
        // lease the renewal found lost may still be released: the renewal then ran after the
        // release, since the step that released it found the token on the server.
        void Released();
        void Lost();
        void Unknown();

    private:
        friend class LeaseKeeper;
        // A renewal under `token` found the key not holding it: lost, unless the token moved since.
        void LostUnder(const std::string& token);

        mutable std::mutex m_mutex;
        State m_state = State::kHeld;
        bool m_lost_by_renewal = false;
        std::string m_token;
        Clock::time_point m_valid_until{};
    };

    // Sets `key`'s validity on `server` to kLeaseValidity while it holds `token`: true; false when
    // it holds something else or nothing. Ends within kRenewalLimit, raising when the server did
    // not answer.
    using Renew = std::function<bool(const std::string& server, const std::string& key, const std::string& token)>;
    // Deletes `key` while it holds `token`. Raises when the server cannot be reached.
    using Release = std::function<void(const std::string& key, const std::string& token)>;

    LeaseKeeper(Renew renew, Release release);
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    // A turn is named by the hold key (see LeaseTurnsApart for the exception tests make).
    // Waits until no other thread of this process has the turn of `key`, calling `busy` (which may
    // raise) whenever it finds the turn taken, before each wait of at most kTurnRecheck. False when
    // `deadline` passed first. On true the caller has the turn, and `left` holds the token of a
    // lease of this process whose release did not go, if any: the caller takes it over.
    bool BeginTurn(const std::string& key, Clock::time_point deadline, const std::function<void()>& busy,
                   std::optional<std::string>& left);
    // Ends the turn. `left`: the token of the lease when its release did not go; it is released by
    // the keeper's thread, or taken over by the next turn, whichever comes first, until `lapse`.
    void EndTurn(const std::string& key, std::optional<std::string> left, Clock::time_point lapse);

    // Renews `lease` on its server until Forget (a renewal that finds the key not holding the
    // lease's token marks it lost).
    void Keep(const std::shared_ptr<Lease>& lease);
    void Forget(const std::shared_ptr<Lease>& lease);

private:
    struct Turn {
        bool taken = false;
        int waiters = 0;
        std::optional<std::string> left;  // a token whose release did not go
        Clock::time_point lapse{};        // when it lapses on the server by itself
    };
    // The leases kept on one server and the thread that renews them.
    struct Server {
        std::vector<std::shared_ptr<Lease>> leases;
        std::thread renewer;
        Clock::time_point idle_since{};   // when the last lease went
        Clock::time_point retry_after{};  // no renewal before this (a renewal got no answer)
    };
    void RenewLoop(const std::string& server);
    // Renews each of `due`; false when one got no answer.
    bool RenewEach(const std::string& server, const std::vector<std::shared_ptr<Lease>>& due);
    void RunReleases();
    void StartReleasesLocked();
    void RetryReleases();
    // Joins the renewal threads that ended.
    void JoinEnded();

    const Renew m_renew;
    const Release m_release;
    std::mutex m_mutex;
    std::condition_variable m_turn_ended;
    std::condition_variable m_wake;  // the keeper's threads: work or stop
    std::map<std::string, Turn> m_turns;
    std::map<std::string, Server> m_servers;  // by "host:port"; an entry lives as long as its thread
    std::vector<std::thread> m_ended;         // renewal threads that ended, to be joined
    bool m_stop = false;
    std::thread m_releaser;
};

}  // namespace zorv::vimo::impl
