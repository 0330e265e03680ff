// Values of every type written through a data point and read back bit-exact from each placement
// (inline in the record, sliced in the external database, one object in the object store), with
// the announcement of every write checked on the data point's channel.
#include <gtest/gtest.h>

#include <limits>

#include "meta/MdVimoMatrix.h"
#include "support/DataPointWorld.h"

using namespace zorv::vimo;
using zorv::vimo::testing::DataPointWorld;
using zorv::kesh::Uri;
namespace meta = zorv::config::classes::meta;

namespace {

// Declared but not defined, so a type added to ValueTypes without its own samples fails to link
// instead of passing with nothing checked. The strings, vectors and binary data each include an
// empty value as well.
template <class T>
std::vector<T> Samples();
template <> std::vector<int8_t> Samples() { return {-128, 5}; }
template <> std::vector<uint8_t> Samples() { return {255, 0}; }
template <> std::vector<int16_t> Samples() { return {-30000}; }
template <> std::vector<uint16_t> Samples() { return {65535}; }
template <> std::vector<int32_t> Samples() { return {-2000000000}; }
// Above the int32_t maximum of 2147483647, so a detour through the signed type would show.
template <> std::vector<uint32_t> Samples() { return {4000000000u}; }
template <> std::vector<int64_t> Samples() { return {std::numeric_limits<int64_t>::min()}; }
template <> std::vector<uint64_t> Samples() { return {std::numeric_limits<uint64_t>::max()}; }
template <> std::vector<float> Samples() { return {3.25f, -0.0f}; }
// One third has no finite binary fraction and uses the full mantissa, so a conversion through
// shortened text would change it.
template <> std::vector<double> Samples() { return {-1.0e300, 1.0 / 3.0}; }
template <> std::vector<bool> Samples() { return {true, false}; }
// The explicit length of 4 keeps the embedded zero byte and what follows it; a plain literal would
// end after "a".
template <> std::vector<std::string> Samples() { return {std::string("a\0b\xff", 4), ""}; }
template <> std::vector<std::vector<int16_t>> Samples() { return {{1, -2, 3}, {}}; }
template <> std::vector<std::vector<int32_t>> Samples() { return {{7, 8, 9, 10}, {}}; }
template <> std::vector<std::vector<int64_t>> Samples() { return {{-1, 1LL << 60}, {}}; }
template <> std::vector<std::vector<float>> Samples() { return {{1.5f, 2.5f, 3.5f}, {}}; }
template <> std::vector<std::vector<double>> Samples() { return {{0.1, 0.2, 0.3, 0.4}, {}}; }
template <> std::vector<std::vector<std::string>> Samples() {
    return {{"ab", "", std::string("c\0d", 3)}, {}};
}
// Every byte value from 0 to 255 occurs once, so no byte can be altered or treated as a terminator
// unnoticed.
template <> std::vector<BinaryData> Samples() {
    BinaryData all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    return {all, {}};
}

// Bytes of the value block (what decides the placement).
template <class T>
size_t BlockSize(const T& value) {
    // Types that IsOwnedValue does not mark have a fixed block of sizeof(T); for the others the
    // size depends on the content, and GetDataSize returns it through its second argument.
    if constexpr (!IsOwnedValue<T>::value) {
        return sizeof(T);
    } else {
        size_t size = 0;
        QevVimoDataPointValueUtil::GetDataSize(value, size);
        return size;
    }
}

enum class Placement { Inline, External, ObjectStore };

template <class T>
class RoundTripTest : public ::testing::Test {};

using ValueTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
                                    double, bool, std::string, std::vector<int16_t>, std::vector<int32_t>,
                                    std::vector<int64_t>, std::vector<float>, std::vector<double>,
                                    std::vector<std::string>, BinaryData>;
// Instantiates the suite once per listed type; each of them needs a Samples specialization above.
TYPED_TEST_SUITE(RoundTripTest, ValueTypes);

// Writes each sample in each placement and checks the announcement first, then the stored value.
// The ASSERT macros leave only this function, not the calling test.
template <class T>
void CheckRoundTrip(DataPointWorld& world, const std::shared_ptr<meta::MdVimo<T>>& metadata) {
    // Taken from the metadata because T does not determine it: std::vector<double> also stands for
    // MATRIX2D_DOUBLE.
    const QevBasicDataType type = metadata->getType();
    // With a limit of 3 bytes, an 8-byte double is cut into slices of 3, 3 and 2 bytes.
    QevVimoGlobal::SetValueSizeLimitExternalDb(3);  // several slices for all but the smallest values
    for (Placement placement : {Placement::Inline, Placement::External, Placement::ObjectStore}) {
        const bool external = placement == Placement::External;
        const Uri uri = DataPointWorld::NewUri("dp");
        auto data_point = world.Create<T>(uri, metadata, external ? DataPointWorld::EXTERNAL_ALIAS : "");
        ASSERT_NE(data_point, nullptr);
        // Opened after Create, whose own first write would otherwise be the first message taken
        // below.
        auto probe = world.Probe(uri);
        // A limit of 1 sends every block of 2 bytes or more to the object store; 0 turns that
        // placement off, so the inline samples stay in the record whatever their size.
        const size_t object_store_limit = placement == Placement::ObjectStore ? 1 : 0;
        int64_t timestamp = 1700000000000000000;
        for (const T& value : Samples<T>()) {
            // A value of at most one byte never exceeds a non-zero limit: it stays inline.
            const bool to_object_store = placement == Placement::ObjectStore && BlockSize(value) > 1;
            SCOPED_TRACE(::testing::Message() << "placement " << static_cast<int>(placement) << " size "
                                              << BlockSize(value));
            // Each sample gets its own time stamp, so a message or record left from the previous
            // sample fails the comparison.
            ++timestamp;
            // SUSPECT instead of OK makes a quality that was dropped and replaced by a default
            // visible. The null alias leaves the choice to the alias configured in Create.
            data_point->WriteValue(value, timestamp, QevVimoDpQuality::SUSPECT, false, nullptr, &object_store_limit);

            // The external alias is tested first because it decides regardless of size: even an
            // empty value goes to the external database.
            const QevVimoDataLocation expected_location = external          ? QevVimoDataLocation::EXTERNALDB
                                                          : to_object_store ? QevVimoDataLocation::REMOTEFS
                                                                            : QevVimoDataLocation::VALUE;
            auto message = probe->messages.Take();
            ASSERT_TRUE(message.has_value());
            auto decoded = QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size());
            EXPECT_EQ(decoded.msg_type, QevVimoPublishMessageType::VALUE);
            EXPECT_EQ(decoded.timestamp, timestamp);
            EXPECT_EQ(decoded.quality, QevVimoDpQuality::SUSPECT);
            EXPECT_EQ(decoded.data_location, expected_location);
            if (expected_location == QevVimoDataLocation::VALUE) {
                EXPECT_EQ(decoded.basic_data_type, type);
                // boost::get throws if the decoded value holds another type than T, so the type is
                // checked along with the content.
                EXPECT_TRUE(boost::get<T>(decoded.deserialized_value) == value);
            } else {
                // The value field carries the key of the outside store.
                EXPECT_EQ(decoded.basic_data_type, QevBasicDataType::STRING);
                EXPECT_FALSE(decoded.data_location_key.empty());
                if (external) {
                    EXPECT_EQ(decoded.data_location_key.rfind("ext/", 0), 0u);
                }
            }

            // Read through a new object, so the value has to come from the stores and not from
            // anything the writing object keeps.
            auto read = world.Get<T>(uri)->ReadValue(false);
            EXPECT_TRUE(read->GetValue() == value);
            EXPECT_EQ(read->GetTimestamp(), timestamp);
            EXPECT_EQ(read->GetQuality(), QevVimoDpQuality::SUSPECT);
            EXPECT_EQ(read->GetDataLocation(), expected_location);
            // The record keeps the real type code even where the announcement said STRING because
            // it carried a key.
            EXPECT_EQ(read->GetType(), type);
        }
    }
}

TYPED_TEST(RoundTripTest, EveryPlacement) {
    using T = TypeParam;
    DataPointWorld world;
    auto metadata = std::make_shared<meta::MdVimo<T>>();
    // The type code in the name gives each instantiation its own metadata instance.
    metadata->setInstanceName("RoundTrip" + zorv::common::basicDataTypeToString(metadata->getType()));
    CheckRoundTrip<T>(world, metadata);
}

TEST(RoundTripMatrixTest, MatrixCodeTravelsWithTheVector) {
    DataPointWorld world;
    auto metadata = std::make_shared<meta::MdVimoMatrix<double>>();
    metadata->setInstanceName("RoundTripMatrixDouble");
    // Without this check the test could pass for the wrong reason: CheckRoundTrip takes the
    // expected code from the metadata and would accept a plain vector code just as well.
    ASSERT_EQ(metadata->getType(), QevBasicDataType::MATRIX2D_DOUBLE);
    // T is spelled out because it cannot be deduced from a pointer to the derived MdVimoMatrix;
    // with T given, the pointer converts to the base type.
    CheckRoundTrip<std::vector<double>>(world, metadata);
}

}  // namespace
