#pragma once
// Command checks that must hold on one server and on a cluster alike; each test of the two
// suites calls them with its client and its own key prefix.

#include <cstdint>
#include <string>

#include "redis/CommandClient.h"

namespace zorv::redis::testing {

void check_binary_values(CommandClient& client, const std::string& prefix);
void check_set_px_nx(CommandClient& client, const std::string& prefix);
void check_expire(CommandClient& client, const std::string& prefix);
void check_compare_and_delete(CommandClient& client, const std::string& prefix);
void check_error_replies(CommandClient& client, const std::string& prefix);
// script_integer: sent by its digest, its text only to a server that does not hold it yet (which
// ran nothing then), once per call; a script's error reply is raised.
void check_scripts(CommandClient& client, const std::string& prefix);
// The subscriber's consume time-out is checked on a channel nobody publishes to. On a cluster
// PUBLISH counts only the receivers on the node it went to, so the count is checked only when
// `counts_receivers`.
void check_subscriber(CommandClient& client, const std::string& prefix, bool counts_receivers);
void check_transaction(CommandClient& client, const std::string& prefix);
void check_concurrent_use(CommandClient& client, const std::string& prefix);
// atomic (one round trip, all or nothing), pipeline over keys of many slots, get_into and
// get_each_into.
void check_batches(CommandClient& client, const std::string& prefix);
// read_each_into: values placed once the replies before them are read, in at most
// `most_round_trips`; values not wanted (placement refused or raising) are dropped and the
// connection stays in step; reads without a window are refused before anything is sent; without
// reads the placement is still called.
void check_placed_reads(CommandClient& client, const std::string& prefix, std::uint64_t most_round_trips);
// A value far longer than its target, on every read into place: its length is given, nothing is
// written, the process's memory does not grow by it, and the connection stays in step.
void check_overlong_values(CommandClient& client, const std::string& prefix);

// PTTL of a key read through EVAL (-2: no key, -1: no time to live).
long long pttl(CommandClient& client, const std::string& key);

}  // namespace zorv::redis::testing
