// Decoding of records, raw values and messages: round trips of every type code, the message
// kinds, outside-store locations, exact failure texts, refusal of hostile sizes, and the
// re-pointing of DeserializedDpValue::value on copy and move.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "SerializationTestSupport.h"
#include "qevVimoExceptions.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using namespace zorv::vimo::test_support;
using zorv::common::QevBasicDataType;

namespace {

using Util = QevVimoSerializationUtil;
// The two ends of a signed 32-bit length field. Hostile records use them as sizes and counts,
// because a length check has to hold for a negative number as well as for one far beyond the
// input.
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

// Uses lowest() rather than min() because for floating point types min() is the smallest positive
// value, which would leave the negative extreme untested.
template <class T>
std::vector<DeserializedValueVariant> Scalars() {
    return {std::numeric_limits<T>::lowest(), T{}, std::numeric_limits<T>::max()};
}

// Three vectors per element type: no elements, the two extremes, and a long run whose neighbours
// all differ by 3, so an element lost or read at the wrong offset changes the result.
template <class E>
std::vector<DeserializedValueVariant> Vectors() {
    std::vector<E> many(1000);
    // The sum is done in double because i is unsigned: i * 3 - 7 would wrap for i = 0, 1 and 2. As
    // written the run starts -7, -4, -1, 2 and ends at 2990 for i = 999.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<E>(static_cast<double>(i) * 3 - 7);
    return {std::vector<E>{}, std::vector<E>{std::numeric_limits<E>::lowest(), std::numeric_limits<E>::max()}, many};
}

// Values worth a round trip for a type code: empty/zero, extremes, embedded zero bytes, long.
std::vector<DeserializedValueVariant> SampleValues(QevBasicDataType code) {
    // The visitor hands the lambda a tag naming the C++ type behind the code, and only the
    // matching branch is compiled for it. The return type is spelled out because the branches
    // return braced lists, from which none can be deduced.
    return VisitValueType(code, [](auto tag) -> std::vector<DeserializedValueVariant> {
        using T = typename decltype(tag)::type;
        // Must come before the arithmetic branch: bool counts as arithmetic too, and its lowest()
        // and T{} are both false, so it would get the same sample twice.
        if constexpr (std::is_same_v<T, bool>) {
            return {false, true};
        } else if constexpr (std::is_arithmetic_v<T>) {
            return Scalars<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The length 5 is passed explicitly because construction from a plain char pointer
            // would stop at the leading zero byte and give an empty string. The string branch must
            // also stay ahead of the final else, since std::string has a value_type and would be
            // taken for a vector.
            return {std::string(), std::string("\0a\0b\0", 5), std::string(5000, 'x')};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // No strings at all and one empty string are separate samples: they differ only in the
            // element count, so a decoder that mixes them up fails here. The last sample puts an
            // empty element between two filled ones.
            return {T{}, T{""}, T{std::string("a\0b", 3), "", std::string(300, 'q')}};
        } else if constexpr (std::is_same_v<T, BinaryData>) {
            return {BinaryData{}, BinaryData{0x00, 0xFF, 0x00}};
        } else {
            return Vectors<typename T::value_type>();
        }
    });
}

// Labels a sample in failure traces. Two digits are made per byte, high half first (0xF0 gives
// "f0"), and the text is cut to 64 characters, the first 32 bytes, so that the 5000-character
// string does not flood the output.
std::string Hex(const DeserializedValueVariant& value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : ValueBlock(value)) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text.substr(0, 64);
}

// Takes one value block through three forms: a record, the same buffer turned into a message, and
// a raw value. The loop casts each number below the count to a type code, so it relies on the
// codes running from 0 without gaps; a new code is covered as soon as the count includes it and
// SampleValues can build it.
TEST(SerializationDecode, EveryTypeCodeRoundTripsThroughRecordMessageAndRawValue) {
    for (int code_number = 0; code_number < zorv::common::QEV_BASIC_DATA_TYPE_COUNT; ++code_number) {
        const auto code = static_cast<QevBasicDataType>(code_number);
        for (const DeserializedValueVariant& value : SampleValues(code)) {
            SCOPED_TRACE(zorv::common::basicDataTypeToString(code) + " " + Hex(value));
            const Bytes block = ValueBlock(value);
            // Time stamp, quality and trace all differ from what a default object would hold, so a
            // field the decoder skipped cannot pass by accident. The negative time stamp also
            // checks that the sign survives.
            auto buffer = Util::SerializeDp(code, block.data(), block.size(), -42, QevVimoDpQuality::SUSPECT,
                                            QevVimoDataLocation::VALUE, "trace-ctx");

            // The record does not start at the front of the buffer: one byte ahead of it is kept
            // for the message type, and the buffer's position points past that byte.
            const DeserializedDpValue record =
                Util::DeserializeDp(buffer->getBuffer() + buffer->getPosition(), buffer->getRemaining());
            EXPECT_EQ(record.timestamp, -42);
            EXPECT_EQ(record.quality, QevVimoDpQuality::SUSPECT);
            EXPECT_EQ(record.data_location, QevVimoDataLocation::VALUE);
            EXPECT_EQ(record.basic_data_type, code);
            EXPECT_EQ(record.trace, "trace-ctx");
            EXPECT_EQ(record.num_of_slices, 0);
            EXPECT_EQ(record.data_location_key, "");
            EXPECT_TRUE(record.deserialized_value == value);
            EXPECT_TRUE(ReadBack(record) == value);

            // Completes the same buffer as a message, which is then read from its very start, type
            // byte included. The record had to be decoded before this call, while the buffer's
            // position still marked its beginning.
            Util::SerializePublishMessage(QevVimoPublishMessageType::CALC, *buffer);
            const DeserializedDpValue message = Util::DeserializePublishMessage(buffer->getBuffer(), buffer->getSize());
            EXPECT_EQ(message.msg_type, QevVimoPublishMessageType::CALC);
            EXPECT_EQ(message.timestamp, -42);
            EXPECT_EQ(message.trace, "trace-ctx");
            EXPECT_TRUE(message.deserialized_value == value);
            EXPECT_TRUE(ReadBack(message) == value);

            // A raw value has no header, so the type code must be given to the decoder, and time
            // stamp and trace stay at their defaults.
            auto raw = Util::SerializeValue(code, block.data(), block.size());
            const DeserializedDpValue decoded = Util::DeserializeValue(raw->getBuffer(), raw->getSize(), code);
            EXPECT_TRUE(decoded.deserialized_value == value);
            EXPECT_TRUE(ReadBack(decoded) == value);
            EXPECT_EQ(decoded.timestamp, 0);
            EXPECT_EQ(decoded.trace, "");
        }
    }
}

// Shows which length decides how much is read: the bytes available for a raw vector, the type's
// own size for a scalar, and the trace length only when it is positive.
TEST(SerializationDecode, BlockSizesFollowTheTypeCode) {
    // Vectors read whole elements only; left-over bytes stay unread.
    const Bytes ten = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0xAA, 0xBB};
    // Ten bytes hold one whole 8-byte double (10 / 8 = 1), the little-endian form of 1.0; 0xAA and
    // 0xBB are the remainder and must neither fail the call nor add an element.
    EXPECT_TRUE(Util::DeserializeValue(Chars(ten), ten.size(), QevBasicDataType::VECTOR_DOUBLE).deserialized_value ==
                DeserializedValueVariant(std::vector<double>{1.0}));

    // Scalars read exactly their own size whatever the value size field says.
    for (int32_t value_size : {-1, 0, 3, 100, kInt32Max}) {
        // Type code 9 is DOUBLE, followed by the 8 bytes of 1.0. Sizes that would be refused for a
        // string, such as -1 or the largest int, must make no difference here.
        const Bytes record = Cat({RecordHeader(1, 0, 0, 9, 0, value_size, 0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}});
        EXPECT_TRUE(Util::DeserializeDp(Chars(record), record.size()).deserialized_value ==
                    DeserializedValueVariant(1.0))
            << value_size;
    }

    // Any non-zero byte is true.
    const Bytes seven = {7};
    EXPECT_TRUE(Util::DeserializeValue(Chars(seven), 1, QevBasicDataType::BOOLEAN).deserialized_value ==
                DeserializedValueVariant(true));

    // A trace length of zero or below reads nothing: the value follows the header directly.
    const Bytes negative_trace = Cat({RecordHeader(1, 0, 0, 11, -5, 2, 0), Text("ok")});
    // The header gives trace length -5, type code 11 (STRING) and value size 2. Were the -5 used
    // to move the read position, "ok" would no longer be found where the value starts.
    const auto decoded = Util::DeserializeDp(Chars(negative_trace), negative_trace.size());
    EXPECT_EQ(decoded.trace, "");
    EXPECT_TRUE(decoded.deserialized_value == DeserializedValueVariant(std::string("ok")));
}

// With the value stored elsewhere the type code describes that value, not the bytes in the record.
// Code 30, which has no value type, must therefore decode without the type failure that an
// in-record value would raise.
TEST(SerializationDecode, OutsideStoreRecordsCarryTheKey) {
    // The value part is the key text; the record's own type code is kept, whatever it is.
    for (auto location : {QevVimoDataLocation::EXTERNALDB, QevVimoDataLocation::REMOTEFS}) {
        for (auto code : {QevBasicDataType::DOUBLE, QevBasicDataType::VECTOR_STRING, static_cast<QevBasicDataType>(30)}) {
            const std::string key = "alias/some-key";
            auto buffer = Util::SerializeDpExternal(code, key.data(), key.size(), 8, QevVimoDpQuality::OK, location,
                                                    "", 2);
            // Skips the byte reserved for the message type, which belongs to no record; the size
            // shrinks by the same one byte.
            const auto record = Util::DeserializeDp(buffer->getBuffer() + 1, buffer->getSize() - 1);
            EXPECT_EQ(record.data_location, location);
            EXPECT_EQ(record.data_location_key, key);
            EXPECT_EQ(record.basic_data_type, code);
            EXPECT_EQ(record.num_of_slices, 2);
            EXPECT_TRUE(record.deserialized_value == DeserializedValueVariant(key));
            // The pointer and size must describe the key text too, so a caller reading through
            // them sees the same key as in data_location_key.
            EXPECT_EQ(std::string(static_cast<const char*>(record.value), record.value_size), key);
        }
    }
}

// The type byte decides how much of a message is read: header, trace and value for VALUE, header
// and trace for NOTIFICATION, and a bare time stamp for DEL and CONFIG.
TEST(SerializationDecode, MessageKinds) {
    const std::string key = "alias/data";
    // STRING matters here: a message decodes its value part by the type code even when the
    // location is outside the store, so the key comes out as text only under this code.
    auto external = Util::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, key.data(), key.size(), 11, QevVimoDpQuality::BAD,
        QevVimoDataLocation::EXTERNALDB, "tr", 6);
    auto message = Util::DeserializePublishMessage(external->getBuffer(), external->getSize());
    EXPECT_EQ(message.msg_type, QevVimoPublishMessageType::VALUE);
    EXPECT_EQ(message.data_location, QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(message.data_location_key, key);
    EXPECT_EQ(message.num_of_slices, 6);
    EXPECT_EQ(message.quality, QevVimoDpQuality::BAD);
    EXPECT_EQ(message.trace, "tr");

    auto remote = Util::SerializePublishMessageWithNumOfSlices(QevVimoPublishMessageType::VALUE,
                                                               QevBasicDataType::STRING, "obj-key", 7, 1,
                                                               QevVimoDpQuality::OK, QevVimoDataLocation::REMOTEFS,
                                                               "", 0);
    EXPECT_EQ(Util::DeserializePublishMessage(remote->getBuffer(), remote->getSize()).data_location_key, "obj-key");

    // NOTIFICATION: header and trace only; the placeholder byte is not decoded.
    const char placeholder = 0;
    // One byte is too short for a DOUBLE, which needs 8. If the decoder tried to read the value,
    // this message would fail, so decoding without an exception already shows that it stops after
    // the trace.
    auto notification = Util::SerializeDp(QevBasicDataType::DOUBLE, &placeholder, 1, 99, QevVimoDpQuality::SUSPECT,
                                          QevVimoDataLocation::EXTERNALDB, "span");
    Util::SerializePublishMessage(QevVimoPublishMessageType::NOTIFICATION, *notification);
    message = Util::DeserializePublishMessage(notification->getBuffer(), notification->getSize());
    EXPECT_EQ(message.msg_type, QevVimoPublishMessageType::NOTIFICATION);
    EXPECT_EQ(message.basic_data_type, QevBasicDataType::DOUBLE);
    EXPECT_EQ(message.timestamp, 99);
    EXPECT_EQ(message.quality, QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(message.data_location, QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(message.trace, "span");
    EXPECT_EQ(message.value, nullptr);
    EXPECT_EQ(message.value_size, 0u);
    // The location is reported as EXTERNALDB but the key stays empty, because the key would be in
    // the value part, which a notification does not read.
    EXPECT_EQ(message.data_location_key, "");
    // An int8_t zero is what the variant holds when nothing has been decoded into it; value ==
    // nullptr is what tells this apart from a real INT8 zero.
    EXPECT_TRUE(message.deserialized_value == DeserializedValueVariant(int8_t{0}));

    // DEL and CONFIG: the time stamp only.
    for (auto type : {QevVimoPublishMessageType::DEL, QevVimoPublishMessageType::CONFIG}) {
        auto change = Util::SerializeChangeMessage(type, -7);
        message = Util::DeserializePublishMessage(change->getBuffer(), change->getSize());
        EXPECT_EQ(message.msg_type, type);
        EXPECT_EQ(message.timestamp, -7);
        EXPECT_EQ(message.value, nullptr);
    }

    // An unknown message type byte decodes like VALUE and is kept as read.
    const double one = 1.0;
    auto odd = Util::SerializePublishMessageWithNumOfSlices(static_cast<QevVimoPublishMessageType>(7),
                                                            QevBasicDataType::DOUBLE, &one, 8, 1, QevVimoDpQuality::OK,
                                                            QevVimoDataLocation::VALUE, "", 0);
    message = Util::DeserializePublishMessage(odd->getBuffer(), odd->getSize());
    EXPECT_EQ(static_cast<int>(message.msg_type), 7);
    EXPECT_TRUE(message.deserialized_value == DeserializedValueVariant(1.0));
}

// Calls a decoder and returns the text it fails with; fails the test when it does not throw
// QevVimoException with the decoder's name stamped on it.
std::string FailureText(const std::function<void()>& decode, const std::string& function) {
    try {
        decode();
    } catch (const QevVimoException& error) {
        EXPECT_EQ(error.GetFunctionName(), function);
        return error.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// The first text belongs to reading a single fixed-size field, the second to reading a counted run
// of bytes or elements. Which of the two appears shows which check refused the input, so the tests
// compare the whole text.
const std::string kShort = "De-serialization error:sizeof(T) is greater then remaining";
const std::string kTooMany = "De-serialization error:sizeof(T)*count is greater then remaining";
// The code is printed as a signed number, so a type byte of 0xFF is reported as -1 and not as 255.
std::string BadType(int code) {
    return "De-serialization error:Storage for this type not supported: type code " + std::to_string(code);
}

// One malformed input with the failure expected from each decoder. An empty message_text means
// that the message form must fail with the same text as the record form.
struct HostileRecord {
    const char* what;
    Bytes bytes;
    std::string text;
    std::string message_text = "";  // when the message form fails differently
};

// Records whose sizes, counts or type codes cannot be honoured. Each must fail with the exact
// text before anything is allocated for the bogus size (the fuzz test bounds the allocations).
std::vector<HostileRecord> HostileRecords() {
    // Fixes time stamp 1, quality OK, location VALUE and no slices, so that only the type code,
    // trace length and value size vary between the cases.
    const auto header = [](int8_t code, int32_t trace, int32_t value_size) {
        return RecordHeader(1, 0, 0, code, trace, value_size, 0);
    };
    const int8_t kString = 11, kVectorDouble = 16, kVectorString = 17, kBinary = 23;
    // Each case breaks one thing. For example, a string count of 2 needs at least two 4-byte
    // lengths, 8 bytes, but only 4 are left, so the count itself is refused before an element is
    // read. In "string cut inside an element" the count of 1 passes and the element's length 5
    // then exceeds the 3 bytes left.
    return {
        {"record shorter than the time stamp", Bytes(7, 0), kShort},
        {"header cut inside the slices", Bytes(21, 0), kShort},
        {"type code 24", Cat({header(24, 0, 1), {0}}), BadType(24)},
        {"type code -1", Cat({header(-1, 0, 1), {0}}), BadType(-1)},
        {"type code -128", Cat({header(-128, 0, 1), {0}}), BadType(-128)},
        {"scalar value missing", Cat({header(9, 0, 8), {1, 2, 3}}), kShort},
        {"string longer than the rest", Cat({header(kString, 0, 10), Text("abc")}), kTooMany},
        {"negative string size", Cat({header(kString, 0, -1), Text("abc")}), kTooMany},
        {"huge string size", Cat({header(kString, 0, kInt32Max), Text("abc")}), kTooMany},
        {"negative binary size", Cat({header(kBinary, 0, kInt32Min), Text("abc")}), kTooMany},
        {"negative vector size", Cat({header(kVectorDouble, 0, -8), Bytes(16, 0)}), kTooMany},
        {"huge vector size", Cat({header(kVectorDouble, 0, kInt32Max), Bytes(16, 0)}), kTooMany},
        {"huge trace", Cat({header(kString, kInt32Max, 0), Text("abc")}), kTooMany},
        {"negative string count", Cat({header(kVectorString, 0, 4), I32(-1)}), kTooMany},
        {"huge string count", Cat({header(kVectorString, 0, 4), I32(kInt32Max), I32(0)}), kTooMany},
        {"string count beyond the rest", Cat({header(kVectorString, 0, 8), I32(2), I32(0)}), kTooMany},
        {"string cut inside an element", Cat({header(kVectorString, 0, 11), I32(1), I32(5), Text("abc")}), kTooMany},
        {"negative element length", Cat({header(kVectorString, 0, 9), I32(1), I32(-3), Text("a")}), kTooMany},
        {"huge element length", Cat({header(kVectorString, 0, 9), I32(1), I32(kInt32Max), Text("a")}), kTooMany},
        // A message decodes the value by its type code (DOUBLE here), a record as the key text.
        {"outside-store key beyond the rest", Cat({RecordHeader(1, 0, 2, 9, 0, 50, 0), Text("k")}), kTooMany, kShort},
    };
}

// Runs every hostile record through both decoders, which must agree on the text except where the
// case says otherwise, and each must put its own name on the exception.
TEST(SerializationDecode, HostileRecordsFailWithTheExactText) {
    for (const HostileRecord& hostile : HostileRecords()) {
        SCOPED_TRACE(hostile.what);
        // Exactly sized heap copies, so the sanitizer build catches any read past the end.
        const auto record = std::make_unique<char[]>(hostile.bytes.size());
        std::copy(hostile.bytes.begin(), hostile.bytes.end(), record.get());
        EXPECT_EQ(FailureText([&] { Util::DeserializeDp(record.get(), hostile.bytes.size()); }, "DeserializeDp"),
                  hostile.text);

        // The same record as a VALUE message.
        const Bytes message_bytes = Cat({{0x00}, hostile.bytes});
        const auto message = std::make_unique<char[]>(message_bytes.size());
        std::copy(message_bytes.begin(), message_bytes.end(), message.get());
        EXPECT_EQ(FailureText([&] { Util::DeserializePublishMessage(message.get(), message_bytes.size()); },
                              "DeserializePublishMessage"),
                  hostile.message_text.empty() ? hostile.text : hostile.message_text);
    }
}

TEST(SerializationDecode, RawValuesAndChangeMessagesFailWithTheExactText) {
    const Bytes three = {1, 2, 3};
    EXPECT_EQ(FailureText([&] { Util::DeserializeValue(Chars(three), 3, static_cast<QevBasicDataType>(24)); },
                          "DeserializeValue"),
              BadType(24));
    EXPECT_EQ(FailureText([&] { Util::DeserializeValue(Chars(three), 3, static_cast<QevBasicDataType>(-3)); },
                          "DeserializeValue"),
              BadType(-3));
    // An INT32 needs 4 bytes and gets 3.
    EXPECT_EQ(FailureText([&] { Util::DeserializeValue(Chars(three), 3, QevBasicDataType::INT32); },
                          "DeserializeValue"),
              kShort);
    // A string vector starts with a 4-byte count. With 3 bytes the count itself cannot be read,
    // hence the single-field text and not the one for too many elements.
    EXPECT_EQ(FailureText([&] { Util::DeserializeValue(Chars(three), 3, QevBasicDataType::VECTOR_STRING); },
                          "DeserializeValue"),
              kShort);

    auto del = Util::SerializeChangeMessage(QevVimoPublishMessageType::DEL, 5);
    // A complete change message is 9 bytes, the type byte and an 8-byte time stamp. Passing 8 cuts
    // off the last byte of the time stamp.
    EXPECT_EQ(FailureText([&] { Util::DeserializePublishMessage(del->getBuffer(), 8); }, "DeserializePublishMessage"),
              kShort);
}

// A null pointer is reported by the buffer class as std::invalid_argument, and the decoders let it
// through without turning it into a QevVimoException. FailureText expects the latter, so this test
// catches by itself.
TEST(SerializationDecode, NullInputIsRefusedUnwrapped) {
    // The sizes are large enough for a record header (23), an INT8 (1) and a change message (9),
    // so the null pointer is what gets refused and not a short length.
    const std::vector<std::function<void()>> decoders = {
        [] { Util::DeserializeDp(nullptr, 23); },
        [] { Util::DeserializeDpHeader(nullptr, 23); },
        [] { Util::DeserializeValue(nullptr, 1, QevBasicDataType::INT8); },
        [] { Util::DeserializePublishMessage(nullptr, 9); },
    };
    for (const auto& decode : decoders) {
        try {
            decode();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "ByteBuffer can't be constructed with NULL");
        }
    }
}

// The header form stops after the time stamp (8 bytes), quality, location and type code (1 each),
// 11 bytes in all. The input does hold a trace "abc" and 4 slices, yet the result must show an
// empty trace and 0 slices because those fields lie beyond that point.
TEST(SerializationDecode, HeaderReadsElevenBytesAndNeverPastTheInput) {
    const Bytes full = Cat({RecordHeader(123, 2, 1, 16, 3, 8, 4), Text("abc"), Bytes(8, 0)});
    const auto header = Util::DeserializeDpHeader(Chars(full), full.size());
    EXPECT_EQ(header.timestamp, 123);
    EXPECT_EQ(header.quality, QevVimoDpQuality::BAD);
    EXPECT_EQ(header.data_location, QevVimoDataLocation::REMOTEFS);
    EXPECT_EQ(header.basic_data_type, QevBasicDataType::VECTOR_DOUBLE);
    EXPECT_EQ(header.trace, "");
    EXPECT_EQ(header.num_of_slices, 0);
    EXPECT_EQ(header.value, nullptr);

    // Nothing at all, a cut inside the time stamp, and everything but the type code. Size 0 with a
    // real pointer must fail as too short, unlike a null pointer.
    for (size_t size : {size_t{0}, size_t{7}, size_t{10}}) {
        // Exactly sized heap copy: reading byte 11 would be caught by the sanitizer build.
        const auto cut = std::make_unique<char[]>(size == 0 ? 1 : size);
        std::copy(full.begin(), full.begin() + static_cast<long>(size), cut.get());
        EXPECT_EQ(FailureText([&] { Util::DeserializeDpHeader(cut.get(), size); }, "DeserializeDpHeader"), kShort)
            << size;
    }
    // The smallest input that is accepted, again in a block of exactly that size, so needing a
    // twelfth byte would show.
    const auto eleven = std::make_unique<char[]>(11);
    std::copy(full.begin(), full.begin() + 11, eleven.get());
    EXPECT_EQ(Util::DeserializeDpHeader(eleven.get(), 11).basic_data_type, QevBasicDataType::VECTOR_DOUBLE);
}

// One decoded value per shape of `value`: in-place scalar, short (in-object) string, heap string,
// heap vector, empty vector, string vector object, and no value at all.
std::vector<DeserializedDpValue> DecodedShapes() {
    // The order of the shapes matters: SelfAssignmentKeepsTheValue takes the one at index 2, the
    // short string "ab". Append new shapes at the end.
    std::vector<DeserializedDpValue> shapes;
    const auto add = [&](QevBasicDataType code, const DeserializedValueVariant& value) {
        const Bytes block = ValueBlock(value);
        // The block dies when the lambda returns, so the decoded object has to hold its own copy
        // of the bytes. Growing the vector also relocates earlier elements, which already depends
        // on their pointers being set anew.
        shapes.push_back(Util::DeserializeValue(Chars(block), block.size(), code));
    };
    add(QevBasicDataType::DOUBLE, 2.5);
    add(QevBasicDataType::BOOLEAN, true);
    add(QevBasicDataType::STRING, std::string("ab"));
    add(QevBasicDataType::STRING, std::string(100, 'z'));
    add(QevBasicDataType::MATRIX2D_DOUBLE, std::vector<double>{1, 2, 3});
    add(QevBasicDataType::VECTOR_INT32, std::vector<int32_t>{});
    add(QevBasicDataType::VECTOR_STRING, std::vector<std::string>{"x", "yz"});
    shapes.emplace_back();  // default: no value
    return shapes;
}

// `value` must point at the value held by `decoded` itself, never into another object.
void ExpectPointsIntoItself(const DeserializedDpValue& decoded, const DeserializedValueVariant& expected,
                            bool had_value) {
    if (!had_value) {
        EXPECT_EQ(decoded.value, nullptr);
        return;
    }
    EXPECT_TRUE(decoded.deserialized_value == expected);
    EXPECT_TRUE(ReadBack(decoded) == expected);
    // Works out where the pointer should lead. Scalars and string vectors are addressed as the
    // held object itself, since a string vector has no single run of bytes; strings and flat
    // vectors are addressed by their data().
    const void* own = boost::apply_visitor(
        [](const auto& held) -> const void* {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::vector<std::string>>)
                return &held;
            else
                return held.data();
        },
        decoded.deserialized_value);
    EXPECT_EQ(decoded.value, own);
}

// The danger differs by shape: a scalar or short string lies inside the object, so its address
// changes even on a move, while a heap buffer may travel along with a move but must be separate
// after a copy.
TEST(SerializationDecode, CopiesAndMovesRepointTheValue) {
    const std::vector<DeserializedDpValue> sources = DecodedShapes();
    for (const DeserializedDpValue& source : sources) {
        SCOPED_TRACE(zorv::common::basicDataTypeToString(source.basic_data_type));
        // False for the default object, and possibly for the empty vector, whose data() may be
        // null. The results must then have a null pointer too.
        const bool had_value = source.value != nullptr;
        const DeserializedValueVariant expected = source.deserialized_value;

        // The original lives on the heap so that it can be destroyed before the checks. Both
        // copies are taken before the move, which leaves it without a dependable value.
        std::unique_ptr<DeserializedDpValue> original = std::make_unique<DeserializedDpValue>(source);
        DeserializedDpValue copied(*original);
        DeserializedDpValue assigned;
        assigned = *original;
        DeserializedDpValue moved(std::move(*original));
        DeserializedDpValue move_assigned;
        // Chains the two move operations, so move_assigned is right only if the move constructor
        // and the move assignment both set the pointer anew.
        move_assigned = std::move(moved);
        original.reset();  // anything still pointing into it would now dangle

        for (const DeserializedDpValue* result : {&copied, &assigned, &move_assigned}) {
            ExpectPointsIntoItself(*result, expected, had_value);
            EXPECT_EQ(result->basic_data_type, source.basic_data_type);
            EXPECT_EQ(result->value_size, source.value_size);
        }
        // The source is still alive, so a copy with bytes of its own must sit at another address.
        // Empty values are left out because both pointers may be null.
        if (had_value && source.value_size > 0) {
            EXPECT_NE(copied.value, source.value);
        }
    }
}

TEST(SerializationDecode, SelfAssignmentKeepsTheValue) {
    // The temporary vector is gone after this statement, so even this first copy must already
    // point into itself.
    DeserializedDpValue decoded = DecodedShapes()[2];
    // A second name for the same object: in both assignments below source and target coincide, and
    // an operator that cleared its target first would lose "ab".
    DeserializedDpValue& alias = decoded;
    decoded = alias;
    decoded = std::move(alias);
    EXPECT_EQ(std::string(static_cast<const char*>(decoded.value), decoded.value_size), "ab");
}

TEST(SerializationDecode, DataLocationText) {
    EXPECT_EQ(Util::ToLocationStr(QevVimoDataLocation::VALUE), "VALUE");
    EXPECT_EQ(Util::ToLocationStr(QevVimoDataLocation::REMOTEFS), "REMOTEFS");
    EXPECT_EQ(Util::ToLocationStr(QevVimoDataLocation::EXTERNALDB), "EXTERNALDB");
    try {
        // The known locations are 0, 1 and 2, so 3 is the first number without a name.
        Util::ToLocationStr(static_cast<QevVimoDataLocation>(3));
        FAIL() << "no exception";
    } catch (const QevVimoException& error) {
        EXPECT_STREQ(error.what(), "Location not known");
        // FailureText cannot be used here, because the decoders stamp their name on the exception
        // while this conversion leaves it empty.
        EXPECT_EQ(error.GetFunctionName(), "");  // raised without creation details
    }
}

}  // namespace
