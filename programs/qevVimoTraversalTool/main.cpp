// qevVimoTraversalTool: dumps the data points the directory knows into a text file (dump mode), or
// searches such a file without the database (read mode, --read). Both select by URI regular
// expressions (whole match) and one quality. The file format: DumpFormat.h.
// A dump replaces the file only when it is complete; one ended by SIGINT, SIGTERM or SIGHUP leaves
// no file of its own behind. Exit codes (EXIT_CODES_HELP): 0 after help, a read or a dump of every
// data point selected by URI; 1 for a missing --file, a dump in which no data point could be read,
// and every error; 2 for a dump written without some data points it could not read or decode. The
// types the dump does not write by design (IsLeftOutOfDump) are named and change no exit code.
// -h is --help.
#include "ProgramHelp.h"
#include "ProgramLogging.h"

#include <boost/program_options.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DataPointValueHolder.h"
#include "DumpFiles.h"
#include "DumpFormat.h"
#include "InterruptRemoval.h"
#include "kesh/Uri.h"
#include "kesh/UriSyntaxError.h"
#include "qevVimoFactory.h"
#include "qevVimoUtil.h"

namespace po = boost::program_options;
using namespace zorv::vimo;
using namespace zorv::vimo::app;

namespace {

constexpr int DIRECTORY_FILL_TIMEOUT_SEC = 5;
constexpr int EXIT_DUMP_INCOMPLETE = 2;

constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 help, a read, or a dump of every data point whose URI matched; 1 no --file, an\n"
    "error (the message on standard error), or a dump in which no data point could be read (the\n"
    "file is left as it was); 2 a dump written without some data points whose URI matched, which\n"
    "could not be read or decoded (each named on standard error). Data points of the types the dump\n"
    "does not write (BOOLEAN, VECTOR_INT16, MATRIX2D_INT16) are named there too and change no code.\n"
    "A server that does not answer a read within the socket time-out is not asked again: the data\n"
    "points left on it are named at once (\"Not read uri:...\") and count as not read.\n"
    "Ended by SIGINT, SIGTERM or SIGHUP, a dump leaves the file as it was and nothing beside it.\n";

// The refusal of a negative wait, as a parsing error.
void RequireNotNegative(int seconds) {
    if (seconds < 0)
        throw po::error("--directory-fill-time-sec must be 0 or more, not " + std::to_string(seconds));
}

// The start-up of the database failed: the dump cannot begin.
class DatabaseNotStarted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The option list; `help` names the help option: "help" for the list printed, "help,h" for the
// parser, so that -h does what --help does while the list shows --help alone.
po::options_description Options(const char* help) {
    po::options_description options(
        "Traverse vimo directory tree and dump all matched data points to a file OR read from previously dumped data "
        "points file and find matched data points");
    options.add_options()(help, "Produce help message")("read", "find matched data points from --file")(
        "file", po::value<std::string>(), "file name for output or reading with --read")(
        "uri", po::value<std::vector<std::string>>(),
        "(multiple option) search by data point uri regex (https://en.cppreference.com/w/cpp/regex/ecmascript)")(
        "quality", po::value<std::string>(), "search by data point quality")(
        "directory-fill-time-sec", po::value<int>()->default_value(DIRECTORY_FILL_TIMEOUT_SEC)->notifier(RequireNotNegative),
        "how long should we wait in sec for vimo-client's directory tree to fill with data points.");
    return options;
}

// The usage: the option list, then what the dump reads and the exit codes.
void PrintUsage() {
    std::cout << Options("help") << "\n"
              << "The dump mode starts the database; the read mode (--read) reads the file alone.\n\n"
              << DATABASE_CONFIGURATION_HELP << "\n"
              << EXIT_CODES_HELP;
}

SearchCriteria Criteria(const po::variables_map& values) {
    SearchCriteria criteria;
    if (values.count("uri")) {
        for (const auto& text : values["uri"].as<std::vector<std::string>>()) {
            try {
                criteria.uri_filters.emplace_back(text, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                throw std::invalid_argument("the --uri pattern \"" + text + "\" is no regular expression: " + e.what());
            }
        }
    } else {
        criteria.uri_filters.emplace_back(".*", std::regex::ECMAScript);
    }
    if (values.count("quality")) criteria.quality = ToQuality(values["quality"].as<std::string>());
    return criteria;
}

std::shared_ptr<QevVimo> StartDatabase() {
    try {
        return QevVimoFactory::GetInstance();
    } catch (const std::exception& e) {
        throw DatabaseNotStarted(std::string("the database could not be started: ") + e.what());
    }
}

// Exit code 1 when no data point could be read although some were listed: the previous file then
// stays as it was; EXIT_DUMP_INCOMPLETE when the file was replaced without some of them.
// A server that let a read time out is not asked again: the data points it holds are named
// unread as the walk meets them, so a hung server costs one time-out, not one per data point.
int Dump(const std::string& file_name, const SearchCriteria& criteria, int fill_seconds) {
    RemoveRecordedFileOnInterrupt();
    ReplacingFile out(file_name);  // before the wait: a file that cannot be written is found at once
    auto vimo = StartDatabase();
    auto directory = vimo->GetDirectoryProvider();
    if (fill_seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(fill_seconds));
    size_t read = 0, failed = 0;
    std::set<std::string> unanswered;  // servers a read timed out on
    std::function<void(zorv::kesh::Uri)> visitor = [&](zorv::kesh::Uri uri) {
        const std::string text = uri.string();
        if (!IsUriMatch(text, criteria)) return;
        bool left_out = false;
        try {
            if (!unanswered.empty()) {
                const std::string server = vimo->GetDataPointServer(uri);
                if (unanswered.count(server)) {
                    ++failed;
                    std::cerr << "Not read uri:" << text << " its server " << server
                              << " did not answer an earlier read" << std::endl;
                    return;
                }
            }
            const auto data_point = vimo->GetBasicDataPoint(uri);
            left_out = IsLeftOutOfDump(data_point->GetType());
            const DataPointValueHolder holder = GetDataPointValue(data_point);
            ++read;
            if (holder.quality != criteria.quality) return;
            out.Write(FormatDumpLine({text, QevVimoUtil::ToQualityStr(holder.quality), holder.value, holder.timestamp}));
        } catch (const QevVimoException& e) {
            if (!left_out) ++failed;
            if (const auto* timeout = dynamic_cast<const QevVimoStorageTimeoutError*>(&e))
                unanswered.insert(timeout->Server());
            std::cerr << "QevVimoException occurred while processing uri:" << text << " what():" << e.what()
                      << std::endl;
        }
    };
    std::function<bool(zorv::kesh::Uri)> every = [](zorv::kesh::Uri) { return true; };
    directory->VisitIf(visitor, every);
    if (read == 0 && failed > 0) {
        std::cerr << "Dump failed: none of the " << failed << " data points could be read, " << file_name
                  << " was left as it was" << std::endl;
        return 1;
    }
    out.Commit();
    if (failed == 0) return 0;
    std::cerr << "Dump incomplete: " << failed << " data point" << (failed == 1 ? "" : "s")
              << " whose URI matched could not be dumped (named above)" << std::endl;
    return EXIT_DUMP_INCOMPLETE;
}

// The quality of a line; a text that is no quality names the line.
QevVimoDpQuality LineQuality(const std::string& text, size_t number) {
    try {
        return ToQuality(text);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("Line " + std::to_string(number) + " invalid:" + e.what());
    }
}

// Blank lines at the end of the file are no lines (an editor may add them); a blank line that a
// line follows is as invalid as any other short line.
void Read(const std::string& file_name, const SearchCriteria& criteria) {
    LineReader in(file_name);
    std::string line;
    size_t first_blank = 0;  // the first of the blank lines just read; 0 when the last line was not blank
    for (size_t number = 1; in.Next(line); ++number) {
        if (line.empty()) {
            if (first_blank == 0) first_blank = number;
            continue;
        }
        if (first_blank != 0) ParseDumpLine("", first_blank);  // raises the short line's error
        const DumpLine fields = ParseDumpLine(line, number);
        try {
            zorv::kesh::Uri parsed(fields.uri);
        } catch (const zorv::kesh::uri_syntax_error&) {
            throw std::invalid_argument("Line " + std::to_string(number) + " invalid data point uri:");
        }
        const QevVimoDpQuality quality = LineQuality(fields.quality, number);
        if (IsUriMatch(fields.uri, criteria) && quality == criteria.quality) std::cout << line << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    zorv::vimo::app::ProgramLogging logging;
    try {
        po::variables_map values;
        // An empty positional description: any positional argument is a parsing error.
        po::store(po::command_line_parser(argc, argv).options(Options("help,h")).positional({}).run(), values);
        po::notify(values);
        if (values.count("help")) {
            PrintUsage();
            return 0;
        }
        if (!values.count("file")) {
            std::cerr << "option --file is mandatory\n";
            PrintUsage();
            return 1;
        }
        const SearchCriteria criteria = Criteria(values);
        const std::string file_name = values["file"].as<std::string>();
        if (!values.count("read")) return Dump(file_name, criteria, values["directory-fill-time-sec"].as<int>());
        Read(file_name, criteria);
        return 0;
    } catch (const po::error& e) {
        std::cerr << "Options ERROR: " << e.what() << "\n\n";
    } catch (const std::ios_base::failure& e) {
        std::cerr << "I/O Error: " << e.what() << ", application will now exit" << std::endl;
    } catch (const std::invalid_argument& e) {
        std::cerr << "Invalid argument Error: " << e.what() << ", application will now exit" << std::endl;
    } catch (const DatabaseNotStarted& e) {
        std::cerr << "Database Error: " << e.what() << ", application will now exit" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Unknown error: " << e.what() << ", application will now exit" << std::endl;
    }
    return 1;
}
