#pragma once
// How a Python listener's error leaves the listener bridge (subscriptions.cpp). On a library thread
// nobody could catch it: it is handed to the library as std::runtime_error, which the library logs
// (the first of a listener callback's failures in full, later ones counted and summarised) and
// drops; the failure logged in full is also shown as Python shows an unraisable exception
// (sys.unraisablehook, with the traceback).
//
// The immediate answer of subscribe(listener, True) runs on the subscribing Python thread. While a
// ListenerErrorsToCaller for that listener lives there, an error of the listener on that thread is
// kept, not shown, and the library gets a std::runtime_error, which ends Subscribe before the
// listener is added. The binding then raises the kept Python error itself (RethrowKept): the caller
// gets the handler's exception with its type and traceback. Nothing Python crosses the library's
// frames; the kept error may be held and dropped without the interpreter lock (pybind11 takes it
// to free the error).

#include <exception>

namespace zorv::vimo {
class QevVimoDpSubscriptionBase;
}

namespace zorv::vimo::pybind {

// Lives on the subscribing thread for the duration of one Subscribe call; not shared.
class ListenerErrorsToCaller {
public:
    explicit ListenerErrorsToCaller(const QevVimoDpSubscriptionBase* listener);
    ~ListenerErrorsToCaller();
    ListenerErrorsToCaller(const ListenerErrorsToCaller&) = delete;
    ListenerErrorsToCaller& operator=(const ListenerErrorsToCaller&) = delete;

    // Whether the innermost one on this thread is for `listener`: an error of that listener is then
    // kept there (Keep) instead of shown.
    static bool Wants(const QevVimoDpSubscriptionBase* listener);
    // After Wants answered true: keeps `error` in the innermost one on this thread.
    static void Keep(std::exception_ptr error);

    // Raises the kept error, if any; else returns.
    void RethrowKept() const;

private:
    const QevVimoDpSubscriptionBase* m_listener;
    ListenerErrorsToCaller* m_outer;  // the one that lived on this thread before
    std::exception_ptr m_error;
};

}  // namespace zorv::vimo::pybind
