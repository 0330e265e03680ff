#pragma once
// Client of a Redis Cluster. `options` names one node (the seed); the other nodes and the owner of
// each of the 16384 slots are learnt from CLUSTER SLOTS (at the first command, and again after a
// MOVED redirection), using the addresses the cluster announces. Every node gets its own pool of
// `pool_options` with the connection options of the seed. Commands go to the master that serves
// their key's slot ({tag} rule); MOVED and ASK are followed, each after the first one after a short
// pause that grows (1 ms doubling, 100 ms at most) (without a socket time-out, 16 redirections per
// command): a slot between two owners while it moves redirects back and forth until the move ends.
// TRYAGAIN (keys of one slot split by its migration) and CLUSTERDOWN are retried after a pause
// that grows (10 ms doubling, 100 ms at most) until the socket time-out runs out, so a call waits
// out a slot's move as cluster clients do (without a socket time-out, 5 times within about a third
// of a second); a transaction (atomic) is followed and retried the same way, always whole (see
// there). With a socket time-out,
// each command, transaction or pipeline ends within it, whatever it meets: redirections, pauses,
// retries, the wait for a pooled connection, connecting, sends and replies, reloading the slot map
// all come out of that one time (a little more: each wait may end up to 10 ms late). When it runs
// out while redirections are followed, `Error` ("Too many cluster redirections; ...") is raised;
// during a wait, what that wait raises (`TimeoutError` for a reply); during TRYAGAIN retries, the
// refusal (`ReplyError`). The commands a pipeline's exchange had refused, sent again on their own,
// and a script sent as EVAL after NOSCRIPT, share the time of the call they belong to. A refused
// command ran nothing, so none of this runs a command twice. An I/O error is raised without a
// retry, since the command may have run (a pooled connection found closed aside, see "Sending
// twice" in "redis/CommandClient.h"). Commands without keys (publish,
// publish_all, eval_integer without keys) go to the node that last took one, the seed at first;
// when that node cannot be reached, or sending failed before the command's first byte left, the
// slot map is reloaded and the other nodes of the map take it in turn. Once the command may have
// left, the I/O error is raised as for any command: it is never sent twice.
// Commands and threading: see "redis/CommandClient.h". Not copyable.

#include "redis/CommandClient.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis {

class RedisCluster : public CommandClient {
public:
    RedisCluster(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options);
};

}  // namespace zorv::redis
