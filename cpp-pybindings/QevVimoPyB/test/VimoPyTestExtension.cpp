// Test-only extension module for the pytest suite of QevVimoPyB: raises each library exception on
// demand (to exercise the translation from Python), stores data point configuration nodes (to
// create data points through a provider without the database facade) and logs through log4cplus
// as the library does (to exercise the bridge into Python's logging), and writes texts of any bytes
// as a C++ program may (to exercise reading texts that are no UTF-8).

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "kesh/Uri.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoDataPoint.h"
#include "qevVimoExceptions.h"
#include "qevVimoGlobal.h"
#include "qevVimoListenerCall.h"
#include "qevVimoUtil.h"
#include "support/DrivenListenerClock.h"

namespace py = pybind11;
using namespace zorv::vimo;

namespace {

template <class E>
std::function<void()> Thrower() {
    return [] { throw QEV_CREATE_EXCEPTION(E, "raised by the test extension"); };
}

const std::map<std::string, std::function<void()>>& Throwers() {
    static const std::map<std::string, std::function<void()>> throwers = {
        {"QevVimoException", Thrower<QevVimoException>()},
        {"QevVimoDpExistsException", Thrower<QevVimoDpExistsException>()},
        {"QevVimoDpQualityException", Thrower<QevVimoDpQualityException>()},
        {"QevVimoDpUndefinedException", Thrower<QevVimoDpUndefinedException>()},
        {"QevVimoCyclicDependencyException", Thrower<QevVimoCyclicDependencyException>()},
        {"QevVimoDpConstraintsException", Thrower<QevVimoDpConstraintsException>()},
        {"QevVimoInvalidUriException", Thrower<QevVimoInvalidUriException>()},
        {"QevVimoStorageError", Thrower<QevVimoStorageError>()},
        {"QevVimoExpressionException", Thrower<QevVimoExpressionException>()},
        {"QevVimoIllegalOperationException", Thrower<QevVimoIllegalOperationException>()},
        {"QevVimoInvalidTypeException", Thrower<QevVimoInvalidTypeException>()},
        {"QevVimoWriteDisabledException", Thrower<QevVimoWriteDisabledException>()},
        {"QevVimoUndefinedMetadataException", Thrower<QevVimoUndefinedMetadataException>()},
        {"QevVimoTimeoutException", Thrower<QevVimoTimeoutException>()},
        {"std::out_of_range", [] { throw std::out_of_range("index out of range"); }},
    };
    return throwers;
}

// Installed by drive_listener_failure_clock until release_listener_failure_clock.
std::optional<testing::DrivenListenerClock>& DrivenClock() {
    static std::optional<testing::DrivenListenerClock> clock;
    return clock;
}

}  // namespace

PYBIND11_MODULE(vimo_pytest_ext, m) {
    m.def("exception_names", [] {
        py::list names;
        for (const auto& entry : Throwers()) names.append(entry.first);
        return names;
    });
    m.def("throw_library_exception", [](const std::string& name) { Throwers().at(name)(); });
    // What this module's own copy of the header code sees of the process-wide objects.
    m.def("pub_sub_provider", [] { return QevVimoProviderFactory::GetPubSubDataPointProvider(); });
    m.def("data_points_path", [] { return QevVimoGlobal::GetTargetConfigDataPointsPath(); });
    // Whether a log4cplus logger passes lines of a level (a line it does not pass costs nothing).
    m.def("log_enabled", [](const std::string& logger, int level) {
        return log4cplus::Logger::getInstance(logger).isEnabledFor(level);
    });
    // Configures log4cplus as a C++ program would: lines "logger|level|text" on standard error.
    m.def("configure_log4cplus", [] {
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true));
        console->setLayout(std::make_unique<log4cplus::PatternLayout>("%c|%p|%m%n"));
        log4cplus::Logger::getRoot().addAppender(console);
    });
    // Writes a line on a thread of its own and waits for it, holding the interpreter lock all along.
    m.def("log_from_library_thread", [](const std::string& logger, int level, const std::string& text) {
        std::thread([&] { log4cplus::Logger::getInstance(logger).log(level, text, __FILE__, __LINE__); }).join();
    });
    // The interval between two reports of one listener callback's failures, in seconds; returns the
    // one before.
    m.def("set_listener_failure_report_interval", [](double seconds) {
        const auto previous = ListenerCall::SetReportInterval(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        return std::chrono::duration<double>(previous).count();
    });
    // The clock of the listener failure reports, moved only by advance_listener_failure_clock
    // (seconds) until release_listener_failure_clock.
    m.def("drive_listener_failure_clock", [] { DrivenClock().emplace(); });
    m.def("advance_listener_failure_clock", [](double seconds) {
        if (!DrivenClock()) throw std::logic_error("the listener failure clock is not driven");
        DrivenClock()->Advance(std::chrono::duration_cast<testing::DrivenListenerClock::Clock::duration>(
            std::chrono::duration<double>(seconds)));
    });
    m.def("release_listener_failure_clock", [] { DrivenClock().reset(); });
    // The node of a data point; `notification_only` sets the key that Python cannot set.
    m.def("save_data_point_node",
          [](const zorv::kesh::Uri& uri, const std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo>& node,
             bool notification_only) {
              node->set_isSubscriptionNotificationOnly(notification_only);
              zorv::config::QevConfigClient::SaveTargetConfig(
                  zorv::kesh::Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + uri.path()), node);
          });
    // Writes the bytes as the value of a STRING data point, or each as an element of a VECTOR_STRING
    // one, through the library's C++ interface.
    m.def(
        "write_text_bytes",
        [](const std::shared_ptr<QevVimoDataPoint<std::string>>& data_point, const std::string& bytes) {
            data_point->WriteValue(bytes, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, nullptr);
        },
        py::call_guard<py::gil_scoped_release>());
    m.def(
        "write_text_bytes",
        [](const std::shared_ptr<QevVimoDataPoint<std::vector<std::string>>>& data_point,
           const std::vector<std::string>& elements) {
            data_point->WriteValue(elements, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, nullptr);
        },
        py::call_guard<py::gil_scoped_release>());
}
