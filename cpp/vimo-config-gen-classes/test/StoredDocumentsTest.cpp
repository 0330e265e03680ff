// The accessors against documents of the configuration store written by qev-config: the stored
// key and attribute names and metadata classes are the ones every other program of the system
// writes and reads, not only the ones these classes agree with themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "QevVimoSchedulerConfig.h"
#include "ToolRunner.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoMatrix.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::classes;
using namespace zorv::config::classes::meta;
using zorv::config::test::ToolRun;
using Uri = zorv::kesh::Uri;
using Strings = std::vector<std::string>;

// All three nodes lie under "remote", the same name that importMetadata and metadata() pass on, so
// the tool and the client address one place.
const std::string CLIENT_CONFIG = "qev.config://remote/vimo/configurations/vimoClientConfig";
const std::string DATA_POINT_NODE = "qev.config://remote/vimo/datapoints/plant/p1";
const std::string SCHEDULER_NODE = "qev.config://remote/vimo/configurations/scheduler";

// Gives each test its own temporary store, used both by the qev-config tool and by QevConfigClient
// in this process. Documents go in through the tool and are read by the client, or are saved by
// the client and exported by the tool, so the accessors are never checked only against themselves.
class StoredDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place with the name it made, so it needs a writable
        // buffer; the string holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vimo-stored-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists. If mkdtemp fails, the assertion leaves SetUp with
        // root_ empty, and the test body is skipped.
        root_ = pattern;
        ::setenv("QEV_CONFIG_DIR", (root_ / "store").c_str(), 1);
    }
    void TearDown() override {
        // Write access and the environment variable belong to the whole process, not to the
        // fixture. Without this reset, a test that saved nodes would leave writing enabled for the
        // tests after it.
        QevConfigClient::SetWriteEnabled(false);
        ::unsetenv("QEV_CONFIG_DIR");
        // Removes the store together with the document files that the helpers wrote beside it.
        std::filesystem::remove_all(root_);
    }

    // Returns the tool's result without judging it, so each caller has to check the exit code and
    // can show the error text.
    ToolRun run(const std::vector<std::string>& arguments) {
        return zorv::config::test::runTool(QEV_CONFIG_TOOL, arguments, root_);
    }

    // Stores a node document at the uri. The assertion makes a failed import end this helper only,
    // not the calling test, which then stops at its own null check after reading.
    void importNode(const std::string& uri, const std::string& document) {
        auto file = root_ / "node.json";
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before the tool opens it.
        std::ofstream(file) << document;
        ToolRun imported = run({"import-node", uri, file.string()});
        ASSERT_EQ(imported.code, 0) << imported.err;
    }

    // Works like importNode, but takes no uri: the document names its own instance, and the tool
    // only needs to know where it goes.
    void importMetadata(const std::string& document) {
        auto file = root_ / "metadata.json";
        std::ofstream(file) << document;
        ToolRun imported = run({"import-metadata", "remote", file.string()});
        ASSERT_EQ(imported.code, 0) << imported.err;
    }

    // The stored document of a node, secrets included, as the tool exports it.
    boost::property_tree::ptree exportNode(const std::string& uri) {
        // Goes through a file, not the tool's output. The exit code is checked with EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        auto file = root_ / "exported.json";
        ToolRun exported = run({"export-node", uri, "--output", file.string()});
        EXPECT_EQ(exported.code, 0) << exported.err;
        return serialization::fromJson(zorv::config::test::readWhole(file));
    }

    // Reads an instance and casts it to M. The result is null when the stored class or its element
    // type is not that of M, so a call also checks how the document was allocated. Callers assert
    // the pointer before using it, since the EXPECT here does not stop them.
    template <class M>
    std::shared_ptr<M> metadata(const std::string& name) {
        auto read = std::dynamic_pointer_cast<M>(QevConfigClient::RetrieveMetadata("remote", name, -1));
        EXPECT_NE(read, nullptr) << name;
        return read;
    }

    // Parent of the store directory and of the JSON files exchanged with the tool.
    std::filesystem::path root_;
};

// A getter whose key did not match the stored spelling would give a default instead of an error.
// For that reason each stored value differs from the default of its key, and no two keys share a
// value, so that a swapped pair of keys shows up as well.
TEST_F(StoredDocuments, ClientConfigurationKeysAreReadByTheirStoredNames) {
    // Scalars are stored as JSON texts, and typeName says how to read them: "250" with INT32
    // becomes the integer 250. Lists are JSON arrays.
    importNode(CLIENT_CONFIG, R"({
      "className": "QevVimoConfigClass",
      "node": { "name": "", "entries": {
        "redisServers": { "value": ["0:10.0.0.1:7000:SINGLE", "1:10.0.0.2:7001:CLUSTER"],
                          "metadata": { "className": "MdBase", "typeName": "VECTOR_STRING" } },
        "redisServersExternal": { "value": ["ext:10.0.0.3:7002:SINGLE"],
                                  "metadata": { "className": "MdBase", "typeName": "VECTOR_STRING" } },
        "pubSubServerInfo": { "value": "0:10.0.0.4:7003:SINGLE",
                              "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "pubSubHandlerProccesingInterval": { "value": "250", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "valueSizeLimitRedisExt": { "value": "1048576", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "valueSizeLimitHDFS": { "value": "4194304", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "extRedisKeyExpireTime": { "value": "1500", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "largeStorageLocation": { "value": "eu-1", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "largeStorageEndpoint": { "value": "http://10.0.0.5:9000",
                                  "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "largeStorageAccessKey": { "value": "ACCESS", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "largeStorageSecretKey": { "value": "SECRET", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "largeStorageBucketName": { "value": "values", "metadata": { "className": "MdBase", "typeName": "STRING" } }
      } }
    })");
    auto client = QevConfigClient::GetConfigData<QevVimoConfigClass>(Uri(CLIENT_CONFIG), -1);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->get_redisServers(), (Strings{"0:10.0.0.1:7000:SINGLE", "1:10.0.0.2:7001:CLUSTER"}));
    EXPECT_EQ(client->get_redisServersExternal(), Strings{"ext:10.0.0.3:7002:SINGLE"});
    EXPECT_EQ(client->get_pubSubServerInfo(), "0:10.0.0.4:7003:SINGLE");
    EXPECT_EQ(client->get_pubSubHandlerProccesingInterval(), 250);
    EXPECT_EQ(client->get_valueSizeLimitRedisExt(), 1048576);
    EXPECT_EQ(client->get_valueSizeLimitHDFS(), 4194304);
    EXPECT_EQ(client->get_extRedisKeyExpireTime(), 1500);
    EXPECT_EQ(client->get_largeStorageLocation(), "eu-1");
    EXPECT_EQ(client->get_largeStorageEndpoint(), "http://10.0.0.5:9000");
    EXPECT_EQ(client->get_largeStorageAccessKey(), "ACCESS");
    EXPECT_EQ(client->get_largeStorageSecretKey(), "SECRET");
    EXPECT_EQ(client->get_largeStorageBucketName(), "values");
}

TEST_F(StoredDocuments, DataPointAndSchedulerKeysAreReadByTheirStoredNames) {
    // The flag is stored with the class MdVimoBoolean, not MdBase. The value would read the same
    // with either, but the typed metadata accessor checked below would return null for an MdBase.
    importNode(DATA_POINT_NODE, R"({
      "className": "QevVimoDataPointInfo",
      "node": { "name": "", "entries": {
        "uri": { "value": "qev.vimo:///plant/p1", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "metaDataInstanceName": { "value": "VimoDoubleStd", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "metaDataClassName": { "value": "MdVimoNumber", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "dataTypeGroup": { "value": "pressures", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "serverAlias": { "value": "ext", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "isSubscriptionNotificationOnly": { "value": "true",
                                            "metadata": { "className": "MdVimoBoolean", "typeName": "BOOLEAN" } }
      } }
    })");
    auto data_point = QevConfigClient::GetConfigData<QevVimoDataPointInfo>(Uri(DATA_POINT_NODE), -1);
    ASSERT_NE(data_point, nullptr);
    EXPECT_EQ(data_point->get_uri(), "qev.vimo:///plant/p1");
    EXPECT_EQ(data_point->get_metaDataInstanceName(), "VimoDoubleStd");
    EXPECT_EQ(data_point->get_metaDataClassName(), "MdVimoNumber");
    EXPECT_EQ(data_point->get_dataTypeGroup(), "pressures");
    EXPECT_EQ(data_point->get_serverAlias(), "ext");
    EXPECT_TRUE(data_point->get_isSubscriptionNotificationOnly());
    EXPECT_NE(data_point->get_metadata_isSubscriptionNotificationOnly(), nullptr);

    // This list carries MdStringArray although it has the same type code, VECTOR_STRING, as the
    // server lists of the client configuration, which carry MdBase. The class belongs to the key,
    // not to the type.
    importNode(SCHEDULER_NODE, R"({
      "className": "QevVimoSchedulerConfig",
      "node": { "name": "", "entries": {
        "calculationNodesUris": { "value": ["qev.vimo:///calc/a", "qev.vimo:///calc/b"],
                                  "metadata": { "className": "MdStringArray", "typeName": "VECTOR_STRING" } }
      } }
    })");
    auto scheduler = QevConfigClient::GetConfigData<QevVimoSchedulerConfig>(Uri(SCHEDULER_NODE), -1);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->get_calculationNodesUris(), (Strings{"qev.vimo:///calc/a", "qev.vimo:///calc/b"}));
}

// What the setters store is what the stored documents of the system hold: the key, and the
// class and type of the key's metadata.
TEST_F(StoredDocuments, SettersStoreTheKeysWithTheirMetadataClasses) {
    // The values do not matter below, as only keys, metadata classes and types are compared. What
    // counts is that each key in the expected table is set, because a key that was never set has
    // no entry to export.
    auto client = std::make_shared<QevVimoConfigClass>();
    client->set_redisServers({"0:h:1:SINGLE"});
    client->set_redisServersExternal({"ext:h:2:SINGLE"});
    client->set_pubSubServerInfo("0:h:1:SINGLE");
    client->set_pubSubHandlerProccesingInterval(1);
    client->set_valueSizeLimitRedisExt(2);
    client->set_valueSizeLimitHDFS(3);
    client->set_extRedisKeyExpireTime(4);
    client->set_largeStorageLocation("l");
    client->set_largeStorageEndpoint("e");
    client->set_largeStorageAccessKey("a");
    client->set_largeStorageSecretKey("s");
    client->set_largeStorageBucketName("b");
    auto data_point = std::make_shared<QevVimoDataPointInfo>();
    data_point->set_uri("qev.vimo:///plant/p1");
    data_point->set_metaDataInstanceName("VimoDoubleStd");
    data_point->set_metaDataClassName("MdVimoNumber");
    data_point->set_dataTypeGroup("g");
    data_point->set_serverAlias("ext");
    data_point->set_isSubscriptionNotificationOnly(true);
    auto scheduler = std::make_shared<QevVimoSchedulerConfig>();
    scheduler->set_calculationNodesUris({"qev.vimo:///calc/a"});
    // Has to come before the saves; TearDown switches it off again.
    QevConfigClient::SetWriteEnabled(true);
    QevConfigClient::SaveTargetConfig(Uri(CLIENT_CONFIG), client);
    QevConfigClient::SaveTargetConfig(Uri(DATA_POINT_NODE), data_point);
    QevConfigClient::SaveTargetConfig(Uri(SCHEDULER_NODE), scheduler);

    // What one stored entry must show: its key, then the class name and type text of its metadata.
    struct Stored {
        std::string key;
        std::string metadata_class;
        std::string type;
    };
    // The rows of each node are in alphabetical order, since the loop below compares them with the
    // exported entries by position. A new key has to be inserted at its sorted place, with
    // capitals before small letters: valueSizeLimitHDFS comes before valueSizeLimitRedisExt.
    const std::vector<std::pair<std::string, std::vector<Stored>>> nodes = {
        {CLIENT_CONFIG,
         {{"extRedisKeyExpireTime", "MdBase", "INT32"},
          {"largeStorageAccessKey", "MdBase", "STRING"},
          {"largeStorageBucketName", "MdBase", "STRING"},
          {"largeStorageEndpoint", "MdBase", "STRING"},
          {"largeStorageLocation", "MdBase", "STRING"},
          {"largeStorageSecretKey", "MdBase", "STRING"},
          {"pubSubHandlerProccesingInterval", "MdBase", "INT32"},
          {"pubSubServerInfo", "MdBase", "STRING"},
          {"redisServers", "MdBase", "VECTOR_STRING"},
          {"redisServersExternal", "MdBase", "VECTOR_STRING"},
          {"valueSizeLimitHDFS", "MdBase", "INT32"},
          {"valueSizeLimitRedisExt", "MdBase", "INT32"}}},
        {DATA_POINT_NODE,
         {{"dataTypeGroup", "MdBase", "STRING"},
          {"isSubscriptionNotificationOnly", "MdVimoBoolean", "BOOLEAN"},
          {"metaDataClassName", "MdBase", "STRING"},
          {"metaDataInstanceName", "MdBase", "STRING"},
          {"serverAlias", "MdBase", "STRING"},
          {"uri", "MdBase", "STRING"}}},
        {SCHEDULER_NODE, {{"calculationNodesUris", "MdStringArray", "VECTOR_STRING"}}},
    };
    for (const auto& [uri, expected] : nodes) {
        SCOPED_TRACE(uri);
        // get_child returns a reference into the temporary tree from exportNode. Plain auto copies
        // the subtree, so it outlives that temporary; a reference here would dangle.
        auto entries = exportNode(uri).get_child("node.entries");
        // Finds keys that were stored beyond the expected ones, and keeps the iterator below
        // within its range, because it advances once per expected row.
        ASSERT_EQ(entries.size(), expected.size());
        auto entry = entries.begin();
        for (const auto& key : expected) {
            EXPECT_EQ(entry->first, key.key);
            // The path is split at the dot, so this reads className inside the entry's metadata
            // object; a missing one raises an exception instead of comparing as empty.
            EXPECT_EQ(entry->second.get<std::string>("metadata.className"), key.metadata_class) << key.key;
            EXPECT_EQ(entry->second.get<std::string>("metadata.typeName"), key.type) << key.key;
            ++entry;
        }
    }
}

TEST_F(StoredDocuments, MetadataAttributesAreReadByTheirStoredNames) {
    // All five attributes of the text class are present, each with the metadata type its accessor
    // declares, so the getters read them without a conversion.
    importMetadata(R"({
      "instanceName": "SwitchText", "className": "MdVimoString", "typeName": "STRING",
      "attributes": { "name": "", "entries": {
        "maxAge": { "value": "30", "metadata": { "className": "MdBase", "typeName": "INT64" } },
        "formula": { "value": "${/a} + 1", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "qualityExpression": { "value": "q > 0", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "dataTypeGroup": { "value": "switches", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "allowedValues": { "value": ["on", "off"], "metadata": { "className": "MdBase", "typeName": "VECTOR_STRING" } }
      } }
    })");
    // The type text is the element type, DOUBLE, not MATRIX2D_DOUBLE: the matrix class inherits
    // getAllocatorTypeName from the array class, and the allocator makes MdVimoMatrix<double> from
    // it.
    importMetadata(R"({
      "instanceName": "GridOfDoubles", "className": "MdVimoMatrix", "typeName": "DOUBLE",
      "attributes": { "name": "", "entries": {
        "size": { "value": "12", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "width": { "value": "4", "metadata": { "className": "MdBase", "typeName": "INT32" } },
        "maxAge": { "value": "7", "metadata": { "className": "MdBase", "typeName": "INT64" } }
      } }
    })");

    auto text = metadata<MdVimoString>("SwitchText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->get_maxAge(), 30);
    EXPECT_EQ(text->get_formula(), "${/a} + 1");
    EXPECT_EQ(text->get_qualityExpression(), "q > 0");
    EXPECT_EQ(text->get_dataTypeGroup(), "switches");
    EXPECT_EQ(text->get_allowedValues(), (Strings{"on", "off"}));
    EXPECT_NO_THROW(text->validate("neither"));  // the attribute is not what validation uses

    auto grid = metadata<MdVimoMatrix<double>>("GridOfDoubles");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->get_size(), 12);
    // The stored 4 wins over the default 2, which applies only when the attribute is missing.
    EXPECT_EQ(grid->get_width(), 4);
    EXPECT_EQ(grid->get_maxAge(), 7);
    // The document has no formula, and this getter has no default to fall back on, so it raises
    // even though other attributes exist.
    EXPECT_THROW(grid->get_formula(), QevPathNotFound);
}

// Hand-written documents may hold an attribute under another value type: getters convert it
// through its tree form, setters replace it with the default metadata of their own type.
TEST_F(StoredDocuments, AttributesOfAnotherTypeAreConvertedAndReplaced) {
    // Both attributes are stored as STRING, while their accessors declare INT64 for maxAge and a
    // list of texts for allowedValues.
    importMetadata(R"({
      "instanceName": "LooseText", "className": "MdVimoString", "typeName": "STRING",
      "attributes": { "name": "", "entries": {
        "maxAge": { "value": "45", "metadata": { "className": "MdBase", "typeName": "STRING" } },
        "allowedValues": { "value": "on", "metadata": { "className": "MdBase", "typeName": "STRING" } }
      } }
    })");
    auto text = metadata<MdVimoString>("LooseText");
    ASSERT_NE(text, nullptr);
    // The stored text "45" converts to the integer 45; the entry itself still has its STRING
    // metadata until the setter below replaces it.
    EXPECT_EQ(text->get_maxAge(), 45);
    EXPECT_EQ(text->get_allowedValues(), Strings{});  // a single text has no list elements

    // The entry holds a single text, so its metadata cannot carry a list. The setter replaces it,
    // whereas an entry that already has the right type keeps its metadata.
    text->set_allowedValues({"on", "off"});
    EXPECT_EQ(text->get_allowedValues(), (Strings{"on", "off"}));
    // Looks at the entry in the attribute node itself, because the getter converts and so could
    // not tell whether the stored type had changed.
    auto entry_metadata = text->getAdditionalData()->getDataPointBase("allowedValues")->getMetadata();
    EXPECT_EQ(entry_metadata->getType(), zorv::common::VECTOR_STRING);
    text->set_maxAge(60);
    EXPECT_EQ(text->get_maxAge(), 60);
    EXPECT_EQ(text->getAdditionalData()->getDataPointBase("maxAge")->getMetadata()->getType(), zorv::common::INT64);
}

// The seeded default instances carry no attributes: every attribute getter raises, except the
// matrix width, which reads 2.
TEST_F(StoredDocuments, SeededInstancesHaveNoAttributes) {
    // Fills the empty store of this test with the default instances from the seeds directory, so
    // the instances below come from the seed files and not from documents written here.
    ToolRun seeded = run({"seed", QEV_CONFIG_SEEDS_DIR});
    ASSERT_EQ(seeded.code, 0) << seeded.err;

    // The template arguments are part of the check: a seed stored with another class or element
    // type would come back as null. VimoInt32ArrayStd, for example, must be an array of int32_t.
    auto number = metadata<MdVimoNumber<double>>("VimoDoubleStd");
    auto text = metadata<MdVimoString>("VimoStringStd");
    auto array = metadata<MdVimoArray<int32_t>>("VimoInt32ArrayStd");
    auto matrix = metadata<MdVimoMatrix<double>>("VimoDoubleMatrixStd");
    // Checks all four pointers at once before they are dereferenced; metadata() has already
    // reported by name any that is null.
    ASSERT_TRUE(number && text && array && matrix);
    EXPECT_THROW(number->get_maxAge(), QevPathNotFound);
    EXPECT_THROW(number->get_formula(), QevPathNotFound);
    EXPECT_THROW(number->get_qualityExpression(), QevPathNotFound);
    EXPECT_THROW(number->get_dataTypeGroup(), QevPathNotFound);
    EXPECT_THROW(text->get_maxAge(), QevPathNotFound);
    EXPECT_THROW(text->get_allowedValues(), QevPathNotFound);
    EXPECT_THROW(array->get_size(), QevPathNotFound);
    EXPECT_THROW(matrix->get_size(), QevPathNotFound);
    EXPECT_THROW(matrix->get_qualityExpression(), QevPathNotFound);
    // The 2 comes from the declaration of width in MdVimoMatrix, not from the seed, so changing
    // that default changes how seeded matrices are read.
    EXPECT_EQ(matrix->get_width(), 2);
}

}  // namespace
