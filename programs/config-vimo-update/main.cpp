// config-vimo-update: announces to every client process that a metadata instance or a data
// point's configuration changed, so their data point objects re-read it.
//   config-vimo-update qev.config://...   a configuration change of that data point's node
//   config-vimo-update NAME               a change of the metadata instance NAME
// All output goes to standard output. Exit codes: 0 after the announcement; 1 without an argument
// and when the announcement fails.
#include "ProgramLogging.h"

#include <iostream>
#include <string>

#include "config/QevConfigClient.h"
#include "qevVimoFactory.h"
#include "qevVimoGlobal.h"

using namespace zorv::vimo;

int main(int argc, char** argv) {
    zorv::vimo::app::ProgramLogging logging;
    if (argc < 2) {
        std::cout << "Usage: ./config-vimo-update metadataInstance/configUri" << std::endl;
        return 1;
    }
    const std::string argument = argv[1];
    try {
        QevVimoGlobal::GetGlobalFactory().SetTargetConfigStorageInternal("remote");
        QevVimoGlobal::SetWriteEnabled(true);
        zorv::config::QevConfigClient::SetWriteEnabled(true);
        if (argument.rfind("qev.config://", 0) == 0) {
            std::cout << "configUri=" << argument << std::endl;
            const zorv::kesh::Uri uri(argument);
            QevVimoFactory::GetPublisherInstance()->PublishConfigurationChange(uri);
        } else {
            std::cout << "metadataInstance=" << argument << std::endl;
            QevVimoFactory::GetPublisherInstance()->PublishMetaDataChange(argument);
        }
        return 0;
    } catch (const zorv::error::icd::QevSerializableException& e) {
        std::cout << e.getQevMessage() << std::endl;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
    return 1;
}
