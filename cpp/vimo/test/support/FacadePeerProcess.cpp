// The second process of the two-process facade test: it starts the library from the client
// configuration in QEV_CONFIG_DIR (GetInstance) and carries out one command per input line,
// answering "ok", "ok <count>" or "error <text>" on standard output:
//   create <uri> <metadata instance>     delete <uri>               delete-hierarchy <uri>
//   publish-metadata <instance>          switch-metadata <uri> <metadata instance>
//   write-string <uri> <text>
// switch-metadata names another metadata instance in the data point's configuration node and
// announces the change with the publisher. An INT64 data point object can be kept, and written
// through while its data point is deleted and made again (by this process or another):
//   keep <uri>             gets the object, kept until the process ends
//   write-kept <value>     one write through it
//   hammer                 writes 1, 2, 3, ... through it as fast as it can, on a thread of its
//                          own, until "stop"
//   mark                   the hammer's writes begun from now on are counted apart
//   settle                 waits until a write begun since "mark" has ended (so every write begun
//                          before has ended too), then "ok <accepted> <refused>" of those counted
//   stop                   ends the hammer: "ok <accepted> <refused> <failed>" of all its writes,
//                          and the text of its first failure other than a refusal
// The process ends when standard input closes.
#include <log4cplus/initializer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "qevVimoFactory.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

// Writes through one object as fast as it can; a write refused because the data point does not
// exist is a refusal, any other failure a failure.
class Hammer {
public:
    explicit Hammer(std::shared_ptr<QevVimoDataPoint<int64_t>> data_point)
        : m_data_point(std::move(data_point)), m_thread([this] { Run(); }) {}
    ~Hammer() { Stop(); }

    void Mark() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mark = m_started;
        m_since_mark = {};
    }
    // False when no write begun since the mark ended within the limit.
    bool Settle(std::chrono::seconds limit, uint64_t& accepted, uint64_t& refused) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ended = m_ended.wait_for(lock, limit, [&] { return m_last_ended > m_mark; });
        accepted = m_since_mark.accepted;
        refused = m_since_mark.refused;
        return ended;
    }
    std::string Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        if (m_thread.joinable()) m_thread.join();
        return std::to_string(m_all.accepted) + " " + std::to_string(m_all.refused) + " " +
               std::to_string(m_failed) + (m_first_failure.empty() ? "" : " " + m_first_failure);
    }

private:
    struct Counts {
        uint64_t accepted = 0;
        uint64_t refused = 0;
    };

    static void Count(Counts& counts, bool accepted) { ++(accepted ? counts.accepted : counts.refused); }

    void Run() {
        while (true) {
            uint64_t number;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) return;
                number = ++m_started;
            }
            enum { Accepted, Refused, Failed } outcome = Accepted;
            std::string failure;
            try {
                m_data_point->WriteValue(static_cast<int64_t>(number), QevVimoUtil::Now(), false);
            } catch (const QevVimoDpUndefinedException&) {
                outcome = Refused;
            } catch (const std::exception& e) {
                outcome = Failed;
                failure = e.what();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last_ended = number;
            if (outcome == Failed) {
                if (m_failed++ == 0) m_first_failure = failure;
            } else {
                Count(m_all, outcome == Accepted);
                if (number > m_mark) Count(m_since_mark, outcome == Accepted);
            }
            m_ended.notify_all();
        }
    }

    const std::shared_ptr<QevVimoDataPoint<int64_t>> m_data_point;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_stopping = false;        // guarded by m_mutex, as everything below
    uint64_t m_started = 0;         // the number of the last write begun
    uint64_t m_last_ended = 0;      // the number of the last write ended
    uint64_t m_mark = 0;            // writes numbered above it began after the mark
    Counts m_since_mark;
    Counts m_all;
    uint64_t m_failed = 0;
    std::string m_first_failure;
    std::thread m_thread;  // last: it runs once everything else is made
};

std::shared_ptr<QevVimoDataPoint<int64_t>> kept;
std::unique_ptr<Hammer> hammer;

std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    auto vimo = QevVimoFactory::GetInstance();
    if (command == "create") {
        vimo->CreateDataPoint(Uri(first), second);
    } else if (command == "delete") {
        vimo->DeleteDataPoint(Uri(first));
    } else if (command == "delete-hierarchy") {
        return "ok " + std::to_string(vimo->DeleteDataPointHierarchy(Uri(first)));
    } else if (command == "write-string") {
        vimo->GetDataPoint<std::string>(Uri(first))->WriteValue(second, QevVimoUtil::Now(), false);
    } else if (command == "publish-metadata") {
        QevVimoFactory::GetPublisherInstance()->PublishMetaDataChange(first);
    } else if (command == "switch-metadata") {
        const Uri config_uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + QevVimoUtil::MakeVimoUri(Uri(first)).path());
        auto node = zorv::config::QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(config_uri, -1);
        node->set_metaDataInstanceName(second);
        zorv::config::QevConfigClient::UpdateConfig(config_uri, -1, node);
        QevVimoFactory::GetPublisherInstance()->PublishConfigurationChange(config_uri);
    } else if (command == "keep") {
        kept = vimo->GetDataPoint<int64_t>(Uri(first));
    } else if (command == "write-kept") {
        kept->WriteValue(std::stoll(first), QevVimoUtil::Now(), false);
    } else if (command == "hammer") {
        hammer = std::make_unique<Hammer>(kept);
    } else if (command == "mark") {
        hammer->Mark();
    } else if (command == "settle") {
        uint64_t accepted = 0, refused = 0;
        if (!hammer->Settle(std::chrono::seconds(30), accepted, refused)) return "error no write ended";
        return "ok " + std::to_string(accepted) + " " + std::to_string(refused);
    } else if (command == "stop") {
        const std::string counts = hammer->Stop();
        hammer.reset();
        return "ok " + counts;
    } else {
        return "error unknown command " + command;
    }
    return "ok";
}

}  // namespace

int main() {
    log4cplus::Initializer initializer;
    QevVimoGlobal::SetWriteEnabled(true);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer;
        try {
            answer = Run(line);
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        std::cout << answer << std::endl;
    }
    hammer.reset();
    kept.reset();
    return 0;
}
