#pragma once
// Removal of an unfinished file when SIGINT, SIGTERM or SIGHUP ends the process: such a signal
// ends it at once, without destructors, and would leave the file behind. The handlers only unlink
// the path recorded beforehand (async-signal-safe) and then end the process by the same signal,
// as it would have ended without them.
//
// One path at a time, process-wide. Recording and forgetting happen on one thread; the handlers
// may run on any thread.

#include <signal.h>

#include <string>

namespace zorv::vimo::app {

// Installs the handlers for the rest of the process; a signal ignored when it is called (a program
// started with nohup, or in the background by a shell) stays ignored. Without it nothing is
// removed.
void RemoveRecordedFileOnInterrupt();

// The file the handlers remove from now on, in place of the one recorded before. A path longer
// than PATH_MAX bytes raises std::length_error and leaves the one recorded before in place.
void RecordFileToRemove(const std::string& path);

// Forgets the path, unless another one was recorded since.
void ForgetFileToRemove(const std::string& path);

// Holds SIGINT, SIGTERM and SIGHUP on the calling thread while alive: a file made and recorded
// meanwhile cannot be left behind by one of them arriving between the two steps. One that arrives
// meanwhile is handled when the object is destroyed.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t m_previous;
};

}  // namespace zorv::vimo::app
