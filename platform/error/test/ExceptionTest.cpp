/*
 * Checks what CreateExceptionObject and its macro record about a raise site, and how the resulting
 * exception copies, dumps its stack and is caught. Most cases start from RaiseSite(), whose fixed
 * arguments are the values the assertions expect back.
 */
#include <gtest/gtest.h>

#include "error/CreateExceptionObject.h"
#include "error/QevBaseException.h"

namespace sample {
class SampleException : public zorv::error::QevBaseException {
public:
    explicit SampleException(const std::string& text) : QevBaseException("sample: " + text) {}
};
}  // namespace sample

namespace {

sample::SampleException RaiseSite() {
    return zorv::error::details::CreateExceptionObject<sample::SampleException>(0, "/a/b/c/source.cpp", 42,
                                                                               "ReadValue", "x");
}

TEST(CreateExceptionObject, StampsTheRaiseSite) {
    auto e = RaiseSite();
    EXPECT_STREQ(e.what(), "sample: x");
    EXPECT_EQ(e.getQevMessage(), "sample: x");
    // The directory part is dropped: "/a/b/c/source.cpp" is expected back as "source.cpp", through
    // both getters.
    EXPECT_EQ(e.GetFileName(), "source.cpp");
    EXPECT_EQ(e.getQevFileName(), "source.cpp");
    EXPECT_EQ(e.GetFunctionName(), "ReadValue");
    EXPECT_EQ(e.GetLineNumber(), 42u);
    EXPECT_EQ(e.getQevClassName(), "sample::SampleException");
    ASSERT_EQ(e.getQevExceptionStack().size(), 1u);
    EXPECT_EQ(e.getQevExceptionStack()[0], "sample::SampleException");
    EXPECT_EQ(e.GetSeverity(), "Exception");
    EXPECT_GT(e.getQevCreationDate(), 0);
}

TEST(CreateExceptionObject, MacroUsesTheCallingFunction) {
    auto e = QEV_CREATE_EXCEPTION(sample::SampleException, "y");
    // GoogleTest places the body of a TEST in a method named TestBody, so that is the calling
    // function the macro sees.
    EXPECT_EQ(e.GetFunctionName(), "TestBody");
    EXPECT_EQ(e.GetFileName(), "ExceptionTest.cpp");
}

TEST(QevException, CopiesShareTheirRecords) {
    auto original = RaiseSite();
    sample::SampleException copy = original;
    // Set on the original only after copying, so seeing it through the copy proves one shared
    // record rather than a duplicate.
    original.SetDetails("changed after copy");
    EXPECT_EQ(copy.GetDetails(), "changed after copy");
    EXPECT_STREQ(copy.what(), original.what());
}

TEST(QevException, StackIsSymbolisedOnRequest) {
    auto e = RaiseSite();
    EXPECT_FALSE(e.GetStackTraceAsString().empty());
    EXPECT_EQ(e.getQevStackTrace(), e.GetStackTraceAsString());
    EXPECT_NE(e.Dump().find("sample::SampleException: sample: x"), std::string::npos);
}

TEST(QevException, CaughtAsEveryBase) {
    try {
        // Thrown as the derived type and caught by reference, so the object is not sliced.
        throw RaiseSite();
    } catch (const zorv::kesh::KeshException& e) {
        EXPECT_STREQ(e.what(), "sample: x");
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
}

}  // namespace
