/*
 * Checks the seed documents from two sides: the committed files against the text the generator
 * code produces, and the metadata and configuration the client reads back after the qev-config
 * tool has loaded them. The second test uses the StoreTest fixture, which puts a temporary store
 * root into QEV_CONFIG_DIR; the tool's child process inherits that variable, so it fills the same
 * store that the client in this process then reads. Each metadata instance read back is also tried
 * with ordinary values of its type.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "QevVimoConfigClass.h"
#include "SeedDocuments.h"
#include "StoreTestSupport.h"
#include "ToolRunner.h"
#include "config/QevValueTypes.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;
using namespace zorv::common;
using zorv::config::classes::QevVimoConfigClass;

const std::filesystem::path SEEDS = QEV_CONFIG_SEEDS_DIR;

TEST(Seeds, CommittedFilesAreWhatTheGeneratorWrites) {
    auto documents = seeds::seedDocuments();
    std::set<std::string> committed;
    // Paths are made relative to the seed directory, the form in which seedDocuments() names its
    // files, so that the two sets can be compared.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SEEDS))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            committed.insert(entry.path().lexically_relative(SEEDS).string());
    std::set<std::string> generated;
    for (const auto& [file, text] : documents) {
        generated.insert(file);
        SCOPED_TRACE(file);
        // readWhole gives an empty string for a file it cannot open, so a missing seed shows up as
        // a text mismatch here and as a missing name in the set comparison below.
        EXPECT_EQ(readWhole(SEEDS / file), text) << "regenerate with qev-config-seed-generator " << SEEDS;
    }
    // The loop visits generated names only. Comparing the sets also catches a committed .json file
    // that the generator does not produce.
    EXPECT_EQ(committed, generated);
}

// Ordinary values of every value type pass the instance's validation once the library has marked
// it checked, as it does for every data point.
template <class T>
void expectOrdinaryValuesPass(const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    // The cast gives null unless the instance was built for exactly T. ASSERT_NE returns from this
    // function alone, so the caller still goes on to its next row.
    auto typed = std::dynamic_pointer_cast<MdBase<T>>(metadata);
    ASSERT_NE(typed, nullptr);
    typed->setChecked(true);
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        // For int8_t this tries 0, 8, -128 and 126. The outer T() turns the promoted int back into
        // T, since the braced list needs a single type. For floating types max() - 1 rounds back
        // to max().
        for (T value : {T(0), T(8), std::numeric_limits<T>::lowest(), T(std::numeric_limits<T>::max() - 1)})
            EXPECT_NO_THROW(typed->validate(value)) << +value;
        // An integer T would cut 0.22 down to 0, which the loop has already tried.
        if constexpr (std::is_floating_point_v<T>) {
            EXPECT_NO_THROW(typed->validate(T(0.22)));
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        EXPECT_NO_THROW(typed->validate(true));
    } else if constexpr (std::is_same_v<T, std::string>) {
        EXPECT_NO_THROW(typed->validate(std::string(100000, 'x')));
    } else {
        // For a std::vector type T(100000) is a vector of 100000 default elements, so this case
        // tests size and not content.
        EXPECT_NO_THROW(typed->validate(T(100000)));
    }
}

using SeededStore = StoreTest;

TEST_F(SeededStore, SeedsReadBackAsTheDefaultInstanceOfEveryValueType) {
    auto scratch = makeTemporaryDirectory();
    ToolRun seeded = runTool(QEV_CONFIG_TOOL, {"seed", SEEDS.string()}, scratch);
    ASSERT_EQ(seeded.code, 0) << seeded.err;
    // Seeding again updates in place.
    ToolRun again = runTool(QEV_CONFIG_TOOL, {"seed", SEEDS.string()}, scratch);
    EXPECT_EQ(again.code, 0) << again.err;
    // The second run works on a store that is already filled, and must still report exactly what
    // the first one did.
    EXPECT_EQ(again.out, seeded.out);
    // The scratch directory held just the tool's output, which runTool has already copied into
    // strings. The seeded store lies under root_ and stays until TearDown.
    std::filesystem::remove_all(scratch);

    struct Row {
        const char* name;
        const char* class_name;
        QevBasicDataType type;
    };
    // Two rows have type STRING and differ in class: VimoStringStd is an MdVimoString,
    // ConfStringStd a plain MdBase. The scalar of type SINGLE is named Single, while the array and
    // matrix of that element type are named Float.
    const std::vector<Row> rows{
        {"VimoInt8Std", "MdVimoNumber", INT8},           {"VimoInt16Std", "MdVimoNumber", INT16},
        {"VimoInt32Std", "MdVimoNumber", INT32},         {"VimoInt64Std", "MdVimoNumber", INT64},
        {"VimoUInt8Std", "MdVimoNumber", UINT8},         {"VimoUInt16Std", "MdVimoNumber", UINT16},
        {"VimoUInt32Std", "MdVimoNumber", UINT32},       {"VimoUInt64Std", "MdVimoNumber", UINT64},
        {"VimoSingleStd", "MdVimoNumber", SINGLE},       {"VimoDoubleStd", "MdVimoNumber", DOUBLE},
        {"VimoBoolStd", "MdVimoBoolean", BOOLEAN},       {"VimoStringStd", "MdVimoString", STRING},
        {"VimoInt16ArrayStd", "MdVimoArray", VECTOR_INT16},   {"VimoInt32ArrayStd", "MdVimoArray", VECTOR_INT32},
        {"VimoInt64ArrayStd", "MdVimoArray", VECTOR_INT64},   {"VimoFloatArrayStd", "MdVimoArray", VECTOR_SINGLE},
        {"VimoDoubleArrayStd", "MdVimoArray", VECTOR_DOUBLE}, {"VimoStringArrayStd", "MdVimoArray", VECTOR_STRING},
        {"VimoInt16MatrixStd", "MdVimoMatrix", MATRIX2D_INT16},   {"VimoInt32MatrixStd", "MdVimoMatrix", MATRIX2D_INT32},
        {"VimoInt64MatrixStd", "MdVimoMatrix", MATRIX2D_INT64},   {"VimoFloatMatrixStd", "MdVimoMatrix", MATRIX2D_SINGLE},
        {"VimoDoubleMatrixStd", "MdVimoMatrix", MATRIX2D_DOUBLE}, {"VimoBinaryStd", "MdVimoBinary", BINARY},
        {"ConfStringStd", "MdBase", STRING},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto metadata = QevConfigClient::RetrieveMetadata("remote", row.name, 1);
        EXPECT_EQ(metadata->getInstanceName(), row.name);
        EXPECT_EQ(metadata->getClassName(), row.class_name);
        EXPECT_EQ(metadata->getType(), row.type);
        EXPECT_EQ(metadata->getInstanceVersion(), 1);
        // Turns the row's runtime type into a compile-time one: visitBasicType passes a tag whose
        // nested type selects the template instance. The generic lambda must therefore compile for
        // every type the visitor can pass.
        visitBasicType(row.type, [&](auto tag) { expectOrdinaryValuesPass<typename decltype(tag)::type>(metadata); });
    }

    auto configuration = QevConfigClient::GetConfigData<QevVimoConfigClass>(
        zorv::kesh::Uri("qev.config://remote/vimo/configurations/vimoClientConfig"), -1);
    // Stops on null, because the getters below dereference the pointer.
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(configuration->get_redisServers(), std::vector<std::string>{"0:127.0.0.1:6379:SINGLE"});
    EXPECT_TRUE(configuration->get_redisServersExternal().empty());
    EXPECT_EQ(configuration->get_pubSubServerInfo(), "0:127.0.0.1:6379:SINGLE");
    EXPECT_EQ(configuration->get_valueSizeLimitRedisExt(), 1048576);
    EXPECT_EQ(configuration->get_valueSizeLimitHDFS(), 0);
    EXPECT_EQ(configuration->get_extRedisKeyExpireTime(), 1000);
    EXPECT_EQ(configuration->get_largeStorageAccessKey(), "");
    EXPECT_EQ(configuration->get_largeStorageSecretKey(), "");
    EXPECT_EQ(configuration->get_redisUser(), "");
    EXPECT_EQ(configuration->get_redisPassword(), "");
}

}  // namespace
