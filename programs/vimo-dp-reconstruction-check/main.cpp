// vimo-dp-reconstruction-check: checks, against a live installation, how data points behave when
// one of their stored parts is lost: deleting one whose Redis record is gone, reading one whose
// Redis record is gone (rebuilt with value 0 and quality BAD), and deleting one whose configuration
// document is gone. Arguments are ignored. Exit code: the number of failed checks (0 to 3); 4 when
// the database cannot be started or reached (asked whether the check's data points exist, before
// any check), or something outside the library's failures ends the run.
// The stored parts are removed directly (StoredParts.h); a removal that does not happen fails its
// check with a message. The check's data points are its own: one left by an interrupted run is
// removed first (logged at WARN). -h or --help prints the usage and nothing runs.
#include "ProgramHelp.h"
#include "ProgramLogging.h"

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "StoredParts.h"
#include "config/QevConfigClient.h"
#include "log/QevLogManager.h"
#include "meta/MdVimo.h"
#include "qevVimoFactory.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

constexpr int EXIT_NOT_RUN = 4;

// The data points of the three checks, in their order.
const char* const STRING_URI = "qev.vimo:///redis-dp-reconstruction/temp-string-value";
const char* const INTEGER_URI = "qev.vimo:///redis-dp-reconstruction/temp-integer-value";
const char* const DOUBLE_URI = "qev.vimo:///redis-dp-reconstruction/temp-double-value";

// A database that cannot tell whether the check's data points exist can run no check.
bool Exists(QevVimo& vimo, const Uri& uri) {
    try {
        return vimo.DataPointExists(uri);
    } catch (const std::exception& e) {
        throw std::runtime_error("the database could not be reached: " + std::string(e.what()));
    }
}

// A run stopped part way (a signal, a lost connection) leaves its data point behind, in whatever
// state the check had brought it to, and every later run would fail on it. A removal that fails
// is only logged: the check of that data point then fails with its own reason.
void RemoveLeftovers(QevVimo& vimo) {
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("ReconstructionCheck");
    for (const char* text : {STRING_URI, INTEGER_URI, DOUBLE_URI}) {
        const Uri uri(text);
        if (!Exists(vimo, uri)) continue;
        try {
            LOG4CPLUS_WARN(logger, "Removing the data point " << text << " left by an interrupted run");
            vimo.DeleteDataPoint(uri);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger,
                           "Cannot remove what an interrupted run may have left of " << text << ": " << e.what());
        }
    }
}

int can_delete_dp_if_redis_missing_test(std::shared_ptr<QevVimo> vimo) {
    const Uri uri(STRING_URI);
    zorv::config::classes::meta::MdVimo<std::string> metadata;
    metadata.setInstanceName("reconstructedStringDps");
    QevVimoUtil::SaveOrUpdateMetadata(metadata);
    try {
        vimo->CreateDataPoint<std::string>(uri, "reconstructedStringDps");
        int failed = 0;
        try {
            app::RemoveRedisRecord(uri);
        } catch (const std::runtime_error& e) {
            std::cerr << "can_delete_dp_if_redis_missing_test FAIL (" << e.what() << ")" << std::endl;
            failed = 1;
        }
        vimo->DeleteDataPoint(uri);
        return failed;
    } catch (const QevVimoException& e) {
        std::cerr << "can_delete_dp_if_redis_missing_test FAIL (" << e.what() << ")" << std::endl;
        return 1;
    }
}

int can_get_reconstructed_dp_if_redis_missing_test(std::shared_ptr<QevVimo> vimo) {
    const Uri uri(INTEGER_URI);
    const auto fail = [](const std::string& what) {
        std::cerr << what << std::endl << "can_get_reconstructed_dp_if_redis_missing_test FAIL" << std::endl;
        return 1;
    };
    try {
        auto data_point = vimo->CreateDataPointByValue<int64_t>(uri, 9865);
        const bool initial_ok = data_point->ReadValue(true)->GetValue() == 9865 &&
                                data_point->GetType() == zorv::common::INT64 &&
                                data_point->ReadValue(true)->GetQuality() == QevVimoDpQuality::OK;
        if (!initial_ok) return fail("Initial Datapoint Value and Type :: ERROR");
        std::cout << "Initial Datapoint Value and Type :: CORRECT" << std::endl;
        std::cout << " Original Integer Data Point Value :: " << 9865 << " :: Type :: " << data_point->GetType()
                  << " :: Quality :: " << static_cast<int>(data_point->ReadValue(true)->GetQuality()) << std::endl;

        try {
            app::RemoveRedisRecord(uri);
        } catch (const std::runtime_error& e) {
            return fail("Removing the Redis record :: ERROR (" + std::string(e.what()) + ")");
        }
        data_point = vimo->GetDataPoint<int64_t>(uri);

        int type = 0, quality = 0;
        int64_t value = 0;
        const auto take = [&] {
            type = data_point->GetType();
            quality = static_cast<int>(data_point->ReadValue(false)->GetQuality());
            value = data_point->ReadValue(false)->GetValue();
        };
        try {
            take();
        } catch (const QevVimoException& e) {
            std::cerr << "QevVimoException occured while executing test case. What: " << e.what() << "\n";
            take();
        }
        if (value != 0 || type != zorv::common::INT64 || quality != static_cast<int>(QevVimoDpQuality::BAD))
            return fail("Reconstructed Datapoint Value and Type :: ERROR");
        std::cout << "Reconstructed Datapoint Value and Type :: CORRECT" << std::endl;
        std::cout << " Reconstructed Integer Data Point Value :: " << value << " :: Type :: " << type
                  << " :: Quality :: " << quality << std::endl;
        vimo->DeleteDataPoint(uri);
        return 0;
    } catch (const QevVimoException& e) {
        std::cerr << "can_get_reconstructed_dp_if_redis_missing_test FAIL (" << e.what() << ")" << std::endl;
        return 1;
    }
}

int can_delete_dp_if_config_doc_missing_test(std::shared_ptr<QevVimo> vimo) {
    const Uri uri(DOUBLE_URI);
    try {
        vimo->CreateDataPointByValue<double>(uri, 12.45);
        int failed = 0;
        try {
            app::RemoveConfigurationDocument(uri, QevVimoGlobal::CONFIG_FIRST_VERSION);
        } catch (const std::runtime_error& e) {
            std::cerr << "can_delete_dp_if_config_doc_missing_test FAIL (" << e.what() << ")" << std::endl;
            failed = 1;
        }
        vimo->DeleteDataPoint(uri);
        return failed;
    } catch (const QevVimoException& e) {
        std::cerr << "can_delete_dp_if_config_doc_missing_test FAIL (" << e.what() << ")" << std::endl;
        return 1;
    }
}

void PrintUsage() {
    std::cout << "Usage: vimo-dp-reconstruction-check [-h|--help]\n"
                 "\n"
                 "Checks, against the configured database, how data points behave when one of their stored\n"
                 "parts is lost: deleting one whose Redis record is gone, reading one whose Redis record is\n"
                 "gone (rebuilt with value 0 and quality BAD), deleting one whose configuration document is\n"
                 "gone. It writes and deletes the data points qev.vimo:///redis-dp-reconstruction/temp-*\n"
                 "(a leftover of an interrupted run is removed first) and saves the metadata instance\n"
                 "reconstructedStringDps. Other arguments are ignored.\n"
                 "\n"
              << app::DATABASE_CONFIGURATION_HELP
              << "\n"
                 "Exit codes: the number of failed checks, 0 to 3 (each failure says why on standard\n"
                 "error); 4 the database could not be started or reached (no check ran) or the run ended\n"
                 "otherwise.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (app::AsksForHelp(argc, argv)) {
        PrintUsage();
        return 0;
    }
    zorv::vimo::app::ProgramLogging logging;
    try {
        auto vimo = QevVimoFactory::GetInstance();
        QevVimoGlobal::SetWriteEnabled(true);
        zorv::config::QevConfigClient::SetWriteEnabled(true);
        RemoveLeftovers(*vimo);
        return can_delete_dp_if_redis_missing_test(vimo) + can_get_reconstructed_dp_if_redis_missing_test(vimo) +
               can_delete_dp_if_config_doc_missing_test(vimo);
    } catch (const std::exception& e) {
        std::cerr << "vimo-dp-reconstruction-check: " << e.what() << std::endl;
        return EXIT_NOT_RUN;
    }
}
