#pragma once
// A data point's life cycle is a protocol between processes: its steps touch the configuration
// store (the node) and Redis (the record and its announcements), which share no transaction. The
// operations are serialised per data point by a hold: a key beside the record, in the record's
// server and cluster slot ("{<record key>}.hold"), set with SET NX and an expiry to a token of
// its holder. Record writes and deletions made under a hold check it on the server in their own
// step, so a holder whose hold lapsed changes nothing.
//
// The operations and their steps (Step names the point after which each may pause):
//   create      take the hold (kHoldTaken; each busy attempt kHoldBusy) · make the node
//               exclusively, or "exists" (kNodeCreated) · the first record write, over whatever
//               record is there (none of this data point's values), with its value and
//               "CREATED_DPS" announcements · release the hold. On one server the last three go in
//               one script; apart the record goes first (kRecordWritten), the announcements after,
//               then the release. A failure after the node was made removes what it made, under
//               the hold.
//   delete      take the hold · read the record (where a value kept outside it is) · remove the
//               node (kNodeRemoved), or find none · release that value · remove the record, with
//               the "DELETED_DPS" and DEL announcements · release the hold (one script on one
//               server; apart the record goes first, kRecordRemoved, then the announcements).
//   write       through an object, its usual path: one script stores the record only over a record
//               of the write's type code, with its announcement (apart: kRecordWritten, then the
//               announcement). No hold, no node read: a deletion removes the node before the
//               record under its hold, so a record is there only while its data point exists or
//               while its deletion is under way (and then removed by it after this write).
//   write       that finds no record (kRecordMissing: expired, or the data point is gone or being
//               made): take the hold · read the node (kNodeRead; gone: QevVimoDpUndefinedException;
//               another type: QevVimoInvalidTypeException) · store over no record or one of its type, with
//               its announcement · release the hold.
//   A record of another type refuses a write through an object at once (QevVimoInvalidTypeException):
//   the data point was made again with that type.
//
// Invariants, in every order of two processes' steps:
//   - a creation that returned success keeps its node and its record until a deletion that began
//     after it took the hold;
//   - once a deletion returned, no record outlives its node; a deletion that returned success
//     removed the data point it found, and nothing created after it;
//   - no value announcement of a data point follows the announcement of its deletion unless a
//     creation was announced between them — on one server and on a cluster. With the
//     publish/subscribe server apart a write's announcement is a step after its record, and a
//     deletion may pass between the two: its listeners may then hear that write after the
//     deletion, never a write stored after it;
//   - of two creations exactly one wins; the other gets "exists" and leaves nothing;
//   - a write through an object never changes a data point made again with another value type.
//
// A killed holder blocks the data point's creations, deletions and writes that find no record for
// at most the hold's validity (kHoldValidity); a waiter gives up after kHoldWait (more than the
// validity, so a dead holder's hold lapses first) with QevVimoTimeoutException. A hold whose SET
// lost its answer is let go at once where the server can still be reached. What a killed
// process leaves is handled by the next operation: a node without record reads as its default
// value with quality BAD and takes the next write; a record without node (a deletion killed
// between its node and its record) is removed by the next deletion or replaced by the next
// creation.
//
// Threading: the hook is process-wide; set it before the operations it should see.

#include <chrono>
#include <functional>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

enum class LifeCycleStep {
    kHoldBusy,       // an attempt to take the hold found it taken; the next attempt follows
    kHoldTaken,
    kNodeCreated,
    kNodeRemoved,
    kRecordMissing,  // a write through an object found no record
    kNodeRead,       // such a write read the node, under the hold
    kRecordWritten,  // the record stored, its announcements not yet sent (publish/subscribe apart)
    kRecordRemoved,  // the record removed, the deletion's announcements not yet sent (apart)
};

constexpr std::chrono::seconds kHoldValidity{30};
constexpr std::chrono::seconds kHoldWait{35};

// For tests that hold an operation between its steps: called on the operation's thread after each
// step, with no library lock held. Empty: no hook.
using LifeCycleHook = std::function<void(const zorv::kesh::Uri& uri, LifeCycleStep step)>;
QEV_VIMO_VISIBLE void SetLifeCycleHook(LifeCycleHook hook);
QEV_VIMO_VISIBLE void ReachLifeCycleStep(const zorv::kesh::Uri& uri, LifeCycleStep step);

}  // namespace zorv::vimo
