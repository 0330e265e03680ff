#pragma once
// A data point's life cycle is a protocol between processes: its steps touch the configuration
// store (the node) and Redis (the record and its announcements), which share no transaction. The
// operations are serialised per data point by a lease, owned by one operation: a key beside the
// record, in the record's server and cluster slot ("{<record key>}.hold"), set with SET NX PX to a
// token of that operation alone, and the token of the thread that runs it (never looked up by
// another thread). Threads of one process take turns inside the process (they never wait for
// their own process's lease to lapse); processes take turns on the server.
//
// A lease lives as long as its holder: it is renewed every kLeaseRenewal to kLeaseValidity while
// its operation runs (whatever it waits for), so it lapses only when its process died, stopped or
// lost the server, and then keeps others waiting kLeaseValidity at most. A waiter asks the server
// again after 5 ms, doubling up to kLeaseRetryMax, for up to kHoldWait (QevVimoTimeoutException).
//
// Every step is fenced by the lease:
//   - each Redis step of the operation (a record write or removal, with its announcements) is one
//     script that checks the token on the server and changes nothing when it is not there;
//   - the configuration store cannot check it: each node step is conditional on what the operation
//     made or read under the lease, checked by the store atomically. A creation writes its own
//     identity into the node it makes (exclusively); a deletion reads the node's owner, proves on
//     the server that its lease held all the while (its record read checks the token:
//     LifeCycleHold::ReadForDeletion), and removes the node only while it still names that
//     owner; a rollback removes only the node its creation made. A node step that lands late (the
//     process stalled, the lease lost on the server) so changes nothing another operation made.
//     Each store step is also taken only once the lease is known to be valid for
//     kConfigStepBudget more (confirmed on the server first when less is known);
//   - with the publish/subscribe server apart, the announcements follow the record's step, under
//     a lease confirmed as for the configuration store.
// An operation that finds its lease lost fails with QevVimoTimeoutException whose text says what
// it changed (the lease keeps it: LifeCycleHold::Changed).
//
// Answers: an error reply of the server is an answer: the step failed (a script's steps before the
// error stand: a creation then rolls back what it made). A lost answer (a closed connection) is
// settled by the marker a held script leaves under a key of its token's own
// ("{<record key>}.done.<token>", naming the step, kept MarkerValidity), which no later operation
// overwrites: the marker says the step ran; without it, a lease still the operation's is moved to
// a new token, so the step, should it still arrive, does nothing; a lease another's means the step
// never ran and never will. A settling that cannot prove either (the server does not answer it in
// kSettleLimit, or it comes after the marker may have expired) says that the outcome is unknown,
// and the release is left to the process's keeper. So a creation or deletion ends within about
// one socket time-out.
// A release whose answer was lost is tried again by the process until it goes or the lease
// lapses; the next operation of the same process on the data point takes that lease over.
//
// The operations and their steps (Step names the point after which each may pause):
//   create      take the lease (kHoldTaken; each busy attempt, inside the process or on the
//               server, kHoldBusy) · make the node exclusively, naming the creation, or "exists"
//               (kNodeCreated) · the first record write, over whatever record is there (none of
//               this data point's values), with its value and "CREATED_DPS" announcements ·
//               release the lease. On one server the last three go in one script; apart the record
//               goes first (kRecordWritten), the announcements after, then the release.
//   rollback    a creation that failed after making its node, its lease still held (kRollingBack):
//               the record, only while it holds the bytes the first write sent (another process's
//               value there stops the rollback: the data point stays) (kRecordRolledBack) · the
//               value that record names outside itself · the node, only while it is the one the
//               creation made · "DELETED_DPS". A lost lease or an unknown outcome rolls back
//               nothing; the error says what is left.
//   delete      take the lease · read the node's owner (kOwnerRead) · read the record by a script
//               that checks the token, which proves the lease held since it was taken (kRecordRead;
//               where a value kept outside it is) · remove the node while it names that owner
//               (kNodeRemoved), or find none · remove the record, with the "DELETED_DPS" and
//               DEL announcements · release the lease (one script on one server; apart the record
//               goes first, kRecordRemoved, then the announcements) · release the value kept
//               outside the record it removed. A record step that surely
//               did not run is sent again under the moved token: once the node is gone the record
//               follows, unless the lease is lost or the server stops answering (then the next
//               deletion or creation finishes it).
//   write       through an object, its usual path: one script stores the record only over a record
//               of the write's type code, with its announcement (apart: kRecordWritten, then the
//               announcement). No lease, no node read: a deletion removes the node before the
//               record under its lease, so a record is there only while its data point exists or
//               while its deletion is under way (and then removed by it after this write).
//   write       that finds no record (kRecordMissing: expired, or the data point is gone or being
//               made): take the lease · read the node (kNodeRead; gone: QevVimoDpUndefinedException;
//               another type: QevVimoInvalidTypeException) · store over no record or one of its
//               type, with its announcement · release the lease.
//   A record of another type refuses a write through an object at once (QevVimoInvalidTypeException):
//   the data point was made again with that type.
//
// Invariants, in every order of the steps of two operations (of two processes or two threads),
// with leases that lapse and answers lost once:
//   - a creation that returned success keeps its node and its record until a deletion that began
//     after it took the lease;
//   - once a deletion returned, no record outlives its node; a deletion that returned success
//     removed the data point it found, and nothing created after it;
//   - no value announcement of a data point follows the announcement of its deletion unless a
//     creation was announced between them — on one server and on a cluster. With the
//     publish/subscribe server apart a write's announcement is a step after its record, and a
//     deletion may pass between the two: its listeners may then hear that write after the
//     deletion, never a write stored after it;
//   - of two creations exactly one wins; the other gets "exists" and leaves nothing;
//   - a write through an object never changes a data point made again with another value type;
//   - an operation whose lease lapsed changes nothing after the lapse; a rollback never removes
//     what another operation made.
//
// What a killed process leaves is handled by the next operation: a node without record reads as
// its default value with quality BAD and takes the next write; a record without node (a deletion
// killed between its node and its record) is removed by the next deletion or replaced by the next
// creation. A process killed between a record step and the announcements that follow it apart
// leaves that change unannounced.
//
// Threading: the hook and the lease clock are process-wide; set the hook before the operations it
// should see.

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
    kRecordRead,     // a deletion read the record, under its lease
    kRecordMissing,  // a write through an object found no record
    kNodeRead,       // such a write read the node, under the hold
    kRecordWritten,  // the record stored, its announcements not yet sent (publish/subscribe apart)
    kRecordRemoved,  // the record removed, the deletion's announcements not yet sent (apart)
    kOwnerRead,      // a deletion read the node's owner (its record read proves it under the lease)
    kRollingBack,    // a failed creation is about to remove what it made, under its lease
    kRecordRolledBack,  // its record step ran (the node's removal follows)
};

// What a step of an operation changed; the lease keeps them, and says from them what the operation
// changed (LifeCycleHold::Changed).
enum class LifeCycleChange {
    kNone,              // a read or a check
    kNodeMade,
    kRecordStored,      // a creation's first value
    kNodeRemoved,
    kRecordRemoved,
    kRecordRolledBack,  // a failed creation's first value removed again
    kNodeRolledBack,    // a failed creation's node removed again
};

constexpr std::chrono::seconds kLeaseValidity{6};
constexpr std::chrono::seconds kLeaseRenewal{2};
// A step on the configuration store is taken only with at least this much validity known left.
constexpr std::chrono::seconds kConfigStepBudget{3};
constexpr std::chrono::milliseconds kLeaseRetryMax{100};
// How long a waiter waits for another holder: a live one may take long (a deletion waits for a
// value's lock), a dead one keeps it kLeaseValidity at most.
constexpr std::chrono::seconds kHoldWait{35};
// How long a step whose answer was lost (closed, or timed out) is settled for at most.
constexpr std::chrono::milliseconds kSettleLimit{1000};
// How long the marker of a held step stays: past the socket time-out and the settling that may
// read it, and no longer (it is a key beside the record until it expires).
constexpr std::chrono::milliseconds MarkerValidity(std::chrono::milliseconds socket_timeout) {
    return socket_timeout + kSettleLimit + std::chrono::seconds(2);
}
// Inside the process: how often a waiting thread tells the hook again that the turn is taken.
constexpr std::chrono::milliseconds kTurnRecheck{50};
// How often a release that did not go is tried again.
constexpr std::chrono::milliseconds kReleaseRetry{250};

// The clock of the leases' validity: the steady clock, plus what tests advanced it by (a lease
// then lapses in this process's eyes without waiting for it).
QEV_VIMO_VISIBLE std::chrono::steady_clock::time_point LeaseNow();
QEV_VIMO_VISIBLE void AdvanceLeaseClock(std::chrono::milliseconds by);

// For tests: while set on a thread, the leases it takes wait for their turn apart from the other
// threads of the process, as another process's would (they meet on the server only).
QEV_VIMO_VISIBLE void SetLeaseTurnsApart(bool apart);
QEV_VIMO_VISIBLE bool LeaseTurnsApart();

// For tests that hold an operation between its steps: called on the operation's thread after each
// step, with no library lock held. Empty: no hook.
using LifeCycleHook = std::function<void(const zorv::kesh::Uri& uri, LifeCycleStep step)>;
QEV_VIMO_VISIBLE void SetLifeCycleHook(LifeCycleHook hook);
QEV_VIMO_VISIBLE void ReachLifeCycleStep(const zorv::kesh::Uri& uri, LifeCycleStep step);

}  // namespace zorv::vimo
