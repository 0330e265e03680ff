/*
 * Checks the metadata classes from the allocation by class name and type text to the JSON round
 * trip. The first tests go through QevDataPointMetadataFactory, and so through the allocators that
 * the library registers on loading; the others mostly construct the classes directly to look at
 * type codes, attributes, copying and validation. Two kinds of state are kept apart throughout:
 * plain members such as default_value_ and allowed_values_, and attributes, which live as entries
 * of a separate node and are reached by get_ and set_ accessors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/Serialization.h"
#include "meta/MdVimo.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoBinary.h"
#include "meta/MdVimoBoolean.h"
#include "meta/MdVimoMatrix.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::classes::meta;
using namespace zorv::common;
using Metadata = std::shared_ptr<QevDataPointMetadataBase>;

// Gives a predicate that holds only for the exact class C. The typeid of the dereferenced pointer
// is the dynamic type, so a derived class is refused where a dynamic cast would accept it: an
// MdVimoMatrix<double> does not pass as MdVimoArray<double>. A null pointer gives false before it
// is dereferenced.
template <class C>
std::function<bool(const Metadata&)> is() {
    return [](const Metadata& metadata) { return metadata && typeid(*metadata) == typeid(C); };
}

// One row of the allocation table. The type is the code that the new instance must report, which
// can differ from the text it was made from: an MdVimoArray made from DOUBLE reports
// VECTOR_DOUBLE.
struct AllocationCase {
    std::string class_name;
    std::string type_text;
    std::function<bool(const Metadata&)> is_expected;
    QevBasicDataType type;
};

TEST(MetadataAllocation, ByClassNameAndTypeText) {
    // For MdVimoArray and VECTOR_DOUBLE, allocateByType first tries the array of
    // std::vector<double>, gets QevUnknownDataTypeError and then makes MdVimoArray<double>. MdVimo
    // with MATRIX2D_DOUBLE needs no fallback, but its value type is a plain std::vector<double>,
    // so it reports VECTOR_DOUBLE. The last three rows pass texts that do not matter, since those
    // allocators ignore them.
    const std::vector<AllocationCase> cases = {
        {"MdVimo", "VECTOR_DOUBLE", is<MdVimo<std::vector<double>>>(), VECTOR_DOUBLE},
        {"MdVimo", "MATRIX2D_DOUBLE", is<MdVimo<std::vector<double>>>(), VECTOR_DOUBLE},
        {"MdVimo", "BOOLEAN", is<MdVimo<bool>>(), BOOLEAN},
        {"MdVimo", "BINARY", is<MdVimo<BinaryData>>(), BINARY},
        {"MdVimoNumber", "INT8", is<MdVimoNumber<int8_t>>(), INT8},
        {"MdVimoNumber", "UINT64", is<MdVimoNumber<uint64_t>>(), UINT64},
        {"MdVimoArray", "DOUBLE", is<MdVimoArray<double>>(), VECTOR_DOUBLE},
        {"MdVimoArray", "VECTOR_DOUBLE", is<MdVimoArray<double>>(), VECTOR_DOUBLE},  // falls back to the element
        {"MdVimoArray", "VECTOR_STRING", is<MdVimoArray<std::string>>(), VECTOR_STRING},
        {"MdVimoArray", "UINT8", is<MdVimoArray<uint8_t>>(), BINARY},
        {"MdVimoMatrix", "MATRIX2D_DOUBLE", is<MdVimoMatrix<double>>(), MATRIX2D_DOUBLE},
        {"MdVimoMatrix", "INT16", is<MdVimoMatrix<int16_t>>(), MATRIX2D_INT16},
        {"MdVimoMatrix", "VECTOR_STRING", is<MdVimoMatrix<std::string>>(), VECTOR_STRING},
        {"MdVimoString", "whatever", is<MdVimoString>(), STRING},
        {"MdVimoBoolean", "", is<MdVimoBoolean>(), BOOLEAN},
        {"MdVimoBinary", "DOUBLE", is<MdVimoBinary>(), BINARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_name + " " + c.type_text);
        auto metadata = QevDataPointMetadataFactory::getNewMetadataInstance("Instance", c.class_name, c.type_text);
        EXPECT_TRUE(c.is_expected(metadata)) << typeid(*metadata).name();
        EXPECT_EQ(metadata->getClassName(), c.class_name);
        EXPECT_EQ(metadata->getInstanceName(), "Instance");
        EXPECT_EQ(metadata->getType(), c.type);
    }
}

TEST(MetadataAllocation, TypesWithoutAClassAreUnknown) {
    try {
        QevDataPointMetadataFactory::getNewMetadataInstance("x", "MdVimo", "FLOAT128");
        // The text fails before a class is chosen, and the allocator lets that exception through
        // with the text still in it. Reaching FAIL means that nothing was thrown.
        FAIL();
    } catch (const QevUnknownDataTypeError& e) {
        EXPECT_EQ(e.getTypeText(), "FLOAT128");
    }
    // No list of these element types has a code, and only vector texts fall back.
    for (const char* type : {"BOOLEAN", "INT8", "UINT32", "BINARY"}) {
        SCOPED_TRACE(type);
        // BINARY raises because allocateByType keeps BinaryData out of its fallback branch;
        // otherwise the element type would be tried, and an array of UINT8 does exist.
        EXPECT_THROW(QevDataPointMetadataFactory::getNewMetadataInstance("x", "MdVimoArray", type), QevUnknownDataTypeError);
    }
}

// Array and matrix of double hold the same std::vector<double>, so the code cannot come from the
// value type; the class decides.
TEST(MetadataClasses, MatrixRuleFollowsTheClass) {
    MdVimoArray<double> array;
    array.setInstanceName("VimoDoubleMatrixStd");  // the instance name plays no part
    EXPECT_EQ(array.getType(), VECTOR_DOUBLE);
    EXPECT_EQ(MdVimoMatrix<double>().getType(), MATRIX2D_DOUBLE);
    EXPECT_EQ(MdVimoMatrix<int64_t>().getType(), MATRIX2D_INT64);
    EXPECT_EQ(MdVimoMatrix<std::string>().getType(), VECTOR_STRING);
}

TEST(MetadataClasses, AttributeAccessors) {
    MdVimo<double> plain;
    EXPECT_THROW(plain.get_maxAge(), QevPathNotFound);
    EXPECT_THROW(plain.get_qualityExpression(), QevPathNotFound);
    plain.set_maxAge(10);
    EXPECT_EQ(plain.get_maxAge(), 10);

    // The matrix inherits size from MdVimoArray without a default, so it raises until set, while
    // width falls back to its declared 2.
    MdVimoMatrix<double> matrix;
    EXPECT_EQ(matrix.get_width(), 2);
    EXPECT_THROW(matrix.get_size(), QevPathNotFound);
    matrix.set_width(3);
    matrix.set_size(12);
    EXPECT_EQ(matrix.get_width(), 3);
    EXPECT_EQ(matrix.get_size(), 12);

    MdVimoNumber<float> number;
    number.set_units("kPa");
    EXPECT_EQ(number.get_units(), "kPa");
}

TEST(MetadataClasses, CopiesShareTheAttributeNode) {
    MdVimoNumber<double> original;
    original.default_value_ = 1.5;
    original.allowed_values_ = {1.5, 2.5};
    original.min_limit_ = 1;
    original.max_limit_ = 3;
    original.setChecked(true);
    original.set_formula("a+b");

    MdVimoNumber<double> copy(original);
    EXPECT_EQ(copy.default_value_, 1.5);
    EXPECT_EQ(copy.allowed_values_, original.allowed_values_);
    EXPECT_EQ(copy.max_limit_, 3);
    EXPECT_TRUE(copy.isChecked());
    EXPECT_EQ(copy.get_formula(), "a+b");
    // The attribute node is shared, so a write through the copy shows in the original: "a+b"
    // becomes "c" there too. Copying is no way to get independent attributes.
    copy.set_formula("c");
    EXPECT_EQ(original.get_formula(), "c");
}

// An attribute setter differs from the plain setters of the configuration nodes: it creates a
// default metadata only when the entry is new, and otherwise validates against the one already
// there.
TEST(MetadataClasses, SetFormulaKeepsAnExistingEntrysMetadata) {
    MdVimo<int32_t> metadata;
    metadata.set_formula("x");
    auto created = metadata.getAdditionalData()->getDataPointBase("formula")->getMetadata();
    EXPECT_EQ(created->getClassName(), "MdBase");  // the default metadata of STRING
    EXPECT_EQ(created->getType(), STRING);

    auto restricted = std::make_shared<MdBase<std::string>>();
    restricted->allowed_values_ = {"a", "b"};
    // Replaces the entry directly in the attribute node, so that it now carries a restriction
    // which set_formula has to respect.
    metadata.getAdditionalData()->setValue<std::string>("formula", "a", restricted);
    metadata.set_formula("b");
    EXPECT_EQ(metadata.getAdditionalData()->getDataPointBase("formula")->getMetadata(), restricted);
    EXPECT_THROW(metadata.set_formula("c"), QevConfigAllowedValuesException);
    EXPECT_EQ(metadata.get_formula(), "b");
}

TEST(MetadataClasses, StringAllowedValuesAttributeDoesNotValidate) {
    MdVimoString metadata;
    EXPECT_THROW(metadata.get_allowedValues(), QevPathNotFound);
    metadata.set_allowedValues({"a"});
    EXPECT_EQ(metadata.get_allowedValues(), std::vector<std::string>{"a"});
    EXPECT_NO_THROW(metadata.validate("b"));
    // This is the plain member, not the attribute set above; only now does validation refuse "b".
    metadata.allowed_values_ = {"a"};
    EXPECT_THROW(metadata.validate("b"), QevConfigAllowedValuesException);
}

// Every class, made the way the store makes it, survives its JSON form with every field.
TEST(MetadataClasses, RoundTripThroughTheStoreForm) {
    std::vector<Metadata> originals;
    // Returns the pointer that the vector also holds, so changes made through the typed casts
    // below reach the objects that the loop serializes.
    auto add = [&](const std::string& class_name, const std::string& type, const std::string& name) {
        originals.push_back(QevDataPointMetadataFactory::getNewMetadataInstance(name, class_name, type));
        return originals.back();
    };
    auto number = std::dynamic_pointer_cast<MdVimoNumber<int8_t>>(add("MdVimoNumber", "INT8", "VimoInt8Std"));
    number->setChecked(true);
    number->min_limit_ = -10;
    number->max_limit_ = 33;
    number->allowed_values_ = {0, 10, 32};
    number->set_units("pcs");
    number->set_maxAge(60);
    number->set_qualityExpression("q > 1");
    auto matrix = std::dynamic_pointer_cast<MdVimoMatrix<double>>(add("MdVimoMatrix", "MATRIX2D_DOUBLE", "VimoDoubleMatrixStd"));
    matrix->set_width(4);
    matrix->set_size(16);
    matrix->default_value_ = {0.1, 0.2};
    matrix->setMaxSize(64);
    auto strings = std::dynamic_pointer_cast<MdVimoArray<std::string>>(add("MdVimoArray", "VECTOR_STRING", "VimoStrArr"));
    strings->default_value_ = {"a", ""};
    auto text = std::dynamic_pointer_cast<MdVimoString>(add("MdVimoString", "STRING", "VimoStringStd"));
    text->set_allowedValues({"on", "off"});
    text->allowed_values_ = {"on", "off"};
    text->set_dataTypeGroup("switches");
    auto flag = std::dynamic_pointer_cast<MdVimoBoolean>(add("MdVimoBoolean", "BOOLEAN", "VimoBoolStd"));
    flag->default_value_ = true;
    add("MdVimoBinary", "BINARY", "VimoBinaryStd");
    add("MdVimo", "UINT16", "VimoUint16");
    // This array reports BINARY, but the allocator would refuse that text for MdVimoArray. The
    // copy can be rebuilt because getAllocatorTypeName gives the text of the element type instead.
    add("MdVimoArray", "UINT8", "Bytes");

    for (const auto& original : originals) {
        SCOPED_TRACE(original->getInstanceName());
        auto copy = serialization::metadataFromJson(serialization::metadataToJson(*original));
        EXPECT_EQ(typeid(*copy), typeid(*original));
        EXPECT_EQ(copy->get_property_tree(), original->get_property_tree());
        EXPECT_EQ(copy->getType(), original->getType());
    }
    // Equal trees would not reveal a field that is dropped on both sides, so some values are read
    // from the copy itself.
    auto matrix_copy = std::dynamic_pointer_cast<MdVimoMatrix<double>>(
        serialization::metadataFromJson(serialization::metadataToJson(*matrix)));
    ASSERT_NE(matrix_copy, nullptr);
    EXPECT_EQ(matrix_copy->get_width(), 4);
    EXPECT_EQ(matrix_copy->default_value_, (std::vector<double>{0.1, 0.2}));
}

}  // namespace
