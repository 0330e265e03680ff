/*
 * Checks what the exceptions report and which base classes catch them. A table pairs deferred
 * throws with their exact texts, and one loop raises and compares them. The remaining tests look
 * at the details recorded where an exception is created, at copies of an exception that carries a
 * value, and at that exception for a list of value types.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "qevVimoExceptions.h"
#include "qevVimoValueTypes.h"

using namespace zorv::vimo;

namespace {

struct MessageCase {
    const char* name;
    std::function<void()> raise;
    std::string expected;
};

// Nothing is thrown until the returned closure is called. Arguments are captured by copy; string
// literals arrive as const char* and stay valid because literals live as long as the program.
template <class E, class... A>
std::function<void()> Raise(A... args) {
    return [=] { throw QEV_CREATE_EXCEPTION(E, args...); };
}

TEST(QevVimoExceptions, MessagesAreExact) {
    // The two "illegal" cases differ on purpose: no argument gives the default text, while an
    // explicit empty string stays empty. An empty uri leaves two spaces in "The data point  with",
    // because the text around it is fixed.
    const std::vector<MessageCase> cases = {
        {"exists", Raise<QevVimoDpExistsException>("qev.vimo:///a"), "The Data point qev.vimo:///a already exists."},
        {"quality", Raise<QevVimoDpQualityException>("u"), "The data point u quality is not OK."},
        {"undefined", Raise<QevVimoDpUndefinedException>("qev.vimo:///a"),
         "The data point qev.vimo:///a with this name does not exist."},
        {"undefined empty", Raise<QevVimoDpUndefinedException>(""), "The data point  with this name does not exist."},
        {"cyclic", Raise<QevVimoCyclicDependencyException>("u"),
         "The data point u formula expression contains references to the same data point."},
        {"constraints", Raise<QevVimoDpConstraintsException>("u"), "The value violates the data point u constraints."},
        {"uri", Raise<QevVimoInvalidUriException>("x"), "Violation of vimo uri constraints: x"},
        {"storage", Raise<QevVimoStorageError>("boom"), "QevVimoStorageError:Storage exception occurred: boom"},
        {"illegal default", Raise<QevVimoIllegalOperationException>(), "Illegal operation"},
        {"illegal empty", Raise<QevVimoIllegalOperationException>(""), ""},
        {"plain", Raise<QevVimoException>("text"), "text"},
        {"timeout", Raise<QevVimoTimeoutException>(""), ""},
        {"write disabled", Raise<QevVimoWriteDisabledException>("w"), "w"},
        {"undefined metadata", Raise<QevVimoUndefinedMetadataException>(""), ""},
        {"invalid type", Raise<QevVimoInvalidTypeException>("t"), "t"},
        {"expression", Raise<QevVimoExpressionException>("e"), "e"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Reached only when nothing was thrown; it records the failure and lets the loop go on
            // to the next case.
            ADD_FAILURE() << c.name << " did not raise";
        } catch (const QevVimoException& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
            EXPECT_EQ(e.getQevMessage(), c.expected) << c.name;
            EXPECT_EQ(e.GetSeverity(), "Exception");
        }
    }
}

// A function of its own, because the recorded function name is that of the code that creates the
// exception; inside a test body it would not be ReadValue.
void ReadValue() { throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, "qev.vimo:///x"); }

TEST(QevVimoExceptions, CreationHelperStampsTheRaiseSite) {
    try {
        ReadValue();
        FAIL();
    } catch (const QevVimoException& e) {
        EXPECT_EQ(e.GetFileName(), "ExceptionsTest.cpp");
        EXPECT_EQ(e.GetFunctionName(), "ReadValue");
        // Only checked to be set, so that adding lines above the throw does not break the test.
        EXPECT_GT(e.GetLineNumber(), 0u);
        EXPECT_EQ(e.getQevClassName(), "zorv::vimo::QevVimoDpUndefinedException");
        // One entry, the concrete class: its base classes are not listed.
        EXPECT_EQ(e.getQevExceptionStack(), std::vector<std::string>{"zorv::vimo::QevVimoDpUndefinedException"});
    }
}

TEST(QevVimoExceptions, QualityExceptionSharesItsValueAcrossCopies) {
    auto value = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 2.0});
    QevVimoDpQualityWithValueException<std::vector<double>> original("qev.vimo:///v", value);
    auto copy = original;
    // The same address means both exceptions refer to one vector, so copying the exception does
    // not duplicate the data.
    EXPECT_EQ(copy.GetValue().get(), value.get());
    EXPECT_EQ(std::string(copy.what()), "The data point qev.vimo:///v quality is not OK.");
}

// The pointer serves only to deduce T... from the tuple type; it is null and must not be
// dereferenced.
template <class... T>
void ExpectAllCaughtAsQualityException(std::tuple<T...>*) {
    auto check = [](auto tag) {
        using V = typename decltype(tag)::type;
        try {
            // The throw is unconditional, so no failure line is needed after it: an exception that
            // the handler below does not match leaves the function and fails the test.
            throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<V>, "u", std::make_shared<V>());
        } catch (const QevVimoDpQualityException& e) {
            EXPECT_EQ(std::string(e.what()), "The data point u quality is not OK.");
        }
    };
    (check(TypeTag<T>{}), ...);
}

TEST(QevVimoExceptions, EveryValueTypeIsCaughtAsQualityException) {
    using All = std::tuple<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double,
                           bool, std::string, std::vector<std::string>, std::vector<int16_t>, std::vector<int32_t>,
                           std::vector<int64_t>, std::vector<float>, std::vector<double>, BinaryData>;
    ExpectAllCaughtAsQualityException(static_cast<All*>(nullptr));
}

}  // namespace
