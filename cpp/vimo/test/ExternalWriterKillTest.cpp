// Writers of an external value killed by SIGKILL right after each step of their write, and processes
// moving a value between the default store and the external database on a configuration change
// killed the same way, on private regular and external servers: no step leaves slices without
// expiry that no record names, the data point keeps a whole value, the next read makes the slices
// its record names persistent, and the next write leaves nothing behind but slices that expire.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/ChildProcess.h"
#include "support/NamedExternalValue.h"
#include "support/TemporaryConfigStore.h"
#include "TestServers.h"
#include "meta/MdVimoString.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoDataPoint.h"
#include "redis/Redis.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::redis::testing::PrivateServer;
using zorv::vimo::testing::ChildProcess;
using zorv::vimo::testing::NamedExternalValue;
using zorv::vimo::testing::TemporaryConfigStore;
namespace meta = zorv::config::classes::meta;

namespace {

// Keys of the server that have no time to live and are not slices 0..slices-1 of data_key.
constexpr const char* kUnnamedPersistentKeys = R"(
local found = {}
for _, key in ipairs(redis.call('KEYS', '*')) do
  if redis.call('PTTL', key) == -1 then
    local named = false
    for i = 0, tonumber(ARGV[2]) - 1 do
      if key == ARGV[1] .. '_' .. i then named = true end
    end
    if not named then found[#found + 1] = key end
  end
end
return #found)";

// Slices 0..slices-1 of data_key that have a time to live or are missing.
constexpr const char* kUnsettledSlices = R"(
local count = 0
for i = 0, tonumber(ARGV[2]) - 1 do
  if redis.call('PTTL', ARGV[1] .. '_' .. i) ~= -1 then count = count + 1 end
end
return count)";

constexpr const char* kDeleteAllKeys = R"(
for _, key in ipairs(redis.call('KEYS', '*')) do redis.call('DEL', key) end
return 0)";

std::shared_ptr<impl::QevVimoRedisDataPointProvider> Provider(const PrivateServer& server) {
    return std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
        static_cast<uint16_t>(server.port()));
}

class ExternalWriterKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, regular);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(regular);
        QevVimoProviderFactory::RegisterExternalDataPointProvider("ext", Provider(external_server));
        QevVimoGlobal::SetValueSizeLimitExternalDb(4);
        QevVimoGlobal::SetExternalDbKeyExpireTime(60000);

        auto metadata = std::make_shared<meta::MdVimo<std::string>>();
        metadata->setInstanceName("KilledWriter");
        QevVimoUtil::SaveOrUpdateMetadata(*metadata);
        TemporaryConfigStore::SaveDataPointNode(uri, metadata->getInstanceName(), "ext");
        std::shared_ptr<QevVimoDpValueBase> no_value;
        data_point = std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(QevVimoDataPointFactory::CreateDataPoint(
            uri, QevBasicDataType::STRING, no_value, regular, regular, nullptr, true));
        ASSERT_NE(data_point, nullptr);
    }
    void TearDown() override {
        data_point.reset();
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoGlobal::SetValueSizeLimitExternalDb(0);
        QevVimoGlobal::SetExternalDbKeyExpireTime(0);
    }

    // The data point's configuration node names the external database `alias` (none: empty).
    void SetNodeAlias(const std::string& alias) {
        log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("ExternalWriterKillTest");
        auto node = QevVimoUtil::RetrieveConfiguration(uri, logger);
        node->set_serverAlias(alias);
        zorv::config::QevConfigClient::UpdateConfig(TemporaryConfigStore::ConfigUri(uri), -1, node);
    }
    QevVimoDataLocation Location() { return regular->ReadValue(uri, ReadPolicy{1})->GetDataLocation(); }
    long long Count(const char* script, const std::pair<std::string, int32_t>& named) {
        return external.eval_integer(script, {}, {named.first, std::to_string(named.second)});
    }

    TemporaryConfigStore store;
    PrivateServer regular_server;
    PrivateServer external_server;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> regular = Provider(regular_server);
    zorv::redis::Redis external{external_server.options(), zorv::redis::ConnectionPoolOptions{}};
    zorv::redis::Redis regular_check{regular_server.options(), zorv::redis::ConnectionPoolOptions{}};
    const Uri uri{"qev.vimo:///killed/writer"};
    std::shared_ptr<QevVimoDataPoint<std::string>> data_point;
};

TEST_F(ExternalWriterKillTest, NoStepLeavesSlicesThatNeverExpire) {
    const std::string before = "the value before the killed writes";  // 34 bytes: 9 slices
    const std::string after = "the value the killed writer was writing";
    const std::string ext = "ext";
    const std::string no_alias;
    struct Case {
        const char* name;
        std::vector<std::string> process;  // what the process does (see ExternalWriterProcess.cpp)
        const std::string& node_alias;     // the configuration node's alias while it runs
        const std::string& stored_alias;   // where the value lies before it runs
        std::string written;               // the value it writes
        QevVimoDataLocation done;          // where the value lies once it completed
        int least_kills;                   // its steps, at least
    };
    const Case cases[] = {
        // Lock, slices, record, settling.
        {"write", {"write", after}, ext, ext, after, QevVimoDataLocation::EXTERNALDB, 4},
        // The record, the lock with the record, the slices released, the value inline, their grace time.
        {"move to the default store", {"configure"}, no_alias, ext, before, QevVimoDataLocation::VALUE, 5},
        // The value read, then the steps of a write.
        {"move to the external database", {"configure"}, ext, no_alias, before, QevVimoDataLocation::EXTERNALDB, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An inline write does not release the external value it replaces: the database is cleared.
        auto place_before = [&] {
            data_point->WriteValue(before, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, &c.stored_alias, nullptr);
            if (c.stored_alias.empty()) external.eval_integer(kDeleteAllKeys, {}, {});
        };
        place_before();
        bool completed = false;
        int kills = 0;
        for (int steps = 1; steps <= 12 && !completed; ++steps) {
            SCOPED_TRACE("killed after step " + std::to_string(steps));
            SetNodeAlias(c.node_alias);
            std::vector<std::string> arguments{EXTERNAL_WRITER_PROCESS, std::to_string(regular_server.port()),
                                               std::to_string(external_server.port()), uri.string(),
                                               std::to_string(steps)};
            arguments.insert(arguments.end(), c.process.begin(), c.process.end());
            ChildProcess writer(arguments);
            const std::optional<int> status = writer.WaitForExit();
            ASSERT_TRUE(status.has_value());
            std::string last;  // the process's last line: its last operation, or DONE
            while (auto line = writer.ReadLine(std::chrono::milliseconds(1000))) last = *line;
            completed = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
            if (completed) {
                EXPECT_EQ(last, "DONE");
                EXPECT_EQ(Location(), c.done);
            } else {
                ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
                ASSERT_EQ(last.rfind("CALL " + std::to_string(steps) + " ", 0), 0u) << last;
                ++kills;
            }

            auto named = NamedExternalValue(*regular, uri);
            EXPECT_EQ(Count(kUnnamedPersistentKeys, named), 0);
            // The dead process's lock runs out.
            regular_check.del(QevVimoUtil::MakeVimoUri(uri).string());
            const std::string read = data_point->ReadValue(false)->GetValue();
            EXPECT_TRUE(read == before || read == c.written) << read;
            EXPECT_EQ(Count(kUnsettledSlices, named), 0);

            // The next write settles whatever the dead one left.
            place_before();
            named = NamedExternalValue(*regular, uri);
            EXPECT_EQ(Count(kUnnamedPersistentKeys, named), 0);
            EXPECT_EQ(Count(kUnsettledSlices, named), 0);
            EXPECT_EQ(data_point->ReadValue(false)->GetValue(), before);
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(kills, c.least_kills);
    }
}

}  // namespace
