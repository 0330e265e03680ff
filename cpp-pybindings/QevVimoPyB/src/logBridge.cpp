// The bridge from the library's log4cplus lines to Python's logging: each line becomes a record of
// the Python logger of the same name ("QevVimoDataPoint", ...), at the mapped level (TRACE 5,
// DEBUG 10, INFO 20, WARN 30, ERROR 40, FATAL 50), so a Python program sees the library's warnings
// and errors by default (Python's last-resort handler prints them on standard error) and
// configures them the Python way. Installed at import unless log4cplus was configured before (a
// C++ host keeps full control then).
//
// Cost: the log4cplus level of each logger follows the effective level of the Python logger of its
// name, updated whenever Python's levels change (the logging manager clears its level cache then),
// so a line Python would drop is not even formatted.
//
// Threads: lines come from any thread, library threads holding library locks among them. The
// appender only queues a copy of the line; one thread of the module, started with the first line,
// takes the interpreter lock and hands the queued lines to logging. No thread that logs ever waits
// for the interpreter lock, so code that holds that lock while it waits for a library lock cannot
// deadlock with a log line. At exit the lines still queued are handed over, then lines are dropped.

#include "qevVimoPyB.h"

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "interpreter.h"

namespace zorv::vimo::pybind {
namespace {

constexpr int PYTHON_TRACE = 5;  // Python has no TRACE level: the library's TRACE lines take 5

int PythonLevel(log4cplus::LogLevel level) {
    return level < log4cplus::DEBUG_LOG_LEVEL ? PYTHON_TRACE : level / 1000;
}

// The log4cplus level from which lines reach a Python logger whose threshold is `python_level`.
log4cplus::LogLevel Log4cplusThreshold(int python_level) {
    if (python_level <= PYTHON_TRACE) return log4cplus::TRACE_LOG_LEVEL;
    return std::min(python_level * 1000, static_cast<int>(log4cplus::OFF_LOG_LEVEL));
}

// A line of the library, copied on the thread that wrote it.
struct Line {
    std::string logger;
    int level;  // Python's
    std::string message;
    std::string file;
    std::string function;
    int line_number;
    std::string thread;  // log4cplus's name of the thread: its pthread id as a number
    double created;      // seconds since the epoch
};

// The queue of lines and the thread that hands them to Python. Never freed: library threads may
// log until the process ends.
class LineDelivery {
public:
    static LineDelivery& Get() {
        static LineDelivery* delivery = new LineDelivery();
        return *delivery;
    }

    // Any thread, with or without the interpreter lock; never waits for it.
    void Add(Line&& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        if (m_lines.size() >= MAX_QUEUED) {
            ++m_dropped;
            return;
        }
        m_lines.push_back(std::move(line));
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        m_wake.notify_one();
    }

    // At exit, with the interpreter lock held and the interpreter gate closed: ends the thread,
    // hands over what is queued on this thread, and drops every later line.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) {
            const WithoutInterpreterLock released;
            m_thread.join();
        }
        DeliverQueued();
    }

private:
    static constexpr size_t MAX_QUEUED = 10000;

    LineDelivery() = default;

    void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopped || !m_lines.empty(); });
                if (m_stopped) return;
            }
            GatePassage passage;
            if (!passage) return;  // the interpreter is going away: Stop() hands the lines over
            const auto lock = KeptThreadState::AcquireLock();
            DeliverQueued();
        }
    }

    // With the interpreter lock held.
    void DeliverQueued() {
        std::deque<Line> lines;
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            lines.swap(m_lines);
            std::swap(dropped, m_dropped);
        }
        // Nothing may leave: on the module's thread an exception would end the process.
        try {
            const py::module_ logging = py::module_::import("logging");
            for (const Line& line : lines) {
                try {
                    Deliver(logging, line);
                } catch (py::error_already_set& e) {  // a failing filter, say: the other lines go on
                    e.discard_as_unraisable("QevVimoPyB: handing a log line to logging");
                }
            }
            if (dropped > 0)
                logging.attr("getLogger")("QevVimoPyB")
                    .attr("warning")(std::to_string(dropped) +
                                     " log lines of the library were dropped: Python did not take them in time");
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("QevVimoPyB: handing log lines to logging");
        } catch (const std::exception&) {
        }
    }

    static void Deliver(const py::module_& logging, const Line& line) {
        py::object logger = logging.attr("getLogger")(line.logger);
        if (!logger.attr("isEnabledFor")(line.level).cast<bool>()) return;
        py::object record = logger.attr("makeRecord")(line.logger, line.level, line.file, line.line_number,
                                                      line.message, py::tuple(), py::none(), line.function);
        // The record tells when and on which thread the library wrote the line, not when and
        // where it was handed over.
        const double handed_over = record.attr("created").cast<double>();
        record.attr("created") = line.created;
        record.attr("msecs") = std::floor((line.created - std::floor(line.created)) * 1000);
        record.attr("relativeCreated") =
            record.attr("relativeCreated").cast<double>() - (handed_over - line.created) * 1000;
        record.attr("threadName") = line.thread;
        try {
            record.attr("thread") = std::stoull(line.thread);
        } catch (const std::exception&) {
            record.attr("thread") = py::none();
        }
        logger.attr("handle")(record);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Line> m_lines;
    size_t m_dropped = 0;
    bool m_stopped = false;
    std::thread m_thread;
};

class PythonLoggingAppender : public log4cplus::Appender {
public:
    PythonLoggingAppender() = default;
    ~PythonLoggingAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        const auto since_epoch = event.getTimestamp().time_since_epoch();
        LineDelivery::Get().Add(Line{LOG4CPLUS_TSTRING_TO_STRING(event.getLoggerName()),
                                     PythonLevel(event.getLogLevel()),
                                     LOG4CPLUS_TSTRING_TO_STRING(event.getMessage()),
                                     LOG4CPLUS_TSTRING_TO_STRING(event.getFile()),
                                     LOG4CPLUS_TSTRING_TO_STRING(event.getFunction()),
                                     event.getLine(),
                                     LOG4CPLUS_TSTRING_TO_STRING(event.getThread()),
                                     std::chrono::duration<double>(since_epoch).count()});
    }
};

// With the interpreter lock held: every log4cplus logger (and every Python logger with a level of
// its own, whose log4cplus logger the library may make later) gets the threshold of the Python
// logger of its name, the root logger that of Python's root.
void FollowPythonLevels() {
    py::module_ logging = py::module_::import("logging");
    py::object manager = logging.attr("Logger").attr("manager");
    const int disabled = manager.attr("disable").cast<int>();
    auto threshold = [disabled](const py::handle& logger) {
        return Log4cplusThreshold(std::max(logger.attr("getEffectiveLevel")().cast<int>(), disabled + 1));
    };
    log4cplus::Logger::getRoot().setLogLevel(threshold(logging.attr("root")));
    std::set<std::string> names;
    for (const log4cplus::Logger& logger : log4cplus::Logger::getCurrentLoggers())
        names.insert(LOG4CPLUS_TSTRING_TO_STRING(logger.getName()));
    const py::object logger_class = logging.attr("Logger");
    for (const auto& [name, logger] : py::dict(manager.attr("loggerDict")))
        if (py::isinstance(logger, logger_class) && logger.attr("level").cast<int>() != 0)
            names.insert(name.cast<std::string>());
    for (const std::string& name : names)
        log4cplus::Logger::getInstance(LOG4CPLUS_STRING_TO_TSTRING(name))
            .setLogLevel(threshold(logging.attr("getLogger")(name)));
}

}  // namespace

void installLogBridge() {
    log4cplus::initialize();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    if (!root.getAllAppenders().empty()) return;  // configured by the application: left alone
    py::module_ logging = py::module_::import("logging");
    if (logging.attr("getLevelName")(PYTHON_TRACE).cast<std::string>() == "Level 5")
        logging.attr("addLevelName")(PYTHON_TRACE, "TRACE");
    // Every change of a Python level clears the manager's level cache: follow it from there.
    py::object manager = logging.attr("Logger").attr("manager");
    if (py::hasattr(manager, "_clear_cache")) {
        py::object clear_cache = manager.attr("_clear_cache");
        manager.attr("_clear_cache") = py::cpp_function([clear_cache] {
            clear_cache();
            FollowPythonLevels();
        });
    }
    FollowPythonLevels();
    root.addAppender(log4cplus::SharedAppenderPtr(new PythonLoggingAppender()));
}

void stopLogBridge() { LineDelivery::Get().Stop(); }

}  // namespace zorv::vimo::pybind
