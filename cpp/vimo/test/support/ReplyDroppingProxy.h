#pragma once
// A loopback TCP proxy in front of one server that passes bytes both ways, until it is armed with
// a text: the first request holding that text is passed on, and the server's answer to it (and
// whatever that server connection sends later) is thrown away while the client's connection stays
// open, so the client waits in vain: a reply lost after the server ran the command. A closed
// connection instead could make the client send the command again on another one. Armed to cut
// a request instead, it passes that request only up to the text and nothing more of that
// connection either way: the server ran the commands before the text, never the rest. Other
// connections pass as before.
//
// Threading: one thread of its own moves the bytes; the members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zorv::vimo::testing {

class ReplyDroppingProxy {
public:
    ReplyDroppingProxy(std::string host, int port);
    ~ReplyDroppingProxy();
    ReplyDroppingProxy(const ReplyDroppingProxy&) = delete;
    ReplyDroppingProxy& operator=(const ReplyDroppingProxy&) = delete;

    int Port() const { return m_port; }
    // Drops the reply to the next request that contains `text`.
    void DropReplyTo(std::string text);
    // Cuts the next request that contains `text` just before it.
    void CutRequestAt(std::string text);
    // Waits at most `limit` until a reply was dropped or a request cut.
    bool WaitUntilDropped(std::chrono::milliseconds limit);

private:
    void Run();

    const std::string m_host;
    const int m_server_port;
    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};  // a byte written ends the thread
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_dropped_changed;
    std::string m_armed_text;  // guarded by m_mutex; empty when not armed
    bool m_cut = false;        // guarded by m_mutex; the armed text cuts its request
    bool m_dropped = false;    // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace zorv::vimo::testing
