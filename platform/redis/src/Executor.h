#pragma once
// Where commands go: one server, or the node of a cluster that serves the command's keys. The
// commands themselves (arguments and reply conversion) are written once, in CommandClient.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Deadline.h"
#include "Protocol.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis::detail {

// Positions of a command's keys in its arguments: `count` keys from `first`, every `step`-th.
struct KeyPositions {
    std::size_t first = 1;
    std::size_t count = 1;
    std::size_t step = 1;
};
// A command without keys: on a cluster it may run on any node.
constexpr KeyPositions kNoKeys{1, 0, 1};

class Executor {
public:
    virtual ~Executor() = default;

    // Each call takes the deadline of the client call it serves (see call_deadline); every wait of
    // it ends by then.
    //
    // Runs one command and returns its reply; error replies are raised as `ReplyError`. A
    // cluster sends a command without keys to any live node. Every execute and execute_pipeline
    // sends its commands again only when they are safe to send twice (see "Resend.h").
    // Thread-safe.
    virtual ReplyPtr execute(const Args& args, KeyPositions keys, const Deadline& deadline) = 0;
    // The same, except that a bulk-string reply that fits goes straight into `bulk` (see
    // Connection::read_reply(BulkTarget&)) and nullptr is returned. Thread-safe.
    virtual ReplyPtr execute(const Args& args, KeyPositions keys, BulkTarget& bulk, const Deadline& deadline) = 0;
    // Sends several commands together and returns their replies in order, error replies included
    // (not raised), so one failed command never hides the others' outcome. `slots` gives each
    // command's key slot (-1: no key; such a command goes with the command before it, and a batch
    // without any key goes to any live node of a cluster, as `execute` sends one). One server:
    // one connection, one round trip. Cluster: one connection and round trip per node, the nodes in
    // the order their first command appears; redirections are not followed. With `targets` (one per
    // command) each reply is read as execute(args, keys, targets[i]) reads it: a bulk string that
    // fits goes there and its reply is nullptr. Thread-safe.
    virtual std::vector<ReplyPtr> execute_pipeline(const std::vector<Args>& commands, const std::vector<int>& slots,
                                                   BulkTarget* targets, const Deadline& deadline) = 0;
    // The same with the targets of the commands after the first `first` chosen by `place` from
    // the replies of those (see Connection::pipeline with a placement). One server: one exchange
    // on one connection, the `window` commands after the first sent with them; `place` runs while
    // that connection is held, once per attempt (the pool may run an exchange of commands safe to
    // send twice again on a new connection, see "Resend.h"). Cluster: the first commands on every node, then the others, since `place` needs
    // all their replies; it runs once, between the two, holding no connection. Thread-safe.
    virtual std::vector<ReplyPtr> execute_pipeline(const std::vector<Args>& commands, const std::vector<int>& slots,
                                                   std::size_t first, std::size_t window, const Placement& place,
                                                   const Deadline& deadline) = 0;
    // Sends MULTI, the commands and EXEC together on one connection (see
    // Connection::transaction): to the node of `slot` on a cluster, or any live node when `slot`
    // is -1. A cluster sends a transaction that a redirection or a busy cluster refused (it ran
    // nothing) whole to the node named, or again after a back-off, as `execute` sends a command;
    // its commands never go one by one. One server returns a refusal in the replies. Each attempt
    // goes once on a connection checked just before, never again after it may have left (see
    // "Resend.h"). Thread-safe.
    virtual std::vector<Reply> execute_transaction(const Commands& commands, int slot, const Deadline& deadline) = 0;
    // The deadline of a client call beginning now, for all the calls above it makes (a pipeline
    // and the refused commands it sends again, a script's EVALSHA and EVAL). A cluster's ends
    // after the socket time-out; one server sets none (each wait has the socket time-out).
    virtual Deadline call_deadline() const { return {}; }
    // Whether commands go by the key slot (a cluster). One server takes every slot, so its callers
    // need not work one out: they pass -1.
    virtual bool routes_by_slot() const { return false; }
    // Options of the configured node.
    virtual const ConnectionOptions& options() const = 0;
    // The nodes a subscriber may connect to, in the order to try: one server its own; a cluster
    // the configured node, then every other node it knows from the slot map (so a subscriber can
    // leave a node that went down). Thread-safe.
    virtual std::vector<ConnectionOptions> subscriber_nodes() { return {options()}; }
    // Options of the node that serves the slot of `hash_tag` (one server: its own options).
    virtual ConnectionOptions node_options(std::string_view hash_tag) = 0;
    // The address of the server that a command of `slot` goes to now, as far as known without
    // asking one: one server its own; a cluster the slot's owner in the slot map, the seed while
    // the map was never loaded or names no owner. Thread-safe.
    virtual std::string address_of_slot(int slot) { return options().address(); }
};

}  // namespace zorv::redis::detail
