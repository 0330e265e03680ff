// The main road through the facade, one test body over a table of worlds: the in-memory provider
// as regular and publish/subscribe provider (no server at all), and the real Redis with local files
// standing for the object store. The facade is started in the user mode over the world's providers
// and a directory tree provider.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "meta/MdVimoNumber.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "qevVimoFactory.h"
#include "support/DataPointWorld.h"
#include "support/InMemoryDataPointWorld.h"
#include "support/UserModeFacade.h"
#include "support/WhatOf.h"
#include "ToolRunner.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;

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
        vimo = facade.emplace().vimo;
    }
    void TearDown() override { facade.reset(); }
    std::unique_ptr<DataPointWorldBase> world;
    std::optional<UserModeFacade> facade;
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

// Replaces the default instance of Md's value type in this test's store by one with the limits 0
// and 10.
template <class Md>
void NarrowDefaultInstance() {
    using T = std::decay_t<decltype(Md::default_value_)>;
    auto narrow = std::make_shared<Md>();
    narrow->setInstanceName(GetDefaultMetaDataInstanceName<T>(nullptr));
    narrow->setChecked(true);
    narrow->min_limit_ = 0;
    narrow->max_limit_ = 10;
    DataPointWorldBase::SaveOrReplaceMetadata(narrow);
}

// The text of a value refused for a limit.
std::string Broken(const Uri& uri, const std::string& broken) {
    return "The value violates the data point " + uri.string() + " constraints: " + broken + ".";
}

// An integer type's whole range under its default instance (whose limits are the type's own); and
// under limits one inside the type's extremes, compared in the type itself: the extremes are
// refused, naming the value and the limit, the values next to them inside taken.
template <class T>
void CheckIntegerRange(QevVimo& vimo, const std::string& name) {
    SCOPED_TRACE(name);
    using Limits = std::numeric_limits<T>;
    const auto text = [](T value) { return std::to_string(+value); };
    const Uri whole = DataPointWorldBase::NewUri(name + "_whole");
    auto data_point = vimo.CreateDataPoint<T>(whole);
    for (const T value : {Limits::min(), Limits::max()}) {
        EXPECT_EQ(WhatOf([&] { data_point->WriteValue(value, QevVimoUtil::Now(), false); }), "<no exception>");
        EXPECT_EQ(vimo.GetDataPoint<T>(whole)->ReadValue(false)->GetValue(), value);
    }

    auto narrow = std::make_shared<zorv::config::classes::meta::MdVimoNumber<T>>();
    narrow->setInstanceName("Narrow_" + name);
    narrow->setChecked(true);
    narrow->min_limit_ = Limits::min() + 1;
    narrow->max_limit_ = Limits::max() - 1;
    DataPointWorldBase::SaveOrReplaceMetadata(narrow);
    const Uri narrowed = DataPointWorldBase::NewUri(name + "_narrow");
    data_point = vimo.CreateDataPoint<T>(narrowed, "Narrow_" + name);
    const struct {
        T value;
        std::string outcome;
    } writes[] = {
        {Limits::min(), Broken(narrowed, text(Limits::min()) + " is below the minimum " + text(Limits::min() + 1))},
        {static_cast<T>(Limits::min() + 1), "<no exception>"},
        {static_cast<T>(Limits::max() - 2), "<no exception>"},
        {static_cast<T>(Limits::max() - 1),
         Broken(narrowed, text(Limits::max() - 1) + " is not below the maximum " + text(Limits::max() - 1))},
        {Limits::max(), Broken(narrowed, text(Limits::max()) + " is not below the maximum " + text(Limits::max() - 1))},
    };
    for (const auto& write : writes)
        EXPECT_EQ(WhatOf([&] { data_point->WriteValue(write.value, QevVimoUtil::Now(), false); }), write.outcome)
            << text(write.value);
    EXPECT_EQ(vimo.GetDataPoint<T>(narrowed)->ReadValue(false)->GetValue(), Limits::max() - 2);
}

// Floats under their default instance, whose limits are -inf and inf, the top of the type's range:
// the whole range is taken, both infinities included, on both write paths (a data point's write
// and a creation by value); NaN ("no reading") breaks no limit.
template <class T>
void CheckFloatRange(QevVimo& vimo, const std::string& name) {
    SCOPED_TRACE(name);
    using Limits = std::numeric_limits<T>;
    const auto same = [](T read, T written) { return std::isnan(written) ? std::isnan(read) : read == written; };
    const Uri uri = DataPointWorldBase::NewUri(name + "_whole");
    auto data_point = vimo.CreateDataPoint<T>(uri);
    for (const T value : {-Limits::infinity(), Limits::lowest(), Limits::max(), Limits::infinity(), Limits::quiet_NaN()}) {
        EXPECT_EQ(WhatOf([&] { data_point->WriteValue(value, QevVimoUtil::Now(), false); }), "<no exception>")
            << value;
        EXPECT_TRUE(same(vimo.GetDataPoint<T>(uri)->ReadValue(false)->GetValue(), value)) << value;
        const Uri by_value = DataPointWorldBase::NewUri(name + "_by_value");
        EXPECT_EQ(WhatOf([&] { vimo.CreateDataPointByValue<T>(by_value, value); }), "<no exception>") << value;
        EXPECT_TRUE(same(vimo.GetDataPoint<T>(by_value)->ReadValue(false)->GetValue(), value)) << value;
    }
}

TEST_P(FacadeWorldsTest, LimitsAreComparedInTheValuesOwnType) {
    CheckIntegerRange<int8_t>(*vimo, "int8");
    CheckIntegerRange<int16_t>(*vimo, "int16");
    CheckIntegerRange<int32_t>(*vimo, "int32");
    CheckIntegerRange<int64_t>(*vimo, "int64");
    CheckIntegerRange<uint8_t>(*vimo, "uint8");
    CheckIntegerRange<uint16_t>(*vimo, "uint16");
    CheckIntegerRange<uint32_t>(*vimo, "uint32");
    CheckIntegerRange<uint64_t>(*vimo, "uint64");
    CheckFloatRange<float>(*vimo, "single");
    CheckFloatRange<double>(*vimo, "double");
}

// A creation by a value its type's default instance refuses makes nothing: no configuration node,
// no record, no announcement; the error names the value and the limit. (The standard instances
// refuse no number, so this test's store narrows them.)
TEST_P(FacadeWorldsTest, ACreationByARefusedValueMakesNothing) {
    NarrowDefaultInstance<zorv::config::classes::meta::MdVimoNumber<double>>();
    NarrowDefaultInstance<zorv::config::classes::meta::MdVimoNumber<float>>();
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    const Uri refused_double = DataPointWorldBase::NewUri("refused_double");
    const Uri refused_single = DataPointWorldBase::NewUri("refused_single");
    EXPECT_EQ(WhatOf([&] { vimo->CreateDataPointByValue<double>(refused_double, HUGE_VAL); }),
              Broken(refused_double, "inf is not below the maximum 10"));
    EXPECT_EQ(WhatOf([&] { vimo->CreateDataPointByValue<float>(refused_single, -0.5F); }),
              Broken(refused_single, "-0.5 is below the minimum 0"));
    // Announcements come in order: once a later creation's has come, the refused ones would have.
    const Uri taken = DataPointWorldBase::NewUri("taken");
    vimo->CreateDataPointByValue<double>(taken, 1.0);
    ASSERT_TRUE(events->created.Take([&](const std::string& u) { return u == taken.string(); }));
    for (const Uri* uri : {&refused_double, &refused_single}) {
        EXPECT_FALSE(events->created.Take([&](const std::string& u) { return u == uri->string(); }, 0ms))
            << uri->string();
        EXPECT_FALSE(vimo->DataPointExists(*uri)) << uri->string();
        EXPECT_EQ(WhatOf([&] { QevVimoUtil::RetrieveConfiguration(*uri, world->logger); }),
                  "Configuration of data point uri: " + uri->string() + " is not defined")
            << uri->string();
    }
    vimo->GetDirectoryProvider()->Unsubscribe(events);
}

INSTANTIATE_TEST_SUITE_P(Worlds, FacadeWorldsTest, ::testing::ValuesIn(kWorlds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
