// The second process of the two-process facade test: it starts the library from the client
// configuration in QEV_CONFIG_DIR (GetInstance) and carries out one command per input line,
// answering "ok", "ok <count>" or "error <text>" on standard output:
//   create <uri> <metadata instance>     delete <uri>               delete-hierarchy <uri>
//   publish-metadata <instance>          switch-metadata <uri> <metadata instance>
//   write-string <uri> <text>
// switch-metadata names another metadata instance in the data point's configuration node and
// announces the change with the publisher. The process ends when standard input closes.
#include <log4cplus/initializer.h>

#include <iostream>
#include <sstream>
#include <string>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "qevVimoFactory.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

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
    return 0;
}
