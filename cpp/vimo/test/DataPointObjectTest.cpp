// The data point object without a store: the factory, and the metadata cache with its failure
// translations.
#include <gtest/gtest.h>

#include "meta/MdVimoNumber.h"
#include "qevVimoDataPoint.h"
#include "support/TemporaryConfigStore.h"

using namespace zorv::vimo;
using zorv::config::testing::InjectedFailure;
using zorv::config::testing::InjectFailure;
using zorv::kesh::Uri;
using zorv::vimo::testing::TemporaryConfigStore;
namespace meta = zorv::config::classes::meta;

namespace {

// Passes no initial value and no provider. What the tests below observe therefore depends on the
// type code and the stored configuration.
std::shared_ptr<QevVimoTypedDataBase> Make(const Uri& uri, QevBasicDataType type) {
    std::shared_ptr<QevVimoDpValueBase> no_value;
    return QevVimoDataPointFactory::CreateDataPoint(uri, type, no_value, nullptr, nullptr, nullptr, false);
}

// The cast yields null when the factory built an instance for another value type, so a non-null
// result shows which T the code was mapped to. Callers that dereference the result rely on type
// and T matching.
template <class T>
std::shared_ptr<QevVimoDataPoint<T>> MakeTyped(const Uri& uri, QevBasicDataType type) {
    return std::dynamic_pointer_cast<QevVimoDataPoint<T>>(Make(uri, type));
}

TEST(QevVimoDataPointFactory, MakesTheInstanceOfTheCode) {
    const Uri uri("qev.vimo:///factory/dp");
    // The matrix code shares its value class with a vector: the elements lie in one flat
    // std::vector<double>.
    EXPECT_NE(MakeTyped<std::vector<double>>(uri, QevBasicDataType::MATRIX2D_DOUBLE), nullptr);
    EXPECT_NE(MakeTyped<BinaryData>(uri, QevBasicDataType::BINARY), nullptr);
    EXPECT_NE(MakeTyped<bool>(uri, QevBasicDataType::BOOLEAN), nullptr);
    EXPECT_NE(MakeTyped<std::vector<std::string>>(uri, QevBasicDataType::VECTOR_STRING), nullptr);
    try {
        // The cast is needed to hand over a number for which the factory has no instance. FAIL()
        // records the failure and leaves the test without throwing, so the handler below cannot
        // swallow it.
        Make(uri, static_cast<QevBasicDataType>(24));
        FAIL();
    } catch (const QevVimoException& e) {
        EXPECT_STREQ(e.what(), "Storage for this type not supported: type code 24 for data point uri: "
                               "qev.vimo:///factory/dp");
    }
}

class DataPointObjectTest : public ::testing::Test {
protected:
    // The node refers to the metadata by instance name only, so the caller must have set that name
    // on the metadata before.
    void Define(const Uri& uri, const std::shared_ptr<zorv::config::QevDataPointMetadataBase>& metadata) {
        TemporaryConfigStore::SaveMetadata(metadata);
        TemporaryConfigStore::SaveDataPointNode(uri, metadata->getInstanceName());
    }
    TemporaryConfigStore store;
};

TEST_F(DataPointObjectTest, MetadataIsFetchedOnceAndCached) {
    const Uri uri("qev.vimo:///object/cached");
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName("ObjectCached");
    Define(uri, metadata);
    auto data_point = MakeTyped<double>(uri, QevBasicDataType::DOUBLE);
    // This first call loads the metadata and fills the cache. It has to come before the failures
    // are injected, otherwise it would run into one of them.
    EXPECT_EQ(data_point->GetType(), QevBasicDataType::DOUBLE);
    // Further calls never reach the configuration service.
    InjectFailure(InjectedFailure::ConfigException, "must not be called", 10);
    EXPECT_EQ(data_point->GetType(), QevBasicDataType::DOUBLE);
    EXPECT_EQ(data_point->GetMetadata()->getInstanceName(), "ObjectCached");
    // All 10 failures are still waiting, which also rules out a call that met one and hid it: the
    // count would then be 9.
    EXPECT_EQ(zorv::config::testing::PendingInjectedFailures(), 10);
}

TEST_F(DataPointObjectTest, MetadataOfAnotherTypeIsRefusedEveryTime) {
    const Uri uri("qev.vimo:///object/mismatch");
    auto metadata = std::make_shared<meta::MdVimoNumber<int32_t>>();
    metadata->setInstanceName("ObjectInt");
    Define(uri, metadata);
    auto data_point = MakeTyped<double>(uri, QevBasicDataType::DOUBLE);
    // The second round shows that the refused metadata was not left in the cache. If it were,
    // GetType would return without throwing and reach FAIL().
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            data_point->GetType();
            FAIL();
        } catch (const QevVimoInvalidTypeException& e) {
            EXPECT_STREQ(e.what(), "Metadata instance: ObjectInt of data point uri: qev.vimo:///object/mismatch is of "
                                   "type INT32, expected DOUBLE");
        }
    }
}

TEST_F(DataPointObjectTest, ConfigurationFailuresAreTranslated) {
    const Uri uri("qev.vimo:///object/failing");
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName("ObjectFailing");
    Define(uri, metadata);
    struct Row {
        InjectedFailure failure;
        std::string expected;
    };
    // Only the config exception passes the injected text "boom" on; the other two messages are
    // built from the uri.
    const std::vector<Row> rows = {
        {InjectedFailure::PathNotFound, "The data point qev.vimo:///object/failing with this name does not exist."},
        {InjectedFailure::ConfigException,
         "QevVimoStorageError:Storage exception occurred: Unexpected config exception occurred: boom"},
        {InjectedFailure::Timeout,
         "Timeout while trying to connect to config server and retrieving configuration for "
         "qev.vimo:///object/failing .Check the config service settings"},
    };
    for (const auto& row : rows) {
        // Each row needs a new object: the successful GetType at the end of a row fills the cache,
        // and a reused object would never reach the next injected failure.
        auto data_point = MakeTyped<double>(uri, QevBasicDataType::DOUBLE);
        // A single failure is injected, so GetMetadata uses it up and the GetType at the end of
        // the row gets through.
        InjectFailure(row.failure, "boom", 1, "RetrieveMetadata");
        try {
            data_point->GetMetadata();
            // Unlike FAIL(), this does not leave the test, so the remaining rows are still
            // checked.
            ADD_FAILURE() << row.expected;
        } catch (const QevVimoException& e) {
            EXPECT_EQ(std::string(e.what()), row.expected);
        }
        // Nothing was cached: the next call succeeds.
        EXPECT_EQ(data_point->GetType(), QevBasicDataType::DOUBLE);
    }
    // A node of another class is no data point.
    zorv::config::QevConfigClient::DeleteConfig(TemporaryConfigStore::ConfigUri(uri), -1);
    zorv::config::QevConfigClient::SaveTargetConfig(TemporaryConfigStore::ConfigUri(uri),
                                                    std::make_shared<zorv::config::classes::QevVimoConfigClass>());
    // Again a new object, because those from the loop have their metadata cached and would answer
    // without looking at the replaced node.
    EXPECT_THROW(MakeTyped<double>(uri, QevBasicDataType::DOUBLE)->GetType(), QevVimoDpUndefinedException);
}

}  // namespace
