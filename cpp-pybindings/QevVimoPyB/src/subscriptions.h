#pragma once
// How a Python listener's error leaves the listener bridge (subscriptions.cpp). On a library thread
// nobody could catch it: it is handed to the library as std::runtime_error, which the library logs
// (the first of a listener callback's failures in full, later ones counted and summarised) and
// drops; the failure logged in full is also shown as Python shows an unraisable exception
// (sys.unraisablehook, with the traceback). While a ListenerErrorsToCaller lives on a thread (subscribe with an immediate answer), an
// error on that thread is only handed on, so that it reaches the Python caller as RuntimeError.

namespace zorv::vimo::pybind {

class ListenerErrorsToCaller {
public:
    ListenerErrorsToCaller();
    ~ListenerErrorsToCaller();
    ListenerErrorsToCaller(const ListenerErrorsToCaller&) = delete;
    ListenerErrorsToCaller& operator=(const ListenerErrorsToCaller&) = delete;

    // Whether one lives on the calling thread.
    static bool Active();

private:
    bool m_outer;  // the flag as it was before this one
};

}  // namespace zorv::vimo::pybind
