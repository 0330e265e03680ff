/*
 * Checks that a logger fetched by name is the one a LogCapture on the same name listens to, and
 * that the layout patterns keep their text.
 */
#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>

#include "LogCapture.h"
#include "log/QevLogManager.h"

using zorv::log::QevLogManager;
using zorv::log::testing::LogCapture;

TEST(QevLogManager, GivesTheNamedLoggerAndCaptureSeesItsLines) {
    // Must exist before the first line is logged; it also lowers the level to TRACE, without which
    // "second" might be dropped.
    LogCapture capture("QevLogManagerTest");
    auto logger = QevLogManager::GetLogger("QevLogManagerTest");
    EXPECT_EQ(LOG4CPLUS_TSTRING_TO_STRING(logger.getName()), "QevLogManagerTest");
    LOG4CPLUS_WARN(logger, "first " << 1);
    LOG4CPLUS_TRACE(logger, "second");
    EXPECT_EQ(capture.Messages(log4cplus::WARN_LOG_LEVEL), std::vector<std::string>{"first 1"});
    EXPECT_EQ(capture.Count(log4cplus::TRACE_LOG_LEVEL, "second"), 1u);
    // Count() matches level and text together, so the TRACE line does not count as DEBUG.
    EXPECT_EQ(capture.Count(log4cplus::DEBUG_LOG_LEVEL, "second"), 0u);
}

TEST(QevLogManager, LayoutPatterns) {
    EXPECT_STREQ(QevLogManager::SIMPLE_LAYOUT_PATTERN, "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n");
    EXPECT_NE(std::string(QevLogManager::DETAILED_LAYOUT_PATTERN).find("LogID=%c.%M-%L"), std::string::npos);
}
