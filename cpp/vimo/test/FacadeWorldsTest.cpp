// The main road through the facade, one test body over a table of worlds: the in-memory provider
// as regular and publish/subscribe provider (no server at all), and the real Redis with local files
// standing for the object store. The facade is started in the user mode over the world's providers
// and a directory tree provider.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "provider/qevVimoDirectoryTreeProvider.h"
#include "qevVimoFactory.h"
#include "support/DataPointWorld.h"
#include "support/InMemoryDataPointWorld.h"
#include "ToolRunner.h"

namespace zorv::vimo::testing {
namespace {

struct WorldCase {
    const char* name;
    std::function<std::unique_ptr<DataPointWorldBase>()> make;
    // The world keeps records that point to values stored elsewhere.
    bool places_large_values;
};

const WorldCase kWorlds[] = {
    {"InMemory", [] { return std::unique_ptr<DataPointWorldBase>(new InMemoryDataPointWorld()); }, false},
    {"Redis", [] { return std::unique_ptr<DataPointWorldBase>(new DataPointWorld(RemoteStore::LocalFiles)); }, true},
};

void PrintTo(const WorldCase& world, std::ostream* out) { *out << world.name; }

template <class T>
class Recorder : public QevVimoDpSubscription<T> {
public:
    explicit Recorder(QevBasicDataType code) : QevVimoDpSubscription<T>(code) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri uri) override { values.Put(value->GetValue()); }
    void ValueStale(Uri uri) override {}
    void DpRemoved(Uri uri) override { removed.Put(uri.string()); }
    Inbox<T> values;
    Inbox<std::string> removed;
};

class DirectoryEvents : public QevVimoDirectoryTreeProviderListener {
public:
    void OnCreated(const Uri& uri) override { created.Put(uri.string()); }
    void OnDeleted(const Uri& uri) override {}
    Inbox<std::string> created;
};

class FacadeWorldsTest : public ::testing::TestWithParam<WorldCase> {
protected:
    void SetUp() override {
        world = GetParam().make();
        auto seeded = zorv::config::test::runTool(QEV_CONFIG_TOOL, {"seed", QEV_CONFIG_SEEDS}, world->store.Root());
        ASSERT_EQ(seeded.code, 0) << seeded.err;
        QevVimoProviderFactory::RegisterDirectoryProvider(std::make_shared<impl::QevVimoDirectoryTreeProvider>());
        QevVimoFactory::ResetCache();
        QevVimoFactory::SetConfigurableMode(QevVimoFactory::USER_CONFIGURABLE_MODE);
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        vimo = QevVimoFactory::GetInstanceWithConfig(configuration);
    }
    void TearDown() override {
        QevVimoFactory::ResetCache();
        QevVimoFactory::SetConfigurableMode(QevVimoFactory::AUTOMATIC_CONFIGURABLE_MODE);
    }
    std::unique_ptr<DataPointWorldBase> world;
    std::shared_ptr<QevVimo> vimo;
};

TEST_P(FacadeWorldsTest, CreateWriteReadSubscribeListAndDelete) {
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    const Uri level = DataPointWorldBase::NewUri("level");
    const Uri count = DataPointWorldBase::NewUri("count");
    const Uri name = DataPointWorldBase::NewUri("name");
    const Uri curve = DataPointWorldBase::NewUri("curve");

    auto level_point = vimo->CreateDataPoint<double>(level);
    EXPECT_DOUBLE_EQ(level_point->ReadValue(false)->GetValue(), 0.0);
    vimo->CreateDataPointByValue<int32_t>(count, 7);
    vimo->CreateDataPointByValue<std::string>(name, std::string("pump"));
    auto curve_point = vimo->CreateDataPointByVectorValue<double>(curve, {1.0, 2.0});
    for (const Uri* uri : {&level, &count, &name, &curve})
        ASSERT_TRUE(events->created.Take([&](const std::string& u) { return u == uri->string(); })) << uri->string();

    // Another object of the same data point sees the writes; a listener gets the current value at
    // once and every new one.
    auto recorder = std::make_shared<Recorder<double>>(zorv::common::DOUBLE);
    auto watcher = vimo->GetDataPoint<double>(level);
    watcher->Subscribe(recorder, true);
    EXPECT_EQ(recorder->values.Take().value_or(-1), 0.0);
    world->Probe(level);  // the data point's channel is live from here on
    level_point->WriteValue(4.5, QevVimoUtil::Now(), false);
    EXPECT_EQ(recorder->values.Take().value_or(-1), 4.5);
    EXPECT_DOUBLE_EQ(watcher->ReadValue(true)->GetValue(), 4.5);
    EXPECT_EQ(vimo->GetDataPoint<int32_t>(count)->ReadValue(false)->GetValue(), 7);
    EXPECT_EQ(vimo->GetDataPoint<std::string>(name)->ReadValue(false)->GetValue(), "pump");

    if (GetParam().places_large_values) {
        QevVimoGlobal::SetValueSizeLimitRemoteFs(64);
        const std::vector<double> large(100, 2.25);
        curve_point->WriteValue(large, QevVimoUtil::Now(), false);
        auto record = QevVimoProviderFactory::GetRegularDataPointProvider(curve)->ReadValue(curve, ReadPolicy{});
        EXPECT_EQ(record->GetDataLocation(), QevVimoDataLocation::REMOTEFS);
        EXPECT_EQ(vimo->GetDataPoint<std::vector<double>>(curve)->ReadValue(false)->GetValue(), large);
    }

    const std::string prefix = level.string().substr(0, level.string().rfind('/'));
    std::set<std::string> listed;
    for (const auto& data_point : vimo->GetDataPoints({Uri(prefix + "/*")})) listed.insert(data_point->GetUri().string());
    EXPECT_EQ(listed, (std::set<std::string>{level.string(), count.string(), name.string(), curve.string()}));
    EXPECT_EQ(vimo->GetDataPoints<double>({Uri(prefix + "/*")}, zorv::common::DOUBLE, 4.0, 5.0).size(), 1u);

    vimo->DeleteDataPoint(level);
    EXPECT_TRUE(recorder->removed.Take([&](const std::string& u) { return u == level.string(); }));
    EXPECT_FALSE(vimo->DataPointExists(level));
    EXPECT_EQ(vimo->DeleteDataPointHierarchy(Uri(prefix)), 3u);
    EXPECT_FALSE(vimo->DataPointExists(curve));
    vimo->GetDirectoryProvider()->Unsubscribe(events);
}

INSTANTIATE_TEST_SUITE_P(Worlds, FacadeWorldsTest, ::testing::ValuesIn(kWorlds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
