// vimo-dp-creator: creates one data point of every value type under "qev.vimo:///dpcreationapp/"
// from a fixed value and deletes it again at once, so the database is left as it was. Arguments
// are ignored; it prints nothing of its own unless it fails. Exit codes: 0 when every row passed;
// 1 when a row failed (the rows after it are not attempted) or the database could not be started,
// each with one line on standard error that says why. -h or --help prints the usage and nothing runs.
#include "ProgramHelp.h"
#include "ProgramLogging.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "config/QevConfigClient.h"
#include "qevVimoFactory.h"
#include "qevVimoGlobal.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

const std::string ROOT = "qev.vimo:///dpcreationapp/";

// Creates the data point of `path` holding `value`, then deletes it.
template <class T>
void CreateAndDelete(QevVimo& vimo, const std::string& path, const T& value) {
    const Uri uri(ROOT + path);
    vimo.CreateDataPointByValue(uri, value).reset();
    vimo.DeleteDataPoint(uri);
}

template <class E>
void CreateAndDelete(QevVimo& vimo, const std::string& path, const std::vector<E>& values, bool is_matrix) {
    const Uri uri(ROOT + path);
    vimo.CreateDataPointByValue(uri, values, is_matrix).reset();
    vimo.DeleteDataPoint(uri);
}

void CreateEveryType(QevVimo& vimo) {
    CreateAndDelete<int8_t>(vimo, "number/integer8", 8);
    CreateAndDelete<uint8_t>(vimo, "number/unsigned8", 8);
    CreateAndDelete<int16_t>(vimo, "number/integer16", 16);
    CreateAndDelete<uint16_t>(vimo, "number/unsigned16", 16);
    CreateAndDelete<int32_t>(vimo, "number/integer32", 32);
    CreateAndDelete<uint32_t>(vimo, "number/unsigned32", 32);
    CreateAndDelete<int64_t>(vimo, "number/integer64", 64);
    CreateAndDelete<uint64_t>(vimo, "number/unsigned64", 64);
    CreateAndDelete<float>(vimo, "number/single", 0.1f);
    CreateAndDelete<double>(vimo, "number/double", 0.22);
    CreateAndDelete<bool>(vimo, "bool/boolean", true);
    CreateAndDelete<std::string>(vimo, "string/string", "datapoint");
    CreateAndDelete<std::string>(vimo, "array/string", {"vector", "data", "point"}, false);
    CreateAndDelete<int16_t>(vimo, "array/integer16", {0, 2, 4, 8, 16}, false);
    CreateAndDelete<int32_t>(vimo, "array/integer32", {0, 2, 4, 8, 16, 32}, false);
    CreateAndDelete<int64_t>(vimo, "array/integer64", {0, 2, 4, 8, 16, 32, 64}, false);
    CreateAndDelete<float>(vimo, "array/single", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, false);
    CreateAndDelete<double>(vimo, "array/double", {0.1, 0.11, 0.111, 0.1111, 0.11111}, false);
    CreateAndDelete<int16_t>(vimo, "matrix/integer16", {0, 1, 2, 3, 4, 0, 1, 4, 9, 16}, true);
    CreateAndDelete<int32_t>(vimo, "matrix/integer32", {0, 1, 2, 3, 4, 5, 6, 0, 1, 4, 9, 16, 25, 36}, true);
    CreateAndDelete<int64_t>(vimo, "matrix/integer64",
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 4, 9, 16, 25, 36, 49, 64}, true);
    CreateAndDelete<float>(vimo, "matrix/float",
                           {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.01f, 0.04f, 0.09f, 0.016f, 0.025f, 0.036f}, true);
    CreateAndDelete<double>(vimo, "matrix/double",
                            {0.1, 0.01, 0.001, 0.0001, 0.00001, 0.11, 0.111, 0.1111, 0.11111, 0.111111}, true);
    CreateAndDelete<BinaryData>(vimo, "binary/binary", BinaryData{'q', 'r', 's', 't', 'u', 'v', 'w', 'x'});
}

void PrintUsage() {
    std::cout << "Usage: vimo-dp-creator [-h|--help]\n"
                 "\n"
                 "Creates one data point of every value type (24) under qev.vimo:///dpcreationapp/ with a\n"
                 "fixed value and deletes each one again at once: a smoke test of the configured database\n"
                 "that leaves it as it was. Other arguments are ignored. Prints nothing when it works.\n"
                 "\n"
              << app::DATABASE_CONFIGURATION_HELP
              << "\n"
                 "Exit codes: 0 every data point was created and deleted; 1 the database could not be\n"
                 "started or a data point failed (the reason on standard error; the data points after it\n"
                 "are not tried, the one that failed is left as it is).\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (app::AsksForHelp(argc, argv)) {
        PrintUsage();
        return 0;
    }
    zorv::vimo::app::ProgramLogging logging;
    std::shared_ptr<QevVimo> vimo;
    try {
        vimo = QevVimoFactory::GetInstance();
    } catch (const std::exception& e) {
        std::cerr << "vimo-dp-creator: cannot start the database: " << e.what() << std::endl;
        return 1;
    }
    QevVimoGlobal::SetWriteEnabled(true);
    zorv::config::QevConfigClient::SetWriteEnabled(true);
    try {
        CreateEveryType(*vimo);
    } catch (const std::exception& e) {
        std::cerr << "vimo-dp-creator: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
