/*
 * Routes each command, transaction or pipeline to the pool of the node that owns its slot. A call
 * with a slot looks the owner up in m_slots and runs in on_owner, which follows refusals; a call
 * without one runs in on_live_node. Pipelines are split by node instead, and refused commands come
 * back as error replies for the caller to send again. Both paths rely on refresh, which replaces
 * m_slots whole and raises m_generation, the number callers compare to tell whether someone else
 * already reloaded. m_mutex guards this state and is released before a node is asked; reloads take
 * turns through m_reloading.
 */
#include "ClusterExecutor.h"

#include <algorithm>
#include <thread>

#include "KeySlot.h"
#include "redis/Errors.h"

namespace zorv::redis::detail {

// m_slots starts as kSlotCount null pools, so a slot can be indexed before the first reload; null
// means the owner is unknown.
ClusterExecutor::ClusterExecutor(const ConnectionOptions& seed, const ConnectionPoolOptions& pool_options)
    : m_seed(seed), m_pool_options(pool_options), m_slots(kSlotCount) {
    m_keyless = pool_for(seed.host, seed.port);  // also validates the pool options at construction
}

// Hashes the arguments at first, first + step and so on, stopping at the end of args. For MSET a 1
// b 2 with positions {1, 2, 2} it reads indexes 1 and 3, and both keys must give the same slot.
int ClusterExecutor::slot_of(const Args& args, KeyPositions keys) {
    int slot = -1;
    for (std::size_t k = 0, i = keys.first; k < keys.count && i < args.size(); ++k, i += keys.step) {
        int key_slot_value = key_slot(args[i]);
        if (slot >= 0 && key_slot_value != slot)
            throw Error("Keys of one " + std::string(args[0]) + " hash to different cluster slots (" +
                        std::to_string(slot) + " and " + std::to_string(key_slot_value) + ")");
        slot = key_slot_value;
    }
    return slot;
}

// Only an IoError raised before anything was sent moves on to another node; other errors leave at
// once. The loop ends because each failed pool joins tried and untried_owner skips those.
template <class Use>
auto ClusterExecutor::on_live_node(Use&& use, const Deadline& deadline)
    -> decltype(use(std::declval<Connection&>())) {
    load_map_once(deadline);  // so that the other nodes are known should this one go down
    PoolPtr node = keyless_node();
    std::vector<PoolPtr> tried;
    for (;;) {
        try {
            auto result = node->run(Resend::Never, use, deadline);
            // Later calls without keys start at the node that just worked, not at one known to be
            // down.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keyless = node;
            return result;
        } catch (const IoError& e) {
            if (e.maybe_sent()) throw;
            tried.push_back(node);
            if (tried.size() == 1) {
                // The map may have changed with the node's loss: reload it, asking a node other
                // than the one that just failed first.
                try {
                    // Passing the current generation forces a reload unless another thread
                    // completes one first. With no untried owner the first argument is null and
                    // refresh begins with the seed.
                    refresh(untried_owner(tried), generation(), deadline);
                } catch (const Error&) {
                    // No node answers: the nodes of the map as it was are tried all the same.
                }
            }
            node = untried_owner(tried);
            // The handler inside has ended, so this rethrows the IoError of the latest attempt,
            // not the reload's error.
            if (!node || deadline.passed()) throw;
        }
    }
}

ClusterExecutor::PoolPtr ClusterExecutor::keyless_node() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keyless;
}

ClusterExecutor::PoolPtr ClusterExecutor::untried_owner(const std::vector<PoolPtr>& tried) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comparing pointers is enough to recognise a node, since pool_for keeps one pool per address.
    // Null slots are skipped.
    for (const PoolPtr& owner : m_slots)
        if (owner && std::find(tried.begin(), tried.end(), owner) == tried.end()) return owner;
    return nullptr;
}

ReplyPtr ClusterExecutor::execute(const Args& args, KeyPositions keys, const Deadline& deadline) {
    return execute(args, keys, nullptr, deadline);
}

ReplyPtr ClusterExecutor::execute(const Args& args, KeyPositions keys, BulkTarget& bulk, const Deadline& deadline) {
    return execute(args, keys, &bulk, deadline);
}

template <class Attempt, class ErrorOf>
auto ClusterExecutor::on_owner(int slot, const Deadline& deadline, Attempt&& attempt, ErrorOf&& error_of)
    -> decltype(attempt(std::declval<ConnectionPool&>(), false)) {
    PoolPtr pool = pool_for_slot(slot, deadline);
    // Read once and kept for the whole call: after one reload, a further MOVED finds a newer
    // generation and only corrects its own slot.
    const std::uint64_t seen = generation();
    bool asking = false;
    int redirections = 0;
    auto pause = kFirstRedirectionPause;
    int retries = 0;
    auto delay = kFirstRetryDelay;
    auto spent = [&](std::string_view last) {
        return Error("Too many cluster redirections; the last was: " + std::string(last) +
                     (deadline.limited() ? " (the time-out of " + std::to_string(deadline.budget().count()) +
                                               " ms ran out)"
                                         : ""));
    };
    for (;;) {
        auto result = attempt(*pool, asking);
        // The text may point into result, so result has to stay alive until this round is over.
        const std::string_view text = error_of(result);
        if (auto redirection = parse_redirection(text)) {
            // The first is followed at once: a slot map out of date, or a key moved already.
            if (++redirections > 1) {
                // With a time-out only the time left counts, not the number. Without one,
                // redirections 2 to 16 pause 1, 2, 4 and so on up to 64 ms, then 100 ms eight
                // times (927 ms in all), and the 17th raises.
                if (deadline.limited() ? !deadline.allows(pause) : redirections > kMaxRedirections) throw spent(text);
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, kLongestRedirectionPause);
            }
            // An empty host in a redirection stands for the host of the node that answered, with
            // the new port.
            PoolPtr target =
                pool_for(redirection->host.empty() ? pool->options().host : redirection->host, redirection->port);
            // Set afresh by each redirection, so ASKING goes only with the attempt that directly
            // follows an ASK.
            asking = redirection->kind == Redirection::Kind::Ask;
            if (!asking) learn_moved(redirection->slot, target, seen, deadline);
            if (deadline.passed()) throw spent(text);  // the reload took what was left
            pool = target;
            continue;
        }
        // Once no retry is left this falls through and returns the refusal as a result, which the
        // caller then raises.
        if (is_transient_cluster_error(text) && (deadline.limited() ? deadline.allows(delay) : retries < kMaxRetries)) {
            ++retries;
            std::this_thread::sleep_for(delay);
            delay = std::min(delay * 2, kLongestRetryDelay);
            // Starts over at the slot's owner, even if an ASK had led elsewhere; the owner
            // redirects again if it still has to. Looking it up anew also picks up a map reloaded
            // meanwhile.
            asking = false;
            pool = pool_for_slot(slot, deadline);
            continue;
        }
        return result;
    }
}

ReplyPtr ClusterExecutor::execute(const Args& args, KeyPositions keys, BulkTarget* bulk, const Deadline& deadline) {
    const int slot = slot_of(args, keys);
    if (slot < 0) {
        ReplyPtr reply = on_live_node([&](Connection& connection) { return connection.command(args); }, deadline);
        throw_if_error(*reply);
        return reply;
    }
    ReplyPtr reply = on_owner(
        slot, deadline, [&](ConnectionPool& pool, bool asking) { return run(pool, args, asking, bulk, deadline); },
        [](const ReplyPtr& reply) {
            return reply && reply->type == REDIS_REPLY_ERROR ? std::string_view(reply->str, reply->len)
                                                             : std::string_view();
        });
    // A null reply means the value was received straight into bulk, so there is no error to check.
    if (reply) throw_if_error(*reply);
    return reply;
}

// Nodes are served one after another, so an exception from a later node reaches the caller after
// earlier nodes have already run their commands.
std::vector<ReplyPtr> ClusterExecutor::execute_pipeline(const std::vector<Args>& commands,
                                                         const std::vector<int>& slots, BulkTarget* targets,
                                                         const Deadline& deadline) {
    if (commands.empty()) return {};
    // Also true for an empty slots list, which therefore counts as commands without keys.
    if (std::all_of(slots.begin(), slots.end(), [](int slot) { return slot < 0; }))
        return on_live_node([&](Connection& connection) { return connection.pipeline(commands, targets); },
                            deadline);
    // Group the commands by the node of their slot, keeping each node's commands in order.
    std::vector<PoolPtr> nodes;
    std::vector<std::vector<std::size_t>> members;
    PoolPtr previous;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const int slot = i < slots.size() ? slots[i] : -1;
        // A command without a key joins the node of the command before it. With slots {-1, 5, -1}
        // the first goes to the keyless node, the second to the owner of slot 5, and the third
        // follows it there.
        PoolPtr pool = slot >= 0 ? pool_for_slot(slot, deadline) : previous ? previous : keyless_node();
        auto found = std::find(nodes.begin(), nodes.end(), pool);
        if (found == nodes.end()) {
            nodes.push_back(pool);
            members.emplace_back();
            found = nodes.end() - 1;
        }
        members[static_cast<std::size_t>(found - nodes.begin())].push_back(i);
        previous = pool;
    }
    std::vector<ReplyPtr> replies(commands.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        std::vector<Args> batch;
        std::vector<BulkTarget> batch_targets;
        batch.reserve(members[n].size());
        for (std::size_t i : members[n]) {
            batch.push_back(commands[i]);
            if (targets) batch_targets.push_back(targets[i]);
        }
        // Whether a batch may be sent again is decided from this node's commands alone.
        std::vector<ReplyPtr> answered = nodes[n]->run(
            resend_of(batch),
            [&](Connection& connection) {
                return connection.pipeline(batch, targets ? batch_targets.data() : nullptr);
            },
            deadline);
        // Puts answers back in the caller's order: if members is {{0, 2}, {1}}, the second answer
        // of the first node becomes replies[2]. The lengths are copied back because the batch was
        // read through copies of the targets.
        for (std::size_t k = 0; k < answered.size(); ++k) {
            replies[members[n][k]] = std::move(answered[k]);
            if (targets) targets[members[n][k]].length = batch_targets[k].length;
        }
    }
    return replies;
}

std::vector<ReplyPtr> ClusterExecutor::execute_pipeline(const std::vector<Args>& commands,
                                                         const std::vector<int>& slots, std::size_t first,
                                                         std::size_t, const Placement& place,
                                                         const Deadline& deadline) {
    // The nodes answer one after another: the first commands of every node are read before any
    // target is chosen, then the others go.
    auto slots_of = [&](std::size_t from, std::size_t to) {
        // Both ends are clamped to the size of slots, so a short list yields a short range and the
        // commands beyond it count as keyless.
        return std::vector<int>(slots.begin() + static_cast<std::ptrdiff_t>(std::min(from, slots.size())),
                                slots.begin() + static_cast<std::ptrdiff_t>(std::min(to, slots.size())));
    };
    // Needs first to be at most commands.size().
    const auto split = commands.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<ReplyPtr> replies =
        execute_pipeline(std::vector<Args>(commands.begin(), split), slots_of(0, first), nullptr, deadline);
    BulkTarget* targets = place(replies);
    // The result has one entry per command even when place returns null; the entries of commands
    // that were not sent stay null.
    replies.resize(commands.size());
    if (!targets) return replies;
    std::vector<ReplyPtr> rest =
        execute_pipeline(std::vector<Args>(split, commands.end()), slots_of(first, commands.size()), targets,
                         deadline);
    std::move(rest.begin(), rest.end(), replies.begin() + static_cast<std::ptrdiff_t>(first));
    return replies;
}

// Returns the raw replies, MULTI's first and EXEC's last, and leaves judging them to the caller.
std::vector<Reply> ClusterExecutor::execute_transaction(const Commands& commands, int slot,
                                                        const Deadline& deadline) {
    if (slot < 0)
        return on_live_node([&](Connection& connection) { return connection.transaction(commands); }, deadline);
    return on_owner(
        slot, deadline,
        [&](ConnectionPool& pool, bool asking) {
            return pool.run(
                Resend::Never, [&](Connection& connection) { return connection.transaction(commands, asking); },
                deadline);
        },
        [](const std::vector<Reply>& replies) {
            // Only a transaction that ran nothing (EXEC answered an error) may go again: the
            // refusal of a queued command (which aborted it), else EXEC's own.
            const Reply& exec = replies.back();
            if (exec.type != Reply::Type::Error) return std::string_view();
            // Skips MULTI's reply and EXEC's. For OK, QUEUED, MOVED, EXECABORT it returns the
            // MOVED text, which on_owner can follow, where EXECABORT names no node.
            for (std::size_t i = 1; i + 1 < replies.size(); ++i)
                if (replies[i].type == Reply::Type::Error && is_cluster_refusal(replies[i].text))
                    return std::string_view(replies[i].text);
            return std::string_view(exec.text);
        });
}

// May load the map under a deadline of its own, and raises if no node answers that first load.
ConnectionOptions ClusterExecutor::node_options(std::string_view hash_tag) {
    return pool_for_slot(key_slot(hash_tag), call_deadline())->options();
}

// Does not load the map: until the owner is known the seed's address is returned. The slot must
// lie within 0 to kSlotCount - 1, as the index is not checked.
std::string ClusterExecutor::address_of_slot(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const PoolPtr& owner = m_slots[slot];
    return owner ? owner->options().address() : m_seed.address();
}

void ClusterExecutor::load_map_once(const Deadline& deadline) {
    // A failed load leaves the generation at 0, so the next call tries again.
    if (generation() != 0) return;
    try {
        refresh(nullptr, 0, deadline);
    } catch (const Error&) {
        // No node answers yet: the seed alone is known.
    }
}

std::vector<ConnectionOptions> ClusterExecutor::subscriber_nodes() {
    load_map_once(call_deadline());
    std::vector<ConnectionOptions> nodes{m_seed};
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are not removed from m_pools, so nodes from earlier maps and redirections are listed
    // too.
    for (const auto& [address, pool] : m_pools) {
        const ConnectionOptions& node = pool->options();
        if (node.host != m_seed.host || node.port != m_seed.port) nodes.push_back(node);
    }
    return nodes;
}

std::uint64_t ClusterExecutor::generation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

ClusterExecutor::PoolPtr ClusterExecutor::pool_for_slot(int slot, const Deadline& deadline) {
    // Unlike load_map_once, this lets the error out when no node answers. If several threads
    // arrive together, one loads and the rest find the generation changed.
    if (generation() == 0) refresh(nullptr, 0, deadline);
    PoolPtr owner;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        owner = m_slots[slot];
    }
    // A slot no node serves: the seed answers with the redirection or CLUSTERDOWN that applies.
    return owner ? owner : pool_for(m_seed.host, m_seed.port);
}

// Settings other than host and port come from the seed. Takes m_mutex, so it must not be called
// with that lock held. Other code compares pools by pointer and relies on one pool per address.
ClusterExecutor::PoolPtr ClusterExecutor::pool_for(const std::string& host, int port) {
    ConnectionOptions options = m_seed;
    options.host = host;
    options.port = port;
    std::lock_guard<std::mutex> lock(m_mutex);
    PoolPtr& pool = m_pools[options.address()];
    if (!pool) pool = std::make_shared<ConnectionPool>(options, m_pool_options);
    return pool;
}

void ClusterExecutor::refresh(const PoolPtr& preferred, std::uint64_t seen_generation, const Deadline& deadline) {
    // Another call's reload ends by that call's deadline, which may come after this one's.
    {
        // The lock covers only the flag, not the network calls that follow, so waiting callers can
        // still give up at their own deadline.
        std::unique_lock<std::mutex> lock(m_refresh_mutex);
        const auto idle = [this] { return !m_reloading; };
        if (!deadline.limited())
            m_reload_done.wait(lock, idle);
        else if (!m_reload_done.wait_until(lock, deadline.at(), idle))
            throw Error("Redis cluster: the slot map was still being reloaded by another call when the time-out of " +
                        std::to_string(deadline.budget().count()) + " ms ran out");
        m_reloading = true;
    }
    // Clears the flag on every way out, early return and exception included; otherwise later
    // reloads would wait for one that never ends.
    struct ReloadEnd {
        ClusterExecutor& executor;
        ~ReloadEnd() {
            {
                std::lock_guard<std::mutex> lock(executor.m_refresh_mutex);
                executor.m_reloading = false;
            }
            executor.m_reload_done.notify_all();
        }
    } reload_end{*this};
    const PoolPtr seed = pool_for(m_seed.host, m_seed.port);
    std::vector<PoolPtr> candidates;
    if (preferred && preferred != seed) candidates.push_back(preferred);
    // The seed is always a candidate, so the loop runs at least once and failure is set whenever
    // the rethrow at the end is reached.
    candidates.push_back(seed);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked after the wait: if two threads both saw generation 3 and the first reloads to 4,
        // the second returns here without asking a node.
        if (m_generation != seen_generation) return;
        for (const auto& [address, pool] : m_pools)
            if (pool != seed && pool != preferred) candidates.push_back(pool);
    }
    std::exception_ptr failure;
    for (const PoolPtr& node : candidates) {
        try {
            ReplyPtr reply = node->run(
                Resend::Safe, [](Connection& connection) { return connection.command({"CLUSTER", "SLOTS"}); },
                deadline);
            std::vector<SlotRange> ranges = parse_cluster_slots(*reply);
            // Counted as a failure, so that an empty answer cannot replace a usable map and the
            // next candidate is asked.
            if (ranges.empty()) throw Error("CLUSTER SLOTS of " + node->options().address() + " names no slot");
            // The new map is built aside, so other threads keep using the old one until the swap.
            // Slots that no range names stay null.
            std::vector<PoolPtr> slots(kSlotCount);
            for (const SlotRange& range : ranges) {
                PoolPtr owner = pool_for(range.host.empty() ? node->options().host : range.host, range.port);
                // Both ends of a range are included: 0 to 99 fills 100 slots.
                for (int slot = range.first; slot <= range.last; ++slot) slots[slot] = owner;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // The old map is freed after the lock is released, because slots was declared before
            // it.
            m_slots.swap(slots);
            ++m_generation;
            return;
        } catch (const Error&) {
            failure = std::current_exception();
            if (deadline.passed()) break;
        }
    }
    std::rethrow_exception(failure);
}

void ClusterExecutor::learn_moved(int slot, const PoolPtr& owner, std::uint64_t seen_generation,
                                  const Deadline& deadline) {
    try {
        refresh(owner, seen_generation, deadline);
    } catch (const Error&) {
        // The redirection alone is enough to go on; the next MOVED tries the reload again.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Written even when the reload failed, was skipped or came from a node that does not know of
    // the move yet, so the next lookup goes to the node named.
    m_slots[slot] = owner;
}

ReplyPtr ClusterExecutor::run(ConnectionPool& pool, const Args& args, bool asking, BulkTarget* bulk,
                              const Deadline& deadline) {
    return pool.run(resend_of(args), [&](Connection& connection) {
        // ASKING and the command share one connection and one flush, since the flag applies to the
        // next command on that connection.
        if (asking) connection.append({"ASKING"});
        connection.append(args);
        connection.flush();
        ReplyPtr asking_reply = asking ? connection.read_reply() : nullptr;
        ReplyPtr reply = bulk ? connection.read_reply(*bulk) : connection.read_reply();
        // Checked only after the command's own reply has been read, so that a failure here does
        // not leave that reply unread on a pooled connection.
        if (asking_reply) expect_status(*asking_reply, "OK");
        return reply;
    }, deadline);
}

}  // namespace zorv::redis::detail
