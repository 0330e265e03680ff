/*
 * Checks the static helpers that create a data point value for a type code, fill it from a record,
 * compare it with bounds, hand it to listeners and turn it into bytes. Most tests start from an
 * untyped value made for a code and cast it to the typed class, so code and C++ class must agree
 * throughout. Records come from the serialization helpers and go back through them, which ties
 * these tests to the byte layout. The listener tests pass raw memory with a length instead, and
 * read the outcome from recording subscriptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/WhatOf.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoExceptions.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using zorv::vimo::testing::WhatOf;
using zorv::kesh::Uri;
using Util = QevVimoDataPointValueUtil;

namespace {

// Keeps what it is told so that a test can look afterwards. The entries of `values` and `uris`
// with the same index belong to one call, and the shared pointers are stored as received, which
// lets a test compare object identity between listeners.
template <class T>
class RecordingListener : public QevVimoDpSubscription<T> {
public:
    using QevVimoDpSubscription<T>::QevVimoDpSubscription;
    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, zorv::kesh::Uri uri) override {
        values.push_back(value);
        uris.push_back(uri.string());
    }
    void DpRemoved(zorv::kesh::Uri) override {}
    void ValueStale(zorv::kesh::Uri) override {}
    std::vector<std::shared_ptr<QevVimoDpValue<T>>> values;
    std::vector<std::string> uris;
};

// Adds a record of ValueChanged calls, which RecordingListener leaves to the base class; a plain
// listener next to this one therefore shows that the override is optional.
class ChangeListener : public RecordingListener<double> {
public:
    using RecordingListener<double>::RecordingListener;
    void ValueChanged(zorv::kesh::Uri uri) override { changed.push_back(uri.string()); }
    std::vector<std::string> changed;
};


TEST(CreateDefaultDataPointValue, EmptyValueOfTheCodesType) {
    auto value = Util::CreateDefaultDataPointValue(QevBasicDataType::MATRIX2D_INT32);
    // A matrix is held as one flat vector of its elements. The C++ class alone can't tell it from
    // a vector, which is why the type code is checked separately.
    auto typed = std::dynamic_pointer_cast<QevVimoDpValueImpl<std::vector<int32_t>>>(value);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetType(), QevBasicDataType::MATRIX2D_INT32);
    EXPECT_TRUE(typed->GetValue().empty());
    EXPECT_EQ(typed->GetQuality(), QevVimoDpQuality::OK);
    EXPECT_EQ(typed->GetTimestamp(), 0);
    EXPECT_EQ(typed->GetDataLocation(), QevVimoDataLocation::VALUE);
    // Codes 0 to 23 can each be created and report their own code; 24 is the first one refused. A
    // type added to the enum has to move both this bound and the message below.
    for (int code = 0; code < 24; ++code)
        EXPECT_EQ(Util::CreateDefaultDataPointValue(static_cast<QevBasicDataType>(code))->GetType(), code);
    EXPECT_EQ(WhatOf([] { Util::CreateDefaultDataPointValue(static_cast<QevBasicDataType>(24)); }),
              "Storage for this type not supported: type code 24");
}

TEST(WriteDataPointValue, InlineRecordCarriesTheValue) {
    std::vector<double> original{1.5, 2.5};
    // The length is in bytes: two doubles of 8 bytes make 16.
    auto record_buffer = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::VECTOR_DOUBLE, original.data(),
                                                               16, 77, QevVimoDpQuality::SUSPECT,
                                                               QevVimoDataLocation::VALUE, "trace");
    // The buffer has one byte in front of the record, so reading starts at offset 1 and the size
    // shrinks by 1.
    auto record = QevVimoSerializationUtil::DeserializeDp(record_buffer->getBuffer() + 1, record_buffer->getSize() - 1);
    auto value = Util::CreateDefaultDataPointValue(QevBasicDataType::VECTOR_DOUBLE);
    // The slice count comes from this argument, 5, since the record was serialized without one;
    // time stamp, quality and trace come from the record.
    Util::WriteDataPointValue(value, record, 5, false);
    auto typed = std::dynamic_pointer_cast<QevVimoDpValue<std::vector<double>>>(value);
    EXPECT_EQ(typed->GetValue(), original);
    EXPECT_EQ(typed->GetTimestamp(), 77);
    EXPECT_EQ(typed->GetQuality(), QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(typed->GetTrace(), "trace");
    EXPECT_EQ(typed->GetNumberOfSlices(), 5);
}

TEST(WriteDataPointValue, ExternalRecordKeepsTheValueUnlessOverridden) {
    const std::string key = "alias/k1";
    auto buffer = QevVimoSerializationUtil::SerializeDpExternal(QevBasicDataType::DOUBLE, key.data(), key.size(), 9,
                                                                QevVimoDpQuality::OK,
                                                                QevVimoDataLocation::EXTERNALDB, "", 3);
    auto record = QevVimoSerializationUtil::DeserializeDp(buffer->getBuffer() + 1, buffer->getSize() - 1);
    auto value = Util::CreateDefaultDataPointValue(QevBasicDataType::DOUBLE);
    // A value other than the default, so that keeping the old value can be told from resetting it.
    std::static_pointer_cast<QevVimoDpValueImpl<double>>(value)->SetValue(4.0);
    // With the override flag off, the payload of an external record is taken as the location key
    // and the held 4.0 stays.
    Util::WriteDataPointValue(value, record, 3, false);
    auto typed = std::static_pointer_cast<QevVimoDpValue<double>>(value);
    EXPECT_EQ(typed->GetValue(), 4.0);
    EXPECT_EQ(typed->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(typed->GetDataLocationKey(), key);
    EXPECT_EQ(typed->GetTimestamp(), 9);
    EXPECT_EQ(typed->GetNumberOfSlices(), 3);  // scalars sliced externally are read back by their count

    double raw = 8.5;
    auto fetched = QevVimoSerializationUtil::DeserializeValue(reinterpret_cast<const char*>(&raw), 8,
                                                              QevBasicDataType::DOUBLE);
    // Marked external on purpose: the location alone would keep the old value, so the change to
    // 8.5 below is due to the override flag.
    fetched.data_location = QevVimoDataLocation::EXTERNALDB;
    Util::WriteDataPointValue(value, fetched, 0, true);
    EXPECT_EQ(typed->GetValue(), 8.5);

    auto other = Util::CreateDefaultDataPointValue(QevBasicDataType::INT32);
    // The record is a DOUBLE and the target an INT32; the mismatch throws instead of converting.
    EXPECT_EQ(WhatOf([&] { Util::WriteDataPointValue(other, record, 0, false); }), "Data point type does not match");
}

TEST(MatchesFilter, NumericCodesOnlyBothEndsIncluded) {
    auto value = Util::CreateDefaultDataPointValue(QevBasicDataType::UINT8);
    std::static_pointer_cast<QevVimoDpValueImpl<uint8_t>>(value)->SetValue(200);
    // The value equals the upper bound and still matches, while 201 to 201 excludes it. 200 also
    // needs an unsigned comparison: as a signed byte it would be -56 and fall below 100.
    uint8_t low = 100, high = 200, above = 201;
    EXPECT_TRUE(Util::MatchesFilter(*value, &low, &high));
    EXPECT_FALSE(Util::MatchesFilter(*value, &above, &above));
    auto flag = Util::CreateDefaultDataPointValue(QevBasicDataType::BOOLEAN);
    bool f = false, t = true;
    // Whatever a boolean holds lies between false and true, so the refusal comes from its type and
    // not from the bounds.
    EXPECT_FALSE(Util::MatchesFilter(*flag, &f, &t));
    auto nan = Util::CreateDefaultDataPointValue(QevBasicDataType::DOUBLE);
    std::static_pointer_cast<QevVimoDpValueImpl<double>>(nan)->SetValue(std::nan(""));
    double lo = -1e300, hi = 1e300;
    // NaN compares false with every number. A filter written as "neither below nor above" would
    // let it through, so the test must ask for the value to be inside.
    EXPECT_FALSE(Util::MatchesFilter(*nan, &lo, &hi));
}

TEST(InformListenersNewValue, SameValueToEveryMatchingListener) {
    auto a = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    auto b = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    auto other_code = std::make_shared<RecordingListener<int32_t>>(QevBasicDataType::INT32);
    // Registered with the right code but the wrong C++ class: a listener is called only if both
    // fit.
    auto other_class = std::make_shared<RecordingListener<float>>(QevBasicDataType::DOUBLE);
    Util::ListenerMap listeners{{a, ""}, {b, ""}, {other_code, ""}, {other_class, ""}};
    double v = 3.25;
    Util::InformListenersNewValue(listeners, Uri("qev.vimo:///x"), QevBasicDataType::DOUBLE, "t", &v, 8, 11,
                                  QevVimoDpQuality::BAD);
    ASSERT_EQ(a->values.size(), 1u);
    ASSERT_EQ(b->values.size(), 1u);
    // Compares pointers, not contents: one value object is built and shared, so a listener that
    // altered it would alter it for the others too.
    EXPECT_EQ(a->values[0], b->values[0]);
    EXPECT_EQ(a->values[0]->GetValue(), 3.25);
    EXPECT_EQ(a->values[0]->GetQuality(), QevVimoDpQuality::BAD);
    EXPECT_EQ(a->values[0]->GetTimestamp(), 11);
    EXPECT_EQ(a->values[0]->GetTrace(), "t");
    EXPECT_EQ(a->uris[0], "qev.vimo:///x");
    EXPECT_TRUE(other_code->values.empty());
    EXPECT_TRUE(other_class->values.empty());
}

TEST(InformListenersNewValue, VectorsMatricesAndStringVectors) {
    auto vector_listener = std::make_shared<RecordingListener<std::vector<double>>>(QevBasicDataType::VECTOR_DOUBLE);
    Util::ListenerMap listeners{{vector_listener, ""}};
    std::vector<double> elements{1, 2, 3};
    // Same element class as the listener's, but a matrix code; the listener must not hear it.
    Util::InformListenersNewValue(listeners, Uri("qev.vimo:///x"), QevBasicDataType::MATRIX2D_DOUBLE, "",
                                  elements.data(), 3, 0, QevVimoDpQuality::OK);
    EXPECT_TRUE(vector_listener->values.empty());
    // For vectors the length counts elements, not bytes: 3 delivers all three doubles, which take
    // 24 bytes.
    Util::InformListenersNewValue(listeners, Uri("qev.vimo:///x"), QevBasicDataType::VECTOR_DOUBLE, "",
                                  elements.data(), 3, 0, QevVimoDpQuality::OK);
    ASSERT_EQ(vector_listener->values.size(), 1u);
    EXPECT_EQ(vector_listener->values[0]->GetValue(), elements);

    auto strings_listener = std::make_shared<RecordingListener<std::vector<std::string>>>(
        QevBasicDataType::VECTOR_STRING);
    Util::ListenerMap string_listeners{{strings_listener, ""}};
    std::vector<std::string> strings{"ab", "", "c"};
    // String vectors are passed as a pointer to the vector object itself, not to its elements, and
    // the length takes a prefix: 2 of the 3 strings arrive.
    Util::InformListenersNewValue(string_listeners, Uri("qev.vimo:///s"), QevBasicDataType::VECTOR_STRING, "",
                                  &strings, 2, 0, QevVimoDpQuality::OK);
    EXPECT_EQ(strings_listener->values.at(0)->GetValue(), (std::vector<std::string>{"ab", ""}));
    // A length of 4 exceeds the 3 strings held, and throws rather than reading past the end.
    EXPECT_THROW(Util::InformListenersNewValue(string_listeners, Uri("qev.vimo:///s"),
                                               QevBasicDataType::VECTOR_STRING, "", &strings, 4, 0,
                                               QevVimoDpQuality::OK),
                 std::out_of_range);
    EXPECT_EQ(WhatOf([&] {
                  Util::InformListenersNewValue(listeners, Uri("qev.vimo:///x"), static_cast<QevBasicDataType>(30),
                                                "", nullptr, 0, 0, QevVimoDpQuality::OK);
              }),
              "Storage for this type not supported: type code 30");
}

TEST(InformListenersNewNotification, CallsValueChangedOnMatchingListeners) {
    auto plain = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    auto changing = std::make_shared<ChangeListener>(QevBasicDataType::DOUBLE);
    auto other = std::make_shared<ChangeListener>(QevBasicDataType::INT8);
    Util::ListenerMap listeners{{plain, ""}, {changing, ""}, {other, ""}};
    // A notification carries no value, so the plain listener of the same code records nothing, and
    // the INT8 one isn't called.
    Util::InformListenersNewNotification(listeners, Uri("qev.vimo:///n"), QevBasicDataType::DOUBLE);
    EXPECT_EQ(changing->changed, std::vector<std::string>{"qev.vimo:///n"});
    EXPECT_TRUE(other->changed.empty());
    EXPECT_TRUE(plain->values.empty());
    EXPECT_EQ(WhatOf([&] {
                  Util::InformListenersNewNotification(listeners, Uri("qev.vimo:///n"),
                                                       static_cast<QevBasicDataType>(24));
              }),
              "Storage for this type not supported: type code 24");
}

TEST(ValueBlock, WrapsInPlaceAndBuildsStringVectorBlocks) {
    std::string text = "hello";
    auto wrapped = Util::GetByteBuffer(text);
    // The block points at the string's own memory without copying, so the string must outlive the
    // block and stay unmodified while it is used.
    EXPECT_EQ(wrapped->getBuffer(), text.data());
    EXPECT_EQ(wrapped->getSize(), 5u);
    std::vector<double> empty;
    auto placeholder = Util::GetByteBuffer(empty);
    // An empty vector may have a null data pointer; the block still gives a non-null address, with
    // size 0.
    EXPECT_NE(placeholder->getBuffer(), nullptr);
    EXPECT_EQ(placeholder->getSize(), 0u);
    std::vector<int16_t> shorts{1, 2, 3};
    size_t size = 0;
    Util::GetDataSize(shorts, size);
    EXPECT_EQ(size, 6u);

    std::vector<std::string> strings{"ab", ""};
    auto block = Util::GetByteBuffer(strings);
    // A count of 4 bytes, then for each string a 4-byte length and its characters: 4 + (4 + 2) +
    // (4 + 0) = 14.
    ASSERT_EQ(block->getSize(), 14u);
    EXPECT_EQ(Util::GetByteSize(strings), 14u);
    // The numbers are little-endian: count 2, length 2, "ab", then length 0 for the empty string,
    // which keeps its place by its length alone.
    const char expected[14] = {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(block->getBuffer(), expected, 14), 0);
    // Reads the block from its first byte: unlike a serialized data point, a bare value has no
    // byte in front to skip.
    auto decoded = QevVimoSerializationUtil::DeserializeValue(block->getBuffer(), block->getSize(),
                                                              QevBasicDataType::VECTOR_STRING);
    EXPECT_EQ(boost::get<std::vector<std::string>>(decoded.deserialized_value), strings);
}

}  // namespace
