// config-vimo-update: announces to every client process that a metadata instance or a data
// point's configuration changed, so their data point objects re-read it.
//   config-vimo-update qev.config://...   a configuration change of that data point's node
//   config-vimo-update NAME               a change of the metadata instance NAME
// An argument its receivers would misread is refused with the reason on standard error
// (AnnouncedArgument.h); a name no metadata instance has, or a data point the configuration store
// has no node for, is announced with a warning there. The rest of the output goes to standard
// output. Exit codes: 0 after the announcement; 1 without an
// argument (after the usage), for a refused one and when the announcement fails. -h or --help
// prints the usage and nothing is announced.
#include "ProgramHelp.h"
#include "ProgramLogging.h"

#include <iostream>
#include <string>

#include "AnnouncedArgument.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "log/QevLogManager.h"
#include "qevVimoExceptions.h"
#include "qevVimoFactory.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

using namespace zorv::vimo;

namespace {

void PrintUsage() {
    std::cout << "Usage: config-vimo-update NAME|CONFIG_URI\n"
                 "       config-vimo-update -h|--help\n"
                 "\n"
                 "Announces to every client process that a metadata instance or a data point's\n"
                 "configuration changed in the configuration store, so their data points re-read it.\n"
                 "Only the first argument is announced.\n"
                 "  NAME        a metadata instance name, announced on METADATA_UPDATE; it must not be\n"
                 "              empty nor hold a blank or a control character. A name that no metadata\n"
                 "              instance has is announced all the same, with a warning.\n"
                 "  CONFIG_URI  qev.config://STORAGE/vimo/datapoints/PATH, a data point's configuration\n"
                 "              node: a configuration change is announced to the data point\n"
                 "              qev.vimo:///PATH (lower-cased). A data point that has no configuration\n"
                 "              node is announced all the same, with a warning.\n"
                 "\n"
              << zorv::vimo::app::DATABASE_CONFIGURATION_HELP
              << "\n"
                 "Exit codes: 0 announced; 1 no argument (this usage), an argument refused (the reason on\n"
                 "standard error) or the announcement failed (the message on standard output).\n";
}

// Receivers may know a name the store does not: that is only worth a warning.
void WarnOfAnUnknownInstance(const std::string& name) {
    const std::string storage = QevVimoGlobal::GetTargetConfigStorage();
    try {
        zorv::config::QevConfigClient::RetrieveMetadata(storage, name, QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const zorv::config::QevPathNotFound&) {
        std::cerr << "config-vimo-update: warning: no metadata instance \"" << name << "\" in the configuration "
                  << "store (storage " << storage << "); announced all the same" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "config-vimo-update: warning: cannot tell whether the metadata instance \"" << name
                  << "\" exists: " << e.what() << std::endl;
    }
}

// The same for a configuration URI: the data points of the path re-read their node, which the
// store may not have.
void WarnOfAnUnknownDataPoint(const std::string& configuration_uri) {
    const zorv::kesh::Uri data_point("qev.vimo://" + zorv::vimo::app::AnnouncedPath(configuration_uri));
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("config-vimo-update");
    try {
        if (QevVimoUtil::RetrieveConfiguration(data_point, logger)) return;
        std::cerr << "config-vimo-update: warning: the configuration node of " << data_point.string()
                  << " is not a data point node; announced all the same" << std::endl;
    } catch (const QevVimoUndefinedMetadataException&) {
        std::cerr << "config-vimo-update: warning: no data point " << data_point.string()
                  << " in the configuration store (storage " << QevVimoGlobal::GetTargetConfigStorage()
                  << "); announced all the same" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "config-vimo-update: warning: cannot tell whether the data point " << data_point.string()
                  << " exists: " << e.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (zorv::vimo::app::AsksForHelp(argc, argv)) {
        PrintUsage();
        return 0;
    }
    if (argc < 2) {
        PrintUsage();
        return 1;
    }
    const std::string argument = argv[1];
    const std::string refusal = zorv::vimo::app::RefusalOf(argument);
    if (!refusal.empty()) {
        std::cerr << "config-vimo-update: refused: " << refusal << std::endl;
        return 1;
    }
    zorv::vimo::app::ProgramLogging logging;
    try {
        QevVimoGlobal::GetGlobalFactory().SetTargetConfigStorageInternal("remote");
        QevVimoGlobal::SetWriteEnabled(true);
        zorv::config::QevConfigClient::SetWriteEnabled(true);
        if (zorv::vimo::app::IsConfigurationUri(argument)) {
            std::cout << "configUri=" << argument << std::endl;
            const zorv::kesh::Uri uri(argument);
            auto publisher = QevVimoFactory::GetPublisherInstance();
            WarnOfAnUnknownDataPoint(argument);
            publisher->PublishConfigurationChange(uri);
        } else {
            std::cout << "metadataInstance=" << argument << std::endl;
            auto publisher = QevVimoFactory::GetPublisherInstance();
            WarnOfAnUnknownInstance(argument);
            publisher->PublishMetaDataChange(argument);
        }
        return 0;
    } catch (const zorv::error::icd::QevSerializableException& e) {
        std::cout << e.getQevMessage() << std::endl;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
    return 1;
}
