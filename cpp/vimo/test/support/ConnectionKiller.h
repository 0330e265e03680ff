#pragma once
// Kills connections of one type ("normal", "pubsub") on every given node each `period`, on a
// thread of its own, from construction until destruction (which joins the thread).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"

namespace zorv::vimo::testing {

class ConnectionKiller {
public:
    ConnectionKiller(std::vector<zorv::redis::ConnectionOptions> nodes, std::string type,
                     std::chrono::milliseconds period)
        : m_thread([this, nodes, type, period] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  for (const auto& node : nodes) zorv::redis::testing::admin(node, {"CLIENT", "KILL", "TYPE", type});
                  lock.lock();
                  m_stopped.wait_for(lock, period, [this] { return m_stop; });
              }
          }) {}
    ~ConnectionKiller() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }
    ConnectionKiller(const ConnectionKiller&) = delete;
    ConnectionKiller& operator=(const ConnectionKiller&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace zorv::vimo::testing
