/*
 * Checks the helpers that create, read and remove a data point's configuration node and its
 * metadata, down to the text and type of the exceptions they raise. The tests work on a temporary
 * configuration store: metadata is saved under an instance name, a node refers to it by that name,
 * and reading a data point's metadata goes through the node first. Failures are either set up in
 * the store or injected into one named client operation. Formula tests add the search for
 * references and cycles, and a last test lets forked processes compete for one node.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "LogCapture.h"
#include "QevVimoConfigClass.h"
#include "log/QevLogManager.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "qevVimoExceptions.h"
#include "qevVimoUtil.h"
#include "support/TemporaryConfigStore.h"

using namespace zorv::vimo;
using zorv::config::testing::InjectedFailure;
using zorv::config::testing::InjectFailure;
using zorv::kesh::Uri;
using zorv::vimo::testing::TemporaryConfigStore;
namespace meta = zorv::config::classes::meta;

namespace {

// Builds the metadata in memory only; a test that needs it found later has to save it. An empty
// formula is not set at all, so the instance keeps its default.
std::shared_ptr<meta::MdVimoNumber<double>> DoubleMetadata(const std::string& name, const std::string& formula = "") {
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName(name);
    if (!formula.empty()) metadata->set_formula(formula);
    return metadata;
}

// Turns an expected exception into its text, so that one comparison checks both type and message.
// An exception that is not an E passes through and fails the test; no exception gives the
// placeholder text, which then shows up in the failed comparison.
template <class E = QevVimoException>
std::string WhatOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception of the expected type>";
}

// A fresh fixture is built for each test, so nodes and metadata do not carry over. The logger's
// name is the one the log captures listen to; change both together.
class ConfigHelpersTest : public ::testing::Test {
public:
    TemporaryConfigStore store;
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("ConfigHelpersTest");
};

TEST_F(ConfigHelpersTest, CreatedNodeCarriesTheSixAttributes) {
    auto metadata = DoubleMetadata("VimoDoubleStd");
    TemporaryConfigStore::SaveMetadata(metadata);
    Uri uri("qev.vimo:///a/b");
    auto node = QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger, "");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_uri(), "qev.vimo:///a/b");
    EXPECT_EQ(node->get_metaDataInstanceName(), "VimoDoubleStd");
    EXPECT_EQ(node->get_metaDataClassName(), "MdVimoNumber");
    EXPECT_EQ(node->get_serverAlias(), "");
    EXPECT_EQ(node->get_dataTypeGroup(), "");
    EXPECT_FALSE(node->get_isSubscriptionNotificationOnly());

    // The second creation for the same URI must fail and leave the first node readable, which the
    // next check confirms.
    EXPECT_EQ(WhatOf<QevVimoDpExistsException>([&] { QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger, ""); }),
              "The Data point qev.vimo:///a/b already exists.");
    EXPECT_EQ(QevVimoUtil::RetrieveMetadata(uri, logger)->getInstanceName(), "VimoDoubleStd");
    // The first removal succeeds; from then on removing and reading both report the node as
    // undefined, with the same text.
    QevVimoUtil::RemoveDataPointConfiguration(uri, logger);
    EXPECT_EQ(WhatOf<QevVimoUndefinedMetadataException>([&] { QevVimoUtil::RemoveDataPointConfiguration(uri, logger); }),
              "Configuration of data point uri: qev.vimo:///a/b is not defined");
    EXPECT_EQ(WhatOf<QevVimoUndefinedMetadataException>([&] { QevVimoUtil::RetrieveMetadata(uri, logger); }),
              "Configuration of data point uri: qev.vimo:///a/b is not defined");

    // A node naming a metadata instance that is not stored.
    Uri orphan("qev.vimo:///a/orphan");
    // Creation succeeds although this instance was never saved, so the gap only shows when the
    // metadata is read: the node is found, its instance is not, and the text names the instance.
    QevVimoUtil::CreateDataPointConfiguration(orphan, *DoubleMetadata("NeverSaved"), logger, "");
    EXPECT_EQ(WhatOf<QevVimoUndefinedMetadataException>([&] { QevVimoUtil::RetrieveMetadata(orphan, logger); }),
              "Metadata instance: NeverSaved is not defined for data point uri: qev.vimo:///a/orphan");
}

TEST_F(ConfigHelpersTest, NodeOfAnotherClassCountsAsMissing) {
    Uri uri("qev.vimo:///other/class");
    // Stored directly at the address where the data point's node would be, bypassing the helper
    // that creates nodes of the right class.
    zorv::config::QevConfigClient::SaveTargetConfig(TemporaryConfigStore::ConfigUri(uri),
                                                    std::make_shared<zorv::config::classes::QevVimoConfigClass>());
    // Reading the node answers null here instead of throwing, while reading the metadata throws
    // with a text that differs from the one for an absent node.
    EXPECT_EQ(QevVimoUtil::RetrieveConfiguration(uri, logger), nullptr);
    EXPECT_EQ(WhatOf<QevVimoUndefinedMetadataException>([&] { QevVimoUtil::RetrieveMetadata(uri, logger); }),
              "Configuration of data point uri: qev.vimo:///other/class is not a data point node");
}

TEST_F(ConfigHelpersTest, SaveOrUpdateMetadataSavesThenUpdates) {
    auto metadata = DoubleMetadata("Mine");
    QevVimoUtil::SaveOrUpdateMetadata(*metadata);
    // Changed between the two calls, so the stored formula proves that the second call wrote to
    // the existing instance and did not just leave it alone.
    metadata->set_formula("${/x}");
    QevVimoUtil::SaveOrUpdateMetadata(*metadata);
    auto stored = std::dynamic_pointer_cast<meta::MdVimo<double>>(
        zorv::config::QevConfigClient::RetrieveMetadata("remote", "Mine", -1));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->get_formula(), "${/x}");
}

// One row per caught kind of every helper, with the exact texts.
struct TranslationRow {
    const char* operation;       // injected into this configuration-client operation
    InjectedFailure failure;
    std::function<void(ConfigHelpersTest&)> call;
    std::string expected;        // what() of the raised exception
    // Checked both ways: a time-out must be a QevVimoTimeoutException, and the other failures must
    // not be one.
    bool is_timeout;
};

TEST_F(ConfigHelpersTest, TranslationTable) {
    auto metadata = DoubleMetadata("VimoDoubleStd");
    TemporaryConfigStore::SaveMetadata(metadata);
    const Uri existing("qev.vimo:///t/existing");
    // The metadata rows need this node, since the helper must get past reading the node before it
    // reaches the injected RetrieveMetadata failure.
    TemporaryConfigStore::SaveDataPointNode(existing, "VimoDoubleStd");
    const Uri fresh("qev.vimo:///t/fresh");
    const std::string existing_config = "qev.config://remote/vimo/datapoints/t/existing";
    const std::string fresh_config = "qev.config://remote/vimo/datapoints/t/fresh";
    const std::string settings = " .Check the config service settings";

    auto create = [&](ConfigHelpersTest& t) { QevVimoUtil::CreateDataPointConfiguration(fresh, *metadata, t.logger, ""); };
    auto retrieve = [&](ConfigHelpersTest& t) { QevVimoUtil::RetrieveConfiguration(existing, t.logger); };
    auto metadata_of = [&](ConfigHelpersTest& t) { QevVimoUtil::RetrieveMetadata(existing, t.logger); };
    auto remove = [&](ConfigHelpersTest& t) { QevVimoUtil::RemoveDataPointConfiguration(existing, t.logger); };
    auto save_or_update = [&](ConfigHelpersTest&) { QevVimoUtil::SaveOrUpdateMetadata(*metadata); };
    // Only removal puts this prefix before its text, and only for delete and general configuration
    // failures; a missing path or a time-out is reported without it.
    const std::string storage = "QevVimoStorageError:Storage exception occurred: ";

    // The same failure reads differently by operation: a path not found is a missing configuration
    // in RetrieveConfig but a missing metadata instance in RetrieveMetadata. The UpdateMetadata
    // row relies on the instance saved above, because an update happens only when the lookup finds
    // one.
    const std::vector<TranslationRow> rows = {
        {"SaveTargetConfig", InjectedFailure::ConfigException, create, "Unexpected config exception occurred: boom", false},
        {"SaveTargetConfig", InjectedFailure::Timeout, create,
         "Timeout while trying to connect to config server and saving/getting target config for " + fresh_config + settings,
         true},
        {"RetrieveConfig", InjectedFailure::PathNotFound, retrieve,
         "Configuration of data point uri: qev.vimo:///t/existing is not defined", false},
        {"RetrieveConfig", InjectedFailure::ConfigException, retrieve, "Unexpected config exception occurred: boom", false},
        {"RetrieveConfig", InjectedFailure::Timeout, retrieve,
         "Timeout while trying to connect to config server and retrieving data point info for " + existing_config + settings,
         true},
        {"RetrieveMetadata", InjectedFailure::PathNotFound, metadata_of,
         "Metadata instance: VimoDoubleStd is not defined for data point uri: qev.vimo:///t/existing", false},
        {"RetrieveMetadata", InjectedFailure::ConfigException, metadata_of, "Unexpected config exception occurred: boom",
         false},
        {"RetrieveMetadata", InjectedFailure::Timeout, metadata_of,
         "Timeout while trying to connect to config server and retrieving meta data .Check the config service settings", true},
        {"DeleteConfig", InjectedFailure::PathNotFound, remove,
         "Configuration of data point uri: qev.vimo:///t/existing is not defined", false},
        {"DeleteConfig", InjectedFailure::DeleteException, remove,
         storage + "Deleting data point configuration failed for data point uri: qev.vimo:///t/existing What: boom", false},
        {"DeleteConfig", InjectedFailure::ConfigException, remove, storage + "Unexpected config exception occurred: boom",
         false},
        {"DeleteConfig", InjectedFailure::Timeout, remove,
         "Timeout while trying to connect to config server and deleting data point configuration for "
         "qev.vimo:///t/existing" + settings,
         true},
        {"RetrieveMetadata", InjectedFailure::ConfigException, save_or_update,
         "Unexpected config exception occurred: boom", false},
        {"UpdateMetadata", InjectedFailure::Timeout, save_or_update,
         "Timeout while trying to connect to config server and retrieving/updating meta data .Check the config service "
         "settings",
         true},
    };
    for (const auto& row : rows) {
        // Clears what an earlier row may have left unused, so a failure cannot strike in the wrong
        // row.
        zorv::config::testing::ResetInjectedFailures();
        InjectFailure(row.failure, "boom", 1, row.operation);
        try {
            row.call(*this);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << row.operation << ": no exception";
        } catch (const QevVimoException& e) {
            EXPECT_EQ(std::string(e.what()), row.expected) << row.operation;
            // Caught by reference to the base class, so the cast still sees the exception's real
            // type.
            EXPECT_EQ(dynamic_cast<const QevVimoTimeoutException*>(&e) != nullptr, row.is_timeout) << row.operation;
        }
    }
}

TEST_F(ConfigHelpersTest, UnusableStoreRootIsAConfigurationError) {
    Uri uri("qev.vimo:///t/x");
    zorv::log::testing::LogCapture capture("ConfigHelpersTest");
    // A root that merely does not exist is an empty store; one below a file cannot be a store.
    const std::string file = store.Root() + "/file";
    std::ofstream(file) << "not a directory";
    // The path leads through a regular file, so no directory can exist or be made there.
    setenv("QEV_CONFIG_DIR", (file + "/qev").c_str(), 1);
    std::string text = WhatOf([&] { QevVimoUtil::RetrieveConfiguration(uri, logger); });
    setenv("QEV_CONFIG_DIR", store.Root().c_str(), 1);
    // A search limited to position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(text.rfind("Unexpected config exception occurred: ", 0), 0u) << text;
    EXPECT_FALSE(capture.Messages(log4cplus::DEBUG_LOG_LEVEL).empty());
}

TEST(FindDependencies, NamesInOrderDuplicatesKept) {
    EXPECT_EQ(QevVimoUtil::FindDependencies("${/a/b} + ${/c} * ${/a/b}"), (std::vector<std::string>{"/a/b", "/c", "/a/b"}));
    // A bare word is no reference, and neither are braces with nothing between them.
    EXPECT_TRUE(QevVimoUtil::FindDependencies("x + ${}").empty());
    // The name ends at the first closing brace; the second is ordinary text.
    EXPECT_EQ(QevVimoUtil::FindDependencies("${a}}"), std::vector<std::string>{"a"});
}

// Builds small dependency graphs in the store and runs the cycle search over them. The formula
// under test is passed in directly, so its own data point needs no node.
class CycleTest : public ConfigHelpersTest {
protected:
    // Data point `path` of value type double with the given formula.
    void Define(const std::string& path, const std::string& formula) {
        // The counter gives each definition its own instance name (Md0, Md1, ...), so a second
        // data point does not replace the formula of the first.
        auto metadata = DoubleMetadata("Md" + std::to_string(m_count++), formula);
        TemporaryConfigStore::SaveMetadata(metadata);
        TemporaryConfigStore::SaveDataPointNode(Uri("qev.vimo://" + path), metadata->getInstanceName());
    }
    void Check(const std::string& formula, const std::string& own = "qev.vimo:///a/b") {
        QevVimoUtil::DetectCyclicDependencies<double>(formula, Uri(own), logger, -1);
    }
    int m_count = 0;
};

TEST_F(CycleTest, DirectAndIndirectCycles) {
    zorv::log::testing::LogCapture capture("ConfigHelpersTest");
    EXPECT_EQ(WhatOf<QevVimoCyclicDependencyException>([&] { Check("${/a/b}"); }),
              "The data point qev.vimo:///a/b formula expression contains references to the same data point.");
    // Counted before the further checks below, which could log the same error again.
    EXPECT_EQ(capture.Count(log4cplus::ERROR_LOG_LEVEL,
                            "Data point: qev.vimo:///a/b contains cyclic dependencies in formula "),
              1u);
    EXPECT_THROW(Check("1 + ${/A/B}"), QevVimoCyclicDependencyException);  // a plain path is lower-cased
    // The indirect circle: /a/b refers to /c, whose stored formula refers back to /a/b.
    Define("/c", "${/a/b} * 2");
    EXPECT_THROW(Check("${/c}"), QevVimoCyclicDependencyException);
}

TEST_F(CycleTest, FullUriKeepsItsCaseAndMissingDependencyIsUndefined) {
    // Written as a URI the name is not lower-cased: it names another (missing) configuration node.
    EXPECT_EQ(WhatOf<QevVimoDpUndefinedException>([&] { Check("${qev.vimo:///A/B}"); }),
              "The data point qev.config://remote/vimo/datapoints/A/B with this name does not exist.");
    // None of these data points exists either, yet the error is an invalid URI, not an undefined
    // data point: a dot in the path, a host, and three underscores are each refused.
    EXPECT_THROW(Check("${/a.b}"), QevVimoInvalidUriException);
    EXPECT_THROW(Check("${qev.vimo://host/x}"), QevVimoInvalidUriException);
    EXPECT_THROW(Check("${qev.vimo:///x___y}"), QevVimoInvalidUriException);
}

TEST_F(CycleTest, SideCyclesEndAndOtherTypesAreNotFollowed) {
    // /b and /c refer to each other but never to /a, the data point being checked. The search must
    // neither loop forever nor report their circle as one of /a.
    Define("/b", "${/c}");
    Define("/c", "${/b}");
    EXPECT_NO_THROW(Check("${/b}", "qev.vimo:///a"));

    auto int_metadata = std::make_shared<meta::MdVimoNumber<int32_t>>();
    int_metadata->setInstanceName("IntMd");
    // By its text this closes a circle with /a/b, but the search runs for double and /i holds
    // int32_t, so its formula is not followed.
    int_metadata->set_formula("${/a/b}");
    TemporaryConfigStore::SaveMetadata(int_metadata);
    TemporaryConfigStore::SaveDataPointNode(Uri("qev.vimo:///i"), "IntMd");
    EXPECT_NO_THROW(Check("${/i}"));
}

// Two processes create the same data point configuration at once: exactly one wins.
TEST_F(ConfigHelpersTest, ConcurrentCreationHasOneWinner) {
    auto metadata = DoubleMetadata("VimoDoubleStd");
    TemporaryConfigStore::SaveMetadata(metadata);
    const Uri uri("qev.vimo:///race/dp");
    constexpr int kProcesses = 6;
    // Serves as a starting gate: nothing is ever written, and the children block in read until the
    // last write end is closed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child has to drop its inherited write end, or the pipe would never reach end of
            // file and the children would wait forever.
            close(ready[1]);
            char go;
            (void)!read(ready[0], &go, 1);  // start together
            // Exit codes carry the result to the parent: 0 created the node, 1 found it existing,
            // 2 met a general configuration exception, 3 is any other QevVimoException.
            int code = 3;
            try {
                QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger, "");
                code = 0;
            } catch (const QevVimoDpExistsException&) {
                code = 1;
            } catch (const QevVimoException& e) {
                code = std::string(e.what()).rfind("Unexpected config exception occurred: ", 0) == 0 ? 2 : 3;
            }
            // Leaves without running destructors or exit handlers, so the child does not tear down
            // the fixture and test state it shares with the parent by inheritance.
            _exit(code);
        }
        children.push_back(pid);
    }
    close(ready[0]);
    close(ready[1]);  // releases every child
    int winners = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit code to judge.
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // A loser may report either 1 or 2, depending on how far it got; only 3 is wrong.
        EXPECT_NE(code, 3);
        winners += code == 0;
    }
    EXPECT_EQ(winners, 1);
    // Read back by the parent, to see that the losers left the winner's node complete.
    auto node = QevVimoUtil::RetrieveConfiguration(uri, logger);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_uri(), uri.string());
    EXPECT_EQ(node->get_metaDataInstanceName(), "VimoDoubleStd");
}

}  // namespace
