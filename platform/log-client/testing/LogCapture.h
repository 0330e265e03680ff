/*
 * Gathers log events in memory for a test to query. LogCapture lowers the logger's level and
 * attaches a CapturingAppender, whose append() stores level and text under a mutex. Queries copy
 * the stored lines and filter the copy, so a result does not change when more lines arrive. The
 * capture must be alive while the code under test logs.
 */
#pragma once
// Test support: attaches an appender to one logger and keeps every line it receives, so tests can
// check exact texts and levels. Detaches on destruction and restores the logger's level.

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zorv::log::testing {

struct CapturedLine {
    log4cplus::LogLevel level;
    std::string message;
};

class CapturingAppender : public log4cplus::Appender {
public:
    CapturingAppender() = default;
    // log4cplus expects this call in the derived destructor, because it closes the appender
    // through virtual calls that no longer reach this class once the base destructor runs.
    ~CapturingAppender() override { destructorImpl(); }
    void close() override {}

    std::vector<CapturedLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        // A line may arrive from another thread while a test calls Lines() or Clear().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({event.getLogLevel(), LOG4CPLUS_TSTRING_TO_STRING(event.getMessage())});
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name)
        : m_logger(log4cplus::Logger::getInstance(LOG4CPLUS_STRING_TO_TSTRING(logger_name))),
          m_previous_level(m_logger.getLogLevel()),
          m_appender(new CapturingAppender()) {
        // The first capture creates this and later ones share it; as a static it lasts until the
        // program ends, not just for one test.
        static log4cplus::Initializer initializer;
        // TRACE lets through the lines that the logger's usual level might drop.
        m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        m_logger.addAppender(m_appender);
    }
    ~LogCapture() {
        m_logger.removeAppender(m_appender);
        m_logger.setLogLevel(m_previous_level);
    }
    // A copy would detach the appender and reset the level a second time, while the other object
    // was still capturing.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const { return Appender().Lines(); }
    void Clear() { Appender().Clear(); }

    // Messages written at `level`, in order.
    std::vector<std::string> Messages(log4cplus::LogLevel level) const {
        std::vector<std::string> result;
        for (const auto& line : Lines())
            if (line.level == level) result.push_back(line.message);
        return result;
    }
    // Counts exact matches of the whole message, not lines that merely contain it.
    size_t Count(log4cplus::LogLevel level, const std::string& message) const {
        auto messages = Messages(level);
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }

private:
    // The cast holds because the constructor puts a CapturingAppender there and nothing replaces
    // it.
    CapturingAppender& Appender() const { return static_cast<CapturingAppender&>(*m_appender); }

    // Must stay declared before m_previous_level, whose initializer reads the level from it.
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_previous_level;
    log4cplus::SharedAppenderPtr m_appender;
};

}  // namespace zorv::log::testing
