#pragma once
// The bytes of the stored record, the published messages and the value block of every type code,
// and their encoder and decoder. Every client process reads and writes these bytes, so the layout
// is fixed to the byte (native byte order, no padding):
//
//   stored record:  int64 time stamp | int8 quality | uint8 data location | int8 type code |
//                   int32 trace length T | int32 value size V | int32 slice count |
//                   T trace bytes | V value bytes (value block, or the key of an outside store)
//   value message:  uint8 message type | stored record           (24 + T + V bytes)
//   change message: uint8 message type (DEL or CONFIG) | int64 time stamp   (9 bytes)
//
// All operations are stateless and may run on any thread at once.

#include <boost/variant.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byteBuffer.h"
#include "qevVimoDpQuality.h"
#include "qevVimoDpValue.h"
#include "qevVimoSubscription.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

using DeserializedValueVariant =
    boost::variant<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double, bool,
                   std::string, std::vector<std::string>, std::vector<int16_t>, std::vector<int32_t>,
                   std::vector<int64_t>, std::vector<float>, std::vector<double>, std::vector<uint8_t>>;

// The decoded form of a record or message.
//
// `value` points into `deserialized_value`: at the scalar for codes 0..10, at the first character
// of the string, at the first element of a numeric vector, matrix or binary value (null when that
// vector is empty and unallocated), and at the std::vector<std::string> object itself for
// VECTOR_STRING; `value_size` is 1/2/4/8 for scalars, the character, element or byte count
// otherwise. Copying or moving the struct re-points `value` at the new object's own variant
// (a null `value` stays null). Changing `deserialized_value` directly leaves `value` stale.
struct DeserializedDpValue {
    int64_t timestamp = 0;
    QevVimoDpQuality quality = QevVimoDpQuality::OK;
    QevVimoDataLocation data_location = QevVimoDataLocation::VALUE;
    int32_t num_of_slices = 0;
    std::string data_location_key;
    QevBasicDataType basic_data_type = QevBasicDataType::INT8;
    std::string trace;
    QevVimoPublishMessageType msg_type = QevVimoPublishMessageType::VALUE;
    const void* value = nullptr;
    size_t value_size = 0;
    DeserializedValueVariant deserialized_value = int8_t{0};

    DeserializedDpValue() = default;
    DeserializedDpValue(const DeserializedDpValue& other) { TakeFields(other); }
    DeserializedDpValue(DeserializedDpValue&& other) noexcept { TakeFields(std::move(other)); }
    DeserializedDpValue& operator=(const DeserializedDpValue& other) {
        if (this != &other) TakeFields(other);
        return *this;
    }
    DeserializedDpValue& operator=(DeserializedDpValue&& other) noexcept {
        if (this != &other) TakeFields(std::move(other));
        return *this;
    }
    ~DeserializedDpValue() = default;

    // Points `value` at the value now held in `deserialized_value`.
    void PointAtValue();

private:
    template <class Source>
    void TakeFields(Source&& other) {
        const bool had_value = other.value != nullptr;
        timestamp = other.timestamp;
        quality = other.quality;
        data_location = other.data_location;
        num_of_slices = other.num_of_slices;
        data_location_key = std::forward<Source>(other).data_location_key;
        basic_data_type = other.basic_data_type;
        trace = std::forward<Source>(other).trace;
        msg_type = other.msg_type;
        value_size = other.value_size;
        deserialized_value = std::forward<Source>(other).deserialized_value;
        value = nullptr;
        if (had_value) PointAtValue();
    }
};

// Encoder and decoder of records and messages. Encoders return a caller-owned buffer made with
// exactly one allocation of its final size; decoders wrap the caller's bytes without copying them
// and copy out only the decoded value.
//
// Errors: an encoder raises QevVimoException "Serialization error:" + cause; a decoder raises
// QevVimoException "De-serialization error:" + cause for any input it cannot decode (short input,
// a size or count the remaining bytes cannot hold, a negative size or count, a type code outside
// 0..23), before allocating anything for it. A null input raises std::invalid_argument
// "ByteBuffer can't be constructed with NULL". Quality and location bytes are handed on as read.
class QevVimoSerializationUtil {
public:
    QevVimoSerializationUtil() = delete;
    QevVimoSerializationUtil(const QevVimoSerializationUtil&) = delete;
    QevVimoSerializationUtil(QevVimoSerializationUtil&&) = delete;

    // A value message block of 24 + T + V bytes with byte 0 = 0xFF (no message type yet) and slice
    // count 0; position 1 and limit at the end, so position..limit is the stored record.
    // `value` points to `value_size_bytes` bytes (it may be null when that is 0).
    static std::unique_ptr<ByteBuffer> SerializeDp(QevBasicDataType qev_basic_type, const void* value,
                                                   size_t value_size_bytes, int64_t timestamp,
                                                   QevVimoDpQuality quality, QevVimoDataLocation data_location,
                                                   const std::string& trace);

    // The size of the block SerializeDp makes for a value of `value_size_bytes` and `trace`.
    [[gnu::hot]] static size_t DpBlockSize(size_t value_size_bytes, const std::string& trace);
    // SerializeDp into `block`, a buffer of DpBlockSize bytes at position 0 (wrapped caller memory:
    // a small record then needs no heap); the same block, position and limit.
    [[gnu::hot]] static void SerializeDpInto(ByteBuffer& block, QevBasicDataType qev_basic_type, const void* value,
                                             size_t value_size_bytes, int64_t timestamp, QevVimoDpQuality quality,
                                             QevVimoDataLocation data_location, const std::string& trace);

    // As SerializeDp, with the given slice count.
    static std::unique_ptr<ByteBuffer> SerializeDpExternal(QevBasicDataType qev_basic_type, const void* value,
                                                           size_t value_size_bytes, int64_t timestamp,
                                                           QevVimoDpQuality quality,
                                                           QevVimoDataLocation data_location,
                                                           const std::string& trace, int32_t number_of_slices);

    // A copy of the value bytes: the form kept by outside stores. The type code is not used.
    static std::unique_ptr<ByteBuffer> SerializeValue(QevBasicDataType qev_basic_type, const void* value,
                                                      size_t value_size_bytes);

    // Writes the message type into byte 0 of a block made by SerializeDp and flips it (position 0,
    // limit 1). The whole block, getSize() bytes from getBuffer(), is then the message; the
    // position..limit window is not.
    [[gnu::hot]] static void SerializePublishMessage(QevVimoPublishMessageType msg_type,
                                                     ByteBuffer& serialized_data_point_value);

    // A complete value message in one step; position 0, limit at the end.
    static std::unique_ptr<ByteBuffer> SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType msg_type, QevBasicDataType qev_basic_type, const void* value,
        size_t value_size_bytes, int64_t timestamp, QevVimoDpQuality quality, QevVimoDataLocation data_location,
        const std::string& trace, int32_t num_of_slices);

    // The 9-byte change message (DEL or CONFIG).
    static std::unique_ptr<ByteBuffer> SerializeChangeMessage(QevVimoPublishMessageType msg_type, int64_t timestamp);

    // Decodes a stored record. With location REMOTEFS or EXTERNALDB the value part is the key of
    // the outside store: it is decoded as a STRING and copied into data_location_key, while
    // basic_data_type keeps the record's own code. A value block of a type code that no value type
    // has fails with "De-serialization error:" + UnsupportedTypeText(code).
    static DeserializedDpValue DeserializeDp(const char* buf, size_t buf_size);

    // Decodes only the time stamp, quality, data location and type code (the first 11 bytes).
    static DeserializedDpValue DeserializeDpHeader(const char* buf, size_t buf_size);

    // Decodes `buf_size` bytes as the value block of the given code (a value read back from an
    // outside store). Sets only basic_data_type, value, value_size and deserialized_value.
    static DeserializedDpValue DeserializeValue(const char* buf, size_t buf_size,
                                                QevBasicDataType qev_basic_data_type);

    // As DeserializeValue, for bytes that `receive` delivers: it calls its argument once with the
    // byte count and writes that many bytes where it points. A text, a numeric vector or a binary
    // value is received straight into the decoded value's own storage (one allocation, no copy);
    // other codes are received into a buffer and decoded from there.
    using Destination = std::function<char*(size_t size)>;
    static DeserializedDpValue DeserializeValueReceived(QevBasicDataType qev_basic_data_type,
                                                        const std::function<void(const Destination&)>& receive);

    // Decodes a published message of any kind. DEL and CONFIG carry only the time stamp;
    // NOTIFICATION carries the record header and trace but no value.
    static DeserializedDpValue DeserializePublishMessage(const char* buf, size_t buf_size);

    // Decodes one value block of the code in deserialized_dp_value.basic_data_type from the
    // buffer's position. Raises the bare cause (std::runtime_error or QevVimoException
    // UnsupportedTypeText(code)); the decoders above add the "De-serialization error:" prefix.
    static void DeserializeDataPointValue(DeserializedDpValue& deserialized_dp_value, ByteBuffer* byte_buffer,
                                          size_t value_size_bytes);

    // "VALUE", "REMOTEFS" or "EXTERNALDB"; anything else raises QevVimoException "Location not known".
    static std::string ToLocationStr(QevVimoDataLocation location);
};

}  // namespace zorv::vimo
