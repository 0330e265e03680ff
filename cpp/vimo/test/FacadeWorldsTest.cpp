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

// A first value of each value type, other than its default.
template <class T>
T Sample() {
    if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return static_cast<T>(7);
    } else {
        using E = typename T::value_type;
        if constexpr (std::is_same_v<E, std::string>)
            return {"a", "b", "c", "d"};
        else
            return {E(1), E(2), E(3), E(4)};
    }
}

// Every value type: created from its default instance, by instance name and from a first value,
// read back; a typed get of another type is refused with the facade's text.
template <class T>
void CheckValueType(QevVimo& vimo, const std::string& name) {
    SCOPED_TRACE(name);
    const Uri by_default = DataPointWorldBase::NewUri(name + "_default");
    const Uri by_name = DataPointWorldBase::NewUri(name + "_named");
    const Uri by_value = DataPointWorldBase::NewUri(name + "_value");
    auto created = vimo.CreateDataPoint<T>(by_default);
    EXPECT_EQ(created->GetType(), (GetQevBasicType<T, false>()));
    EXPECT_EQ(vimo.GetDataPoint<T>(by_default)->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);
    vimo.CreateDataPoint<T>(by_name, GetDefaultMetaDataInstanceName<T>(nullptr));
    EXPECT_TRUE(vimo.DataPointExists(by_name));
    std::shared_ptr<QevVimoDataPoint<T>> valued;
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, BinaryData>)
        valued = vimo.CreateDataPointByValue<T>(by_value, Sample<T>());
    else
        valued = vimo.CreateDataPointByVectorValue<typename T::value_type>(by_value, Sample<T>());
    EXPECT_EQ(vimo.GetDataPoint<T>(by_value)->ReadValue(false)->GetValue(), Sample<T>());
    try {
        if constexpr (std::is_same_v<T, double>)
            vimo.GetDataPoint<float>(by_value);
        else
            vimo.GetDataPoint<double>(by_value);
        ADD_FAILURE() << "a typed get of another type passed";
    } catch (const QevVimoException& e) {
        EXPECT_EQ(std::string(e.what()), "GetDataPoint: Invalid data point type for uri:" + by_value.string() +
                                             ". Actual type: " +
                                             zorv::common::basicDataTypeToString(GetQevBasicType<T, false>()));
    }
}

// Matrices: by the matrix instance name and by the vector form with is_matrix.
template <class E>
void CheckMatrixType(QevVimo& vimo, const std::string& name) {
    SCOPED_TRACE(name);
    const Uri by_name = DataPointWorldBase::NewUri(name + "_matrix_named");
    const Uri by_value = DataPointWorldBase::NewUri(name + "_matrix_value");
    auto named = vimo.CreateDataPoint<std::vector<E>>(by_name, GetDefaultMetaDataInstanceNameForVector<E, true>({}));
    EXPECT_EQ(named->GetType(), (GetQevBasicType<std::vector<E>, true>()));
    auto valued = vimo.CreateDataPointByValue<E>(by_value, Sample<std::vector<E>>(), true);
    EXPECT_EQ(valued->GetType(), (GetQevBasicType<std::vector<E>, true>()));
    EXPECT_EQ(vimo.GetDataPoint<std::vector<E>>(by_value)->ReadValue(false)->GetValue(), Sample<std::vector<E>>());
}

TEST_P(FacadeWorldsTest, EveryValueTypeByInstanceNameDefaultAndValue) {
    CheckValueType<int8_t>(*vimo, "int8");
    CheckValueType<int16_t>(*vimo, "int16");
    CheckValueType<int32_t>(*vimo, "int32");
    CheckValueType<int64_t>(*vimo, "int64");
    CheckValueType<uint8_t>(*vimo, "uint8");
    CheckValueType<uint16_t>(*vimo, "uint16");
    CheckValueType<uint32_t>(*vimo, "uint32");
    CheckValueType<uint64_t>(*vimo, "uint64");
    CheckValueType<float>(*vimo, "single");
    CheckValueType<double>(*vimo, "double");
    CheckValueType<bool>(*vimo, "bool");
    CheckValueType<std::string>(*vimo, "string");
    CheckValueType<std::vector<int16_t>>(*vimo, "vint16");
    CheckValueType<std::vector<int32_t>>(*vimo, "vint32");
    CheckValueType<std::vector<int64_t>>(*vimo, "vint64");
    CheckValueType<std::vector<float>>(*vimo, "vsingle");
    CheckValueType<std::vector<double>>(*vimo, "vdouble");
    CheckValueType<std::vector<std::string>>(*vimo, "vstring");
    CheckValueType<BinaryData>(*vimo, "binary");
    CheckMatrixType<int16_t>(*vimo, "int16");
    CheckMatrixType<int32_t>(*vimo, "int32");
    CheckMatrixType<int64_t>(*vimo, "int64");
    CheckMatrixType<float>(*vimo, "single");
    CheckMatrixType<double>(*vimo, "double");
}

INSTANTIATE_TEST_SUITE_P(Worlds, FacadeWorldsTest, ::testing::ValuesIn(kWorlds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
