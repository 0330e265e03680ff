// zoru-vadore-zaz: the example subscriber.
//   zoru-vadore-zaz URI   subscribes to the INT32 data point URI and prints its new values and
//                         stale notices for 15 seconds
//   zoru-vadore-zaz       (re)creates "qev.vimo:///root/usage/test/DP1", a vector of doubles of
//                         its own metadata instance "sfsfsfsfsf", and writes 1.1, 2.2, 3.0
// Exit codes: 0 after a completed run; 1 when the library fails ("QevVimoException:" and its text
// on standard output) or anything else ends the run (one line on standard error). -h or --help
// prints the usage and nothing runs.
#include "ProgramHelp.h"
#include "ProgramLogging.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppVimoDpSubscription.h"
#include "config/QevConfigClient.h"
#include "meta/MdVimoArray.h"
#include "qevVimoExceptions.h"
#include "qevVimoFactory.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

constexpr std::chrono::seconds LISTEN_TIME{15};
const char* const EXAMPLE_METADATA = "sfsfsfsfsf";

void Listen(const Uri& uri) {
    auto counter = std::make_shared<std::atomic<uint8_t>>(0);
    auto condition = std::make_shared<std::condition_variable>();
    auto data_point = QevVimoFactory::GetInstance()->GetDataPoint<int>(uri);
    auto listener = std::make_shared<app::AppVimoDpSubscription>(counter, condition);
    data_point->Subscribe(listener, false);
    // sleep_for resumes after a signal handler returns, to the full time.
    std::this_thread::sleep_for(LISTEN_TIME);
}

void CreateExample(const Uri& uri) {
    auto vimo = QevVimoFactory::GetInstance();
    // Writing first: a deletion refused half-way would leave the example half deleted.
    QevVimoGlobal::SetWriteEnabled(true);
    zorv::config::QevConfigClient::SetWriteEnabled(true);
    try {
        vimo->DeleteDataPoint(uri);
    } catch (const QevVimoDpUndefinedException&) {
        // It need not exist; any other failure (a server that cannot be reached) is reported.
    }
    zorv::config::classes::meta::MdVimoArray<double> metadata;
    metadata.setInstanceName(EXAMPLE_METADATA);
    QevVimoUtil::SaveOrUpdateMetadata(metadata);
    auto data_point = vimo->CreateDataPoint<std::vector<double>>(uri, EXAMPLE_METADATA);
    data_point->WriteValue({1.1, 2.2, 3.0}, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, nullptr);
}

void PrintUsage() {
    std::cout << "Usage: zoru-vadore-zaz [URI]\n"
                 "       zoru-vadore-zaz -h|--help\n"
                 "\n"
                 "The example subscriber.\n"
                 "  URI     an INT32 data point (qev.vimo:///...): prints its new values and stale notices\n"
                 "          for 15 seconds, then ends. Further arguments are ignored.\n"
                 "  (none)  (re)creates qev.vimo:///root/usage/test/DP1, a vector of doubles of the metadata\n"
                 "          instance sfsfsfsfsf (saved in the configuration store), and writes 1.1, 2.2, 3.0.\n"
                 "\n"
              << app::DATABASE_CONFIGURATION_HELP
              << "\n"
                 "Exit codes: 0 after a completed run; 1 when the library fails (\"QevVimoException:\" and\n"
                 "its text on standard output) or anything else ends the run (a line on standard error).\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (app::AsksForHelp(argc, argv)) {
        PrintUsage();
        return 0;
    }
    zorv::vimo::app::ProgramLogging logging;
    Uri uri("qev.vimo:///root/usage/test/DP1");
    try {
        if (argc > 1) {
            std::cout << "Subscribing to " << argv[1] << std::endl;
            uri = Uri(argv[1]);
            Listen(uri);
        } else {
            CreateExample(uri);
        }
        return 0;
    } catch (const QevVimoException& e) {
        std::cout << "QevVimoException:" << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "zoru-vadore-zaz: " << e.what() << std::endl;
    }
    return 1;
}
