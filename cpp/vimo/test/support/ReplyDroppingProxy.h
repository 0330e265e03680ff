#pragma once
// A loopback TCP proxy in front of one server that passes bytes both ways, until it is armed with
// a text: the first request holding that text (also when it came split over two reads) is dealt
// with as armed, once; other connections pass as before.
// - DropReplyTo: the request is passed on, and the server's answer to it (and whatever that server
//   connection sends later) is thrown away. With the client's connection kept open, the client
//   waits in vain: a reply lost after the server ran the command, which the client cannot tell
//   from a slow one. Closed instead, the request is passed only up to the end of the text (which
//   must end a command, e.g. "*1\r\n$4\r\nEXEC\r\n"), followed by a command of the proxy's own
//   (ECHO); once its answer arrived, the server has answered everything before it, and then the
//   connection is closed both ways: the client sees its connection closed after its request left,
//   although the server ran it.
// - CutRequestAt: the request is passed only up to the text (what of the text came in an earlier
//   read has gone), nothing more of that connection either way: the server ran the commands before
//   the text, never the rest. The client's connection is then kept open (it waits in vain), or
//   closed both ways (the server drops the commands it holds unfinished, e.g. an open MULTI).
// - HoldRequest: the request, and whatever that client sends after it, is kept back until Release:
//   the client waits for its answer while other clients' commands run before it. A client that
//   gives up meanwhile (closes its connection) does not take the request back: it reaches the
//   server late, on Release.
//
// - DropSubscriberReplies: from then on, what the server sends to the clients that have
//   subscribed (sent SUBSCRIBE) so far is thrown away, their connections kept open: messages lost
//   on the way while the subscriber notices nothing. Connections made later pass as before.
//
// Threading: one thread of its own moves the bytes; the members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv::vimo::testing {

class ReplyDroppingProxy {
public:
    // What becomes of the client's connection once its armed request was dealt with.
    enum class Client { KeptOpen, Closed };

    ReplyDroppingProxy(std::string host, int port);
    ~ReplyDroppingProxy();
    ReplyDroppingProxy(const ReplyDroppingProxy&) = delete;
    ReplyDroppingProxy& operator=(const ReplyDroppingProxy&) = delete;

    int Port() const { return m_port; }
    // Drops the reply to the next request that contains `text`.
    void DropReplyTo(std::string text, Client client = Client::KeptOpen);
    // As DropReplyTo with Client::Closed, and `then` (a whole command in the protocol's bytes)
    // runs on the server right after the request, before the connection closes: another client's
    // step between the lost answer and anything the client does next.
    void DropReplyAndRun(std::string text, std::string then);
    // Cuts the next request that contains `text` just before it.
    void CutRequestAt(std::string text, Client client = Client::KeptOpen);
    // Keeps back the next request that contains `text`, until Release.
    void HoldRequest(std::string text);
    // Passes on what was kept back, and returns once it has been sent to the server.
    void Release();
    // Waits at most `limit` until a reply was dropped (with Client::Closed: the connection closed
    // after the server answered), a request cut or a request held.
    bool WaitUntilDropped(std::chrono::milliseconds limit);
    // Returns once the replies to the subscribers are thrown away (see above).
    void DropSubscriberReplies();

private:
    struct Pair;
    enum class Action { Drop, Cut, Hold };
    void Run();
    void Arm(std::string text, Action action, Client client, std::string then = {});
    // Asks the thread for one more of what `asked` counts, and waits until `applied` reaches it.
    void Poke(uint64_t& asked, const uint64_t& applied);
    // Applies what DropSubscriberReplies and Release asked (m_mutex held).
    void ApplyPokes(std::vector<Pair>& pairs);
    // Moves one read of the client's to the server, as armed; false when the pair is done.
    bool PassRequest(Pair& pair, const char* data, size_t size);
    // Moves one read of the server's to the client unless the pair drops replies; false when
    // the pair is done.
    bool PassReply(Pair& pair, const char* data, size_t size);
    void MarkDropped();  // m_mutex held

    const std::string m_host;
    const int m_server_port;
    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};  // a byte written ends the thread
    int m_poke[2] = {-1, -1};  // a byte written makes the thread apply DropSubscriberReplies and Release
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_dropped_changed;
    std::string m_armed_text;                 // guarded by m_mutex; empty when not armed
    Action m_action = Action::Drop;           // guarded by m_mutex; what the armed text does
    Client m_client = Client::KeptOpen;       // guarded by m_mutex
    std::string m_then;                       // guarded by m_mutex; see DropReplyTo
    bool m_dropped = false;                   // guarded by m_mutex
    uint64_t m_subscriber_drops_asked = 0;    // guarded by m_mutex
    uint64_t m_subscriber_drops_applied = 0;  // guarded by m_mutex
    uint64_t m_releases_asked = 0;            // guarded by m_mutex
    uint64_t m_releases_applied = 0;          // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace zorv::vimo::testing
