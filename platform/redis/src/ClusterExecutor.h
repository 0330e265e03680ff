#pragma once
// Routes commands over a Redis Cluster: the slot map (owner of each slot, from CLUSTER SLOTS),
// one connection pool per node, and the handling of MOVED, ASK, TRYAGAIN and CLUSTERDOWN.
//
// The slot map is loaded at the first command and reloaded after a MOVED redirection (from the
// node the redirection named, so the reloaded map already knows the new owner). ASK sends the
// one command with ASKING to the named node and leaves the map alone.
//
// A transaction (MULTI ... EXEC) is followed the same way, whole: when a queued command or EXEC
// itself is refused by a redirection or a busy cluster, EXEC answers an error and nothing ran, so
// MULTI, the commands and EXEC go together to the node named (ASKING before MULTI for ASK; the
// node keeps that flag until EXEC), or again after the back-off. Its commands never go one by one,
// so they all run on the node that holds the slot, where its publications keep their order.
//
// Commands without keys (PUBLISH, which the cluster delivers to the subscribers of every node)
// may run on any node: they go to the node that last took one, the seed at first. When that node
// cannot be reached, or sending to it failed before the first byte, the map is reloaded and the
// other nodes of the map are tried in turn. Once the command may have left, a failure is raised
// as it is: it may have run, and is never sent a second time.
//
// Each client call (a command, a transaction, a pipeline over its nodes with the commands it sends
// again) ends within the socket time-out: one deadline is set when it begins (call_deadline), and
// every wait of the call ends by it (the wait
// for a pooled connection, connecting, each attempt's send and reply, reloading the slot map, the
// pauses between attempts). When it runs out while redirections are followed, `Error` is raised
// (see on_owner); during an attempt, what the connection raises for it (`TimeoutError`).
// Threading: all members may be called from any number of threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionPool.h"
#include "Deadline.h"
#include "Executor.h"

namespace zorv::redis::detail {

class ClusterExecutor : public Executor {
public:
    // Redirections after the first are followed after a pause (kFirstRedirectionPause, doubling up
    // to kLongestRedirectionPause) while the call's deadline leaves time after the pause; without
    // a time-out, kMaxRedirections of them.
    static constexpr int kMaxRedirections = 16;
    static constexpr std::chrono::milliseconds kFirstRedirectionPause{1};
    static constexpr std::chrono::milliseconds kLongestRedirectionPause{100};
    // Of TRYAGAIN / CLUSTERDOWN: again after 10 ms, doubling up to 100 ms, while the call's deadline
    // leaves time after the back-off, so that keys of one slot split by a migration wait for its
    // end as long as the call may take; without a time-out, kMaxRetries of them (310 ms).
    static constexpr int kMaxRetries = 5;
    static constexpr std::chrono::milliseconds kFirstRetryDelay{10};
    static constexpr std::chrono::milliseconds kLongestRetryDelay{100};

    ClusterExecutor(const ConnectionOptions& seed, const ConnectionPoolOptions& pool_options);

    ReplyPtr execute(const Args& args, KeyPositions keys, const Deadline& deadline) override;
    ReplyPtr execute(const Args& args, KeyPositions keys, BulkTarget& bulk, const Deadline& deadline) override;
    std::vector<ReplyPtr> execute_pipeline(const std::vector<Args>& commands, const std::vector<int>& slots,
                                           BulkTarget* targets, const Deadline& deadline) override;
    std::vector<ReplyPtr> execute_pipeline(const std::vector<Args>& commands, const std::vector<int>& slots,
                                           std::size_t first, std::size_t window, const Placement& place,
                                           const Deadline& deadline) override;
    [[gnu::hot]] std::vector<Reply> execute_transaction(const Commands& commands, int slot,
                                                        const Deadline& deadline) override;
    Deadline call_deadline() const override { return Deadline::after(m_seed.socket_timeout); }
    bool routes_by_slot() const override { return true; }
    const ConnectionOptions& options() const override { return m_seed; }
    ConnectionOptions node_options(std::string_view hash_tag) override;
    std::string address_of_slot(int slot) override;
    // The seed, then every other node of the slot map (loaded first when it never was).
    std::vector<ConnectionOptions> subscriber_nodes() override;

private:
    using PoolPtr = std::shared_ptr<ConnectionPool>;

    // The one slot of the command's keys, -1 without keys; raises `Error` for several slots.
    static int slot_of(const Args& args, KeyPositions keys);
    // The pool of the slot's owner (the seed's while the owner is unknown); loads the map first.
    PoolPtr pool_for_slot(int slot, const Deadline& deadline = {});
    PoolPtr pool_for(const std::string& host, int port);
    std::uint64_t generation();
    // Loads the slot map when it never was; when no node answers, the seed alone stays known.
    void load_map_once(const Deadline& deadline = {});
    // Reloads the map unless another thread did since `seen_generation`; asks `preferred`
    // first, then the seed, then every other known node, while `deadline` lasts. Raises the last
    // failure when none answers.
    void refresh(const PoolPtr& preferred, std::uint64_t seen_generation, const Deadline& deadline = {});
    void learn_moved(int slot, const PoolPtr& owner, std::uint64_t seen_generation, const Deadline& deadline);
    // use(connection) for a command without keys, on a live node (see above), by `deadline`.
    template <class Use>
    auto on_live_node(Use&& use, const Deadline& deadline) -> decltype(use(std::declval<Connection&>()));
    PoolPtr keyless_node();
    // The first owner in the slot map that is not among `tried`; nullptr when none is left.
    PoolPtr untried_owner(const std::vector<PoolPtr>& tried);
    // Runs attempt(pool, asking) on the owner of `slot` and follows what refuses it, as told by
    // error_of(result): the error text of the result, empty for none. MOVED: again on the node
    // named, which the slot map learns; ASK: again on the node named, with ASKING; a redirection
    // after the first one after a pause (see kFirstRedirectionPause), since a slot between owners
    // redirects back and forth until its move ends. TRYAGAIN and CLUSTERDOWN: again on the owner
    // after a back-off (see kFirstRetryDelay) while the deadline allows. All of it by
    // `deadline` (the attempts' waits too). Returns the first result that is not refused, or the
    // last refused one once the retries or the time are spent; raises `Error` once the
    // redirections or the time are spent. A refused attempt ran nothing, so none runs twice; it
    // sleeps holding neither a connection nor a lock.
    template <class Attempt, class ErrorOf>
    auto on_owner(int slot, const Deadline& deadline, Attempt&& attempt, ErrorOf&& error_of)
        -> decltype(attempt(std::declval<ConnectionPool&>(), false));
    // Both execute variants: `bulk` may be null.
    ReplyPtr execute(const Args& args, KeyPositions keys, BulkTarget* bulk, const Deadline& deadline);
    static ReplyPtr run(ConnectionPool& pool, const Args& args, bool asking, BulkTarget* bulk,
                        const Deadline& deadline);


    const ConnectionOptions m_seed;
    const ConnectionPoolOptions m_pool_options;
    // One reload at a time: m_reloading, guarded by m_refresh_mutex (taken before m_mutex), with
    // m_reload_done to wait on. (A mutex with a timed lock is avoided: the thread checker does not
    // see its locking.)
    std::mutex m_refresh_mutex;
    std::condition_variable m_reload_done;
    bool m_reloading = false;
    std::mutex m_mutex;          // guards the members below
    std::vector<PoolPtr> m_slots;
    std::map<std::string, PoolPtr> m_pools;  // by "host:port"
    std::uint64_t m_generation = 0;          // reloads done; 0: the map was never loaded
    PoolPtr m_keyless;                       // where commands without keys go
};

}  // namespace zorv::redis::detail
