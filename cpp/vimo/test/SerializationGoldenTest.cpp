// Byte-exact layouts of the stored record, the messages and the value block of every type code.
// Expected bytes are spelled out literally: other processes read these bytes.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "SerializationTestSupport.h"
#include "qevVimoExceptions.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using namespace zorv::vimo::test_support;
using zorv::common::QevBasicDataType;

namespace {

// Encodes fixed inputs and compares the whole resulting buffer with bytes written as literals or
// built by the little-endian helpers of the support header. A record starts as the output of
// SerializeDp or SerializeDpExternal with 0xFF in front, and SerializePublishMessage then turns
// that same buffer into a message by replacing the first byte. Position and limit are checked
// beside the bytes, since they tell a stored record from a message. The value blocks sit in one
// table, BlockCases, which feeds both a check of its completeness and a round trip through encoder
// and decoder.
constexpr uint8_t kOk = 0, kSuspect = 1, kBad = 2;
// Plain numbers instead of casts from the quality and location enumerators, so renumbering an
// enumerator used here fails the tests rather than moving the expectation along with the encoder.
constexpr uint8_t kInValue = 0, kRemoteFs = 1, kExternalDb = 2;

TEST(SerializationGolden, DoubleRecordAndItsValueMessage) {
    const double one = 1.0;
    auto buffer = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::DOUBLE, &one, sizeof one, 5,
                                                        QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
    // The header takes 8 + 3 + 4 + 4 + 4 = 23 bytes and the double 8, so the record has 31 bytes
    // and the buffer 32 with its leading byte. 1.0 is 0x3FF0000000000000, which puts F0 3F last in
    // little-endian order.
    const Bytes record = {0x05, 0, 0, 0, 0, 0, 0, 0,  // time stamp
                          0x00, 0x00, 0x09,           // quality, location, type code
                          0, 0, 0, 0,                 // trace length
                          8, 0, 0, 0,                 // value size
                          0, 0, 0, 0,                 // slices
                          0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(WholeBlock(*buffer), Cat({{0xFF}, record}));
    EXPECT_EQ(buffer->getSize(), 32u);
    EXPECT_EQ(buffer->getPosition(), 1u);  // position..limit is the stored record
    EXPECT_EQ(buffer->getLimit(), 32u);

    // Works in place on the finished record: 0xFF becomes the message type 0x00 and the position
    // moves from 1 to 0, so that position..limit now takes in the type byte.
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::VALUE, *buffer);
    EXPECT_EQ(WholeBlock(*buffer), Cat({{0x00}, record}));
    EXPECT_EQ(buffer->getPosition(), 0u);

    // A buffer that already is a message can be given another type; again the first byte alone
    // changes, here from 0x00 to 0x01.
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::CALC, *buffer);
    EXPECT_EQ(WholeBlock(*buffer), Cat({{0x01}, record}));
}

TEST(SerializationGolden, RecordWithTraceAndSlices) {
    const std::string key = "alias/k";
    auto buffer = QevVimoSerializationUtil::SerializeDpExternal(QevBasicDataType::VECTOR_DOUBLE, key.data(),
                                                                key.size(), -2, QevVimoDpQuality::BAD,
                                                                QevVimoDataLocation::EXTERNALDB, "00-tr", 3);
    // The key takes the place of the value, so the size field holds its 7 characters and says
    // nothing about the vector it refers to. The trace comes before the key, and its length field
    // of 5 is what tells a reader where the key begins.
    EXPECT_EQ(WholeBlock(*buffer),
              Cat({{0xFF}, RecordHeader(-2, kBad, kExternalDb, 16, 5, 7, 3), Text("00-tr"), Text("alias/k")}));
    EXPECT_EQ(buffer->getPosition(), 1u);
    EXPECT_EQ(buffer->getLimit(), buffer->getSize());
}

TEST(SerializationGolden, ValueMessageWithNumOfSlices) {
    const std::string key = "ext/data-key";
    // Builds the message in one step: the type byte is set and the position is 0 without a later
    // SerializePublishMessage. The time stamp has eight different bytes, so any swapped pair would
    // show.
    auto buffer = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, key.data(), key.size(), 0x0102030405060708,
        QevVimoDpQuality::SUSPECT, QevVimoDataLocation::EXTERNALDB, "t", 4);
    EXPECT_EQ(WholeBlock(*buffer), Cat({{0x00},
                                        {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
                                        {kSuspect, kExternalDb, 11},
                                        I32(1), I32(12), I32(4), Text("t"), Text(key)}));
    EXPECT_EQ(buffer->getPosition(), 0u);
    EXPECT_EQ(buffer->getLimit(), buffer->getSize());

    // With an empty trace and no slices both fields are still written as zeros, and the key
    // follows the header directly.
    auto remote = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, "obj", 3, 9, QevVimoDpQuality::OK,
        QevVimoDataLocation::REMOTEFS, "", 0);
    EXPECT_EQ(WholeBlock(*remote), Cat({{0x00}, RecordHeader(9, kOk, kRemoteFs, 11, 0, 3, 0), Text("obj")}));
}

TEST(SerializationGolden, ChangeMessages) {
    for (auto [type, byte] : {std::pair{QevVimoPublishMessageType::DEL, uint8_t{2}},
                              std::pair{QevVimoPublishMessageType::CONFIG, uint8_t{3}}}) {
        // A change message has no record header, just the type byte and the 8-byte time stamp,
        // hence 9 bytes in all.
        auto buffer = QevVimoSerializationUtil::SerializeChangeMessage(type, 1700000000123456789);
        EXPECT_EQ(WholeBlock(*buffer), Cat({{byte}, I64(1700000000123456789)}));
        EXPECT_EQ(buffer->getSize(), 9u);
        EXPECT_EQ(buffer->getPosition(), 0u);
        EXPECT_EQ(buffer->getLimit(), 9u);
    }
}

TEST(SerializationGolden, NotificationMessageCarriesAPlaceholderByte) {
    const char placeholder = 0;
    // The encoder accepts a one-byte block for a DOUBLE: the size field is taken from the
    // argument, here 1, and not derived from the type code.
    auto buffer = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::DOUBLE, &placeholder, 1, 77,
                                                        QevVimoDpQuality::SUSPECT, QevVimoDataLocation::REMOTEFS,
                                                        "xy");
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::NOTIFICATION, *buffer);
    EXPECT_EQ(WholeBlock(*buffer), Cat({{0x04}, RecordHeader(77, kSuspect, kRemoteFs, 9, 2, 1, 0), Text("xy"), {0x00}}));
}

TEST(SerializationGolden, SerializeValueIsAPlainCopyOfTheBytes) {
    const Bytes block = {1, 0, 0xFE, 0xFF};
    auto buffer = QevVimoSerializationUtil::SerializeValue(QevBasicDataType::VECTOR_INT16, block.data(), block.size());
    EXPECT_EQ(WholeBlock(*buffer), block);
    // The buffer must have memory of its own; equal contents at the caller's address would fail
    // here.
    EXPECT_NE(buffer->getBuffer(), Chars(block));
    EXPECT_EQ(buffer->getPosition(), 0u);
    EXPECT_EQ(buffer->getLimit(), block.size());
    // A null pointer is accepted together with size 0 and gives an empty buffer.
    EXPECT_EQ(QevVimoSerializationUtil::SerializeValue(QevBasicDataType::STRING, nullptr, 0)->getSize(), 0u);
}

TEST(SerializationGolden, ValueAndTraceSizesMustFitTheirInt32Fields) {
    const char byte = 0;
    // The maximum is widened to size_t before 1 is added, as the sum 2147483648 would overflow an
    // int32_t.
    const size_t too_big = size_t{std::numeric_limits<int32_t>::max()} + 1;
    try {
        // Refused before the value is read or a buffer allocated.
        QevVimoSerializationUtil::SerializeDp(QevBasicDataType::BINARY, &byte, too_big, 0, QevVimoDpQuality::OK,
                                              QevVimoDataLocation::VALUE, "");
        FAIL() << "no exception";
    } catch (const QevVimoException& error) {
        EXPECT_STREQ(error.what(), "Serialization error:value or trace larger than 2147483647 bytes");
        // The function name is carried separately from the what() text, which is why it needs a
        // check of its own.
        EXPECT_EQ(error.GetFunctionName(), "SerializeDp");
    }
}

// The write path encodes small records into stack memory: the same block as SerializeDp, and a
// block of any other size is refused before a byte is written.
TEST(SerializationGolden, RecordEncodedIntoCallerMemory) {
    const std::string trace = "00-tr";
    const std::string value = "seven b";
    const auto allocated =
        QevVimoSerializationUtil::SerializeDp(QevBasicDataType::STRING, value.data(), value.size(), 9,
                                              QevVimoDpQuality::SUSPECT, QevVimoDataLocation::VALUE, trace);
    // The size counts the leading type byte too: 1 + 23 + 5 for the trace + 7 for the value = 36.
    const size_t size = QevVimoSerializationUtil::DpBlockSize(value.size(), trace);
    ASSERT_EQ(size, allocated->getSize());
    // One byte more than the block is told about; it keeps its 'x' unless the encoder writes too
    // far. The vector still owns the memory, so it has to outlive the block.
    std::vector<char> memory(size + 1, 'x');
    ByteBuffer block(memory.data(), size, ByteBuffer::NATIVE_ORDER);
    QevVimoSerializationUtil::SerializeDpInto(block, QevBasicDataType::STRING, value.data(), value.size(), 9,
                                              QevVimoDpQuality::SUSPECT, QevVimoDataLocation::VALUE, trace);
    EXPECT_EQ(WholeBlock(block), WholeBlock(*allocated));
    EXPECT_EQ(block.getPosition(), 1u);
    EXPECT_EQ(block.getLimit(), size);
    EXPECT_EQ(memory.back(), 'x');  // nothing written past the block

    // Tries 35 and 37 bytes: the size must match exactly, and a block with room to spare is
    // refused like one that is too short.
    for (size_t wrong : {size - 1, size + 1}) {
        std::vector<char> other(wrong, 'x');
        ByteBuffer short_or_long(other.data(), wrong, ByteBuffer::NATIVE_ORDER);
        try {
            QevVimoSerializationUtil::SerializeDpInto(short_or_long, QevBasicDataType::STRING, value.data(),
                                                      value.size(), 9, QevVimoDpQuality::SUSPECT,
                                                      QevVimoDataLocation::VALUE, trace);
            FAIL() << "no exception for a block of " << wrong << " bytes";
        } catch (const QevVimoException& error) {
            EXPECT_STREQ(error.what(), "Serialization error:the block does not have the size of the message");
            EXPECT_EQ(other, std::vector<char>(wrong, 'x'));
        }
    }
    const size_t too_big = size_t{std::numeric_limits<int32_t>::max()} + 1;
    // The size calculation applies the int32 limit itself, so a caller learns of an oversized
    // value before it has any memory to encode into.
    EXPECT_THROW(QevVimoSerializationUtil::DpBlockSize(too_big, trace), QevVimoException);
}

// One row of the table: a type code, its literal value block, and the value and count that
// decoding the block must give.
struct BlockCase {
    QevBasicDataType code;
    Bytes block;
    // The held type matters as well as the number, hence int8_t{-2} in the rows. Vector and matrix
    // codes of one element type share a C++ type, so only the code tells them apart.
    DeserializedValueVariant value;
    // Bytes for a scalar, characters for a string, elements otherwise: four bytes of VECTOR_INT16
    // give 2, and so do the two bytes of a single INT16.
    size_t value_size;
};

const std::vector<BlockCase>& BlockCases() {
    using S = std::vector<std::string>;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Matrix blocks are bare elements without dimensions. A string vector starts with its
    // count and puts a length before each text: {"ab", ""} takes 4 + 4 + 2 + 4 = 14 bytes.
    static const std::vector<BlockCase> cases = {
        {QevBasicDataType::INT8, {0xFE}, int8_t{-2}, 1},
        {QevBasicDataType::INT16, {0xFE, 0xFF}, int16_t{-2}, 2},
        {QevBasicDataType::INT32, {0x04, 0x03, 0x02, 0x01}, int32_t{0x01020304}, 4},
        {QevBasicDataType::INT64, {8, 7, 6, 5, 4, 3, 2, 1}, int64_t{0x0102030405060708}, 8},
        {QevBasicDataType::UINT8, {0xC8}, uint8_t{200}, 1},
        {QevBasicDataType::UINT16, {0xEF, 0xBE}, uint16_t{0xBEEF}, 2},
        {QevBasicDataType::UINT32, {0xD4, 0xC3, 0xB2, 0xA1}, uint32_t{0xA1B2C3D4}, 4},
        {QevBasicDataType::UINT64, {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}, uint64_t{0xF0E0D0C0B0A09080}, 8},
        {QevBasicDataType::SINGLE, {0x00, 0x00, 0xC0, 0x3F}, 1.5f, 4},
        {QevBasicDataType::DOUBLE, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}, -2.5, 8},
        {QevBasicDataType::BOOLEAN, {0x01}, true, 1},
        {QevBasicDataType::STRING, {'a', 0x00, 'b'}, std::string("a\0b", 3), 3},
        {QevBasicDataType::VECTOR_INT16, {0x01, 0x00, 0xFE, 0xFF}, std::vector<int16_t>{1, -2}, 2},
        {QevBasicDataType::VECTOR_INT32, {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, std::vector<int32_t>{7, -1}, 2},
        {QevBasicDataType::VECTOR_INT64, {1, 0, 0, 0, 0, 0, 0, 0}, std::vector<int64_t>{1}, 1},
        {QevBasicDataType::VECTOR_SINGLE, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF}, std::vector<float>{1.0f, -0.5f}, 2},
        {QevBasicDataType::VECTOR_DOUBLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, std::vector<double>{1.0}, 1},
        {QevBasicDataType::VECTOR_STRING, {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0}, S{"ab", ""}, 2},
        {QevBasicDataType::MATRIX2D_INT16, {3, 0, 4, 0, 5, 0, 6, 0}, std::vector<int16_t>{3, 4, 5, 6}, 4},
        {QevBasicDataType::MATRIX2D_INT32, {0xFE, 0xFF, 0xFF, 0xFF}, std::vector<int32_t>{-2}, 1},
        {QevBasicDataType::MATRIX2D_INT64, {}, std::vector<int64_t>{}, 0},
        {QevBasicDataType::MATRIX2D_SINGLE, {0, 0, 0, 0x40}, std::vector<float>{2.0f}, 1},
        {QevBasicDataType::MATRIX2D_DOUBLE, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40},
         std::vector<double>{0.5, 2.0}, 2},
        {QevBasicDataType::BINARY, {0x00, 0xFF, 0x10}, BinaryData{0x00, 0xFF, 0x10}, 3},
    };
    return cases;
}

TEST(SerializationGolden, TableCoversEveryTypeCode) {
    std::set<int> codes;
    // The set drops duplicates, so a code listed twice cannot hide a missing one. 24 different
    // codes between 0 and 23 leave no gap, and raising the type count without adding a row fails
    // here.
    for (const BlockCase& c : BlockCases()) codes.insert(static_cast<int>(c.code));
    EXPECT_EQ(codes.size(), size_t{zorv::common::QEV_BASIC_DATA_TYPE_COUNT});
    EXPECT_EQ(*codes.begin(), 0);
    EXPECT_EQ(*codes.rbegin(), 23);
}

TEST(SerializationGolden, ValueBlockOfEveryTypeCode) {
    for (const BlockCase& c : BlockCases()) {
        SCOPED_TRACE(zorv::common::basicDataTypeToString(c.code));
        // The in-memory form the write path hands on is the literal block (native order is
        // little-endian), and the record carries it unchanged after the header.
        const Bytes block = ValueBlock(c.value);
        // A mismatch ends the whole test, so later rows are not tried; the steps below rely on
        // both blocks being equal.
        ASSERT_EQ(block, c.block);
        auto buffer = QevVimoSerializationUtil::SerializeDp(c.code, block.data(), block.size(), 1,
                                                            QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
        // The size field counts bytes, unlike the decoded value_size: the VECTOR_INT16 row stores
        // 4 here and decodes to 2.
        EXPECT_EQ(WholeBlock(*buffer),
                  Cat({{0xFF}, RecordHeader(1, kOk, kInValue, static_cast<int8_t>(c.code), 0,
                                            static_cast<int32_t>(block.size()), 0),
                       c.block}));

        // Decoding the literal block gives the value back, with the pointer/count pairing.
        DeserializedDpValue decoded = QevVimoSerializationUtil::DeserializeValue(Chars(c.block), c.block.size(), c.code);
        EXPECT_EQ(decoded.basic_data_type, c.code);
        // Variant equality also compares which type is held, so the right number decoded into the
        // wrong type fails.
        EXPECT_TRUE(decoded.deserialized_value == c.value);
        EXPECT_EQ(decoded.value_size, c.value_size);
        // Reads through the raw pointer in the returned object, so the pointer must still be valid
        // after the decoder has handed its result back.
        EXPECT_TRUE(ReadBack(decoded) == c.value);
    }
}

}  // namespace
