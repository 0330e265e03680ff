/*
 * Checks the two factories that turn texts into objects: one makes metadata from a type or class
 * name, the other makes nodes from a class name. Both look names up among registered classes, and
 * a test can add its own creator. Metadata can also be filled from a stored tree through a reader
 * that is bound to a provider and a version.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevNodeContainer.h"
#include "config/QevNodeFactory.h"

namespace {

using namespace zorv::config;
using zorv::common::QevBasicDataType;

// Type texts are case sensitive, and the exception carries the refused text for the message.
TEST(QevDataPointMetadataFactory, TypeTexts) {
    EXPECT_EQ(QevDataPointMetadataFactory::getTypeFromString("DOUBLE"), zorv::common::DOUBLE);
    EXPECT_EQ(QevDataPointMetadataFactory::getTypeFromString("MATRIX2D_INT64"), zorv::common::MATRIX2D_INT64);
    try {
        QevDataPointMetadataFactory::getTypeFromString("double");
        FAIL();
    } catch (const QevUnknownDataTypeError& e) {
        EXPECT_EQ(e.getTypeText(), "double");
    }
}

TEST(QevDataPointMetadataFactory, DefaultMetadataOfAType) {
    auto text = std::dynamic_pointer_cast<MdBase<std::string>>(
        QevDataPointMetadataFactory::getMetadataInstance(zorv::common::STRING));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->getClassName(), "MdBase");
    EXPECT_EQ(text->getMaxSize(), QevDataPointMetadataBase::DEFAULT_MAX_SIZE);
    EXPECT_NE(std::dynamic_pointer_cast<MdBase<bool>>(QevDataPointMetadataFactory::getMetadataInstance(zorv::common::BOOLEAN)),
              nullptr);
    auto matrix = QevDataPointMetadataFactory::getMetadataInstance(zorv::common::MATRIX2D_INT32);
    // A matrix has no container type of its own; its elements lie in a flat vector.
    EXPECT_NE(std::dynamic_pointer_cast<MdBase<std::vector<int32_t>>>(matrix), nullptr);
    // The cast makes a value outside the known types, which must be refused and not answered with
    // some default.
    EXPECT_THROW(QevDataPointMetadataFactory::getMetadataInstance(static_cast<QevBasicDataType>(24)),
                 QevUnknownDataTypeError);
}

TEST(QevDataPointMetadataFactory, NewInstancesByClassName) {
    auto list = QevDataPointMetadataFactory::getNewMetadataInstance("Servers", "MdBase", "VECTOR_STRING");
    EXPECT_NE(std::dynamic_pointer_cast<MdBase<std::vector<std::string>>>(list), nullptr);
    EXPECT_EQ(list->getInstanceName(), "Servers");
    // MdStringArray has a fixed value type, so the type text isn't evaluated. For MdBase it
    // selects the value type, and an unknown text is an error.
    auto array = QevDataPointMetadataFactory::getNewMetadataInstance("Uris", "MdStringArray", "anything");
    EXPECT_NE(std::dynamic_pointer_cast<MdStringArray>(array), nullptr);
    EXPECT_THROW(QevDataPointMetadataFactory::getNewMetadataInstance("x", "NoSuchClass", "INT32"), QevConfigException);
    EXPECT_THROW(QevDataPointMetadataFactory::getNewMetadataInstance("x", "MdBase", "INT128"), QevUnknownDataTypeError);

    std::string seen_type;
    // The creator receives the type text as the caller gave it and decides on its own what to make
    // of it.
    QevDataPointMetadataFactory::registerMetadataClass("FactoryTestClass", [&](const std::string& type) {
        seen_type = type;
        return QevDataPointMetadataFactory::getMetadataInstance(QevDataPointMetadataFactory::getTypeFromString(type));
    });
    EXPECT_TRUE(QevDataPointMetadataFactory::isMetadataClassRegistered("FactoryTestClass"));
    auto made = QevDataPointMetadataFactory::getNewMetadataInstance("n", "FactoryTestClass", "UINT16");
    EXPECT_EQ(seen_type, "UINT16");
    EXPECT_EQ(made->getType(), zorv::common::UINT16);
}

// Gives its tree for version 3 only, so a filled result proves that the reader passed on its own
// version.
class TreeProvider : public QevDataProvider {
public:
    explicit TreeProvider(boost::property_tree::ptree tree) : m_tree(std::move(tree)) {}
    std::optional<boost::property_tree::ptree> readTree(int64_t version) const override {
        return version == 3 ? std::optional(m_tree) : std::nullopt;
    }

private:
    boost::property_tree::ptree m_tree;
};

TEST(QevDataPointMetadataFactory, InstancesThroughAReader) {
    // With a provider that has no tree the name can still serve as a type text: "INT64" gives
    // default metadata, while "Nothing" is neither a type nor a class.
    QevDataProviderReader empty(std::make_shared<QevDummyDataProvider>(), 0);
    auto by_type = QevDataPointMetadataFactory::getMetadataInstance("INT64", empty);
    EXPECT_NE(std::dynamic_pointer_cast<MdBase<int64_t>>(by_type), nullptr);
    EXPECT_THROW(QevDataPointMetadataFactory::getMetadataInstance("Nothing", empty), QevUnknownDataTypeError);

    MdBase<double> stored;
    stored.setInstanceName("Stored");
    stored.default_value_ = 2.5;
    // Here the name is a class, and the value type double has to come from the tree, since the
    // call itself mentions none.
    auto provider = std::make_shared<TreeProvider>(stored.get_property_tree());
    auto filled = std::dynamic_pointer_cast<MdBase<double>>(
        QevDataPointMetadataFactory::getMetadataInstance("MdBase", QevDataProviderReader(provider, 3)));
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->default_value_, 2.5);
    EXPECT_EQ(filled->getInstanceName(), "Stored");
}

// Overriding the class name alone doesn't make the class known to the factory.
class SampleNode : public QevNodeContainer {
public:
    std::string getClassName() const override { return "FactoryTestNode"; }
};

TEST(QevNodeFactory, CreatesByClassName) {
    EXPECT_EQ(QevNodeFactory::createNode("QevNodeContainer")->getClassName(), "QevNodeContainer");
    // The refusal has to be checked first, because the registration below outlasts the call.
    EXPECT_THROW(QevNodeFactory::createNode("FactoryTestNode"), QevConfigException);
    QevNodeFactory::registerNodeClass("FactoryTestNode", [] { return std::make_shared<SampleNode>(); });
    EXPECT_TRUE(QevNodeFactory::isNodeClassRegistered("FactoryTestNode"));
    EXPECT_NE(std::dynamic_pointer_cast<SampleNode>(QevNodeFactory::createNode("FactoryTestNode")), nullptr);
}

}  // namespace
