/*
 * Converts data point values to and from a binary layout in native byte order: a message type
 * byte, a 23-byte record header, the trace and the value. The full encoders meet in
 * EncodeMessageInto; those for records leave the buffer at position 1, past a reserved type byte
 * that SerializePublishMessage can fill in later. The decoders read the fields in the same order
 * and hand the value part to DecodeBlock, which picks the C++ type from the type code. Most public
 * methods run inside Guarded, which turns runtime errors into QevVimoException. No state is kept
 * between calls.
 */
#include "qevVimoSerializationUtil.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "qevVimoExceptions.h"

namespace zorv::vimo {

namespace {

// The sum of the fields written by EncodeMessageInto: 1 type + 8 time stamp + 1 quality + 1
// location + 1 type code + 4 trace length + 4 value size + 4 slice count = 24. A new field must be
// added here too, or the block is too small.
constexpr size_t kMessageHeaderSize = 24;  // message type byte + 23-byte record header
// Counted from the time stamp, without the message type byte: 8 + 1 + 1 + 1 = 11.
constexpr size_t kTypeCodeEnd = 11;        // time stamp, quality, location, type code
// Fills the type byte of a record that has not been given a message type.
constexpr int8_t kNoMessageType = static_cast<int8_t>(0xFF);
constexpr int32_t kMaxField = std::numeric_limits<int32_t>::max();

const char* const kSerializationError = "Serialization error:";
const char* const kDeserializationError = "De-serialization error:";

// Runs `body`, raising any std::runtime_error from it as QevVimoException prefix + its text, with
// the public operation's name as function name. Null input (std::invalid_argument) and
// std::bad_alloc pass through.
template <class Body>
decltype(auto) Guarded(const char* function, const char* prefix, Body&& body) {
    // Callers pass their own __func__, since inside the lambda it would name the call operator and
    // not the public method.
    try {
        return body();
    } catch (const std::runtime_error& error) {
        auto wrapped = QEV_CREATE_EXCEPTION(QevVimoException, prefix + std::string(error.what()));
        wrapped.SetFunctionName(function);
        throw wrapped;
    }
}

// Wraps caller bytes for reading. The buffer never writes, so casting const away is safe.
ByteBuffer WrapInput(const char* buf, size_t buf_size) {
    return ByteBuffer(const_cast<char*>(buf), buf_size, ByteBuffer::NATIVE_ORDER);
}

// A size field of a record as a byte count. A negative field maps to the largest count, which no
// remaining byte range can hold, so the buffer's own check refuses it before anything is
// allocated.
size_t SizeField(int32_t field) {
    return field < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(field);
}

// Both sizes are stored as int32 fields, so each is held to that range here; their sum may exceed
// it. A trace of 2 bytes and a value of 8 need 24 + 2 + 8 = 34 bytes.
[[gnu::hot]] size_t MessageBlockSize(size_t value_size_bytes, const std::string& trace) {
    if (value_size_bytes > static_cast<size_t>(kMaxField) || trace.size() > static_cast<size_t>(kMaxField))
        throw std::runtime_error("value or trace larger than 2147483647 bytes");
    return kMessageHeaderSize + trace.size() + value_size_bytes;
}

// Encodes into `buffer`, of MessageBlockSize bytes, and flips it.
[[gnu::hot]] void EncodeMessageInto(ByteBuffer& buffer, int8_t first_byte, QevBasicDataType qev_basic_type,
                                    const void* value, size_t value_size_bytes, int64_t timestamp,
                                    QevVimoDpQuality quality, QevVimoDataLocation data_location,
                                    const std::string& trace, int32_t num_of_slices) {
    // The size must match exactly, and this is tested before the first byte is written. The call
    // also repeats the int32 limits, so the casts of the two sizes below cannot truncate. A block
    // that is still at position 1 from an earlier encoding does not match.
    if (buffer.getRemaining() != MessageBlockSize(value_size_bytes, trace))
        throw std::runtime_error("the block does not have the size of the message");
    // The order of these writes is the format: ReadTypeFields and ReadRecordAfterTimestamp read
    // the fields in the same order and must change together with it.
    buffer.put<int8_t>(first_byte);
    buffer.put<int64_t>(timestamp);
    buffer.put<int8_t>(static_cast<int8_t>(quality));
    buffer.put<uint8_t>(static_cast<uint8_t>(data_location));
    buffer.put<int8_t>(static_cast<int8_t>(qev_basic_type));
    buffer.put<int32_t>(static_cast<int32_t>(trace.size()));
    buffer.put<int32_t>(static_cast<int32_t>(value_size_bytes));
    buffer.put<int32_t>(num_of_slices);
    buffer.putArray<char>(trace.data(), trace.size());
    buffer.putArray<char>(static_cast<const char*>(value), value_size_bytes);
    buffer.flip();
}

std::unique_ptr<ByteBuffer> EncodeMessage(int8_t first_byte, QevBasicDataType qev_basic_type, const void* value,
                                          size_t value_size_bytes, int64_t timestamp, QevVimoDpQuality quality,
                                          QevVimoDataLocation data_location, const std::string& trace,
                                          int32_t num_of_slices) {
    auto buffer = std::make_unique<ByteBuffer>(MessageBlockSize(value_size_bytes, trace), ByteBuffer::NATIVE_ORDER);
    EncodeMessageInto(*buffer, first_byte, qev_basic_type, value, value_size_bytes, timestamp, quality, data_location,
                      trace, num_of_slices);
    return buffer;
}

std::unique_ptr<ByteBuffer> EncodeRecord(QevBasicDataType qev_basic_type, const void* value, size_t value_size_bytes,
                                         int64_t timestamp, QevVimoDpQuality quality,
                                         QevVimoDataLocation data_location, const std::string& trace,
                                         int32_t num_of_slices) {
    auto buffer = EncodeMessage(kNoMessageType, qev_basic_type, value, value_size_bytes, timestamp, quality,
                                data_location, trace, num_of_slices);
    // Reading from the position now starts at the time stamp, where DeserializeDp expects a record
    // to begin, while byte 0 stays reserved for a message type.
    buffer->setPosition(1);
    return buffer;
}

// Quality, location and type code: the header bytes after the time stamp.
void ReadTypeFields(ByteBuffer& buffer, DeserializedDpValue& out) {
    // The three codes are cast without a range check, so a value outside the enumerations is
    // carried on. An unknown type code is refused later by DecodeBlock, an unknown location by
    // ToLocationStr.
    out.quality = static_cast<QevVimoDpQuality>(buffer.get<int8_t>());
    out.data_location = static_cast<QevVimoDataLocation>(buffer.get<uint8_t>());
    out.basic_data_type = static_cast<QevBasicDataType>(buffer.get<int8_t>());
}

// The record after its time stamp, up to the value part: type fields, sizes, slice count and
// trace. Returns the value size.
size_t ReadRecordAfterTimestamp(ByteBuffer& buffer, DeserializedDpValue& out) {
    ReadTypeFields(buffer, out);
    const int32_t trace_length = buffer.get<int32_t>();
    const size_t value_size = SizeField(buffer.get<int32_t>());
    out.num_of_slices = buffer.get<int32_t>();
    // A zero or negative length counts as no trace: nothing is read and the value is taken to
    // follow the header directly.
    if (trace_length > 0) out.trace = buffer.getString(static_cast<size_t>(trace_length));
    return value_size;
}

// For these two locations the value part of a record holds the key under which the value is found
// elsewhere, not the value itself.
bool IsOutsideStore(QevVimoDataLocation location) {
    return location == QevVimoDataLocation::REMOTEFS || location == QevVimoDataLocation::EXTERNALDB;
}

// Layout: an int32 count, then for each string an int32 length and its bytes. {"ab", ""} takes 4 +
// 4 + 2 + 4 = 14 bytes. The strings carry their own lengths, so the value size of the record is
// not consulted.
std::vector<std::string> ReadStringVector(ByteBuffer& buffer) {
    const size_t count = SizeField(buffer.get<int32_t>());
    // This must come before the reserve: a corrupt count of 1000000 in a 20-byte buffer is refused
    // here instead of allocating room for a million strings.
    buffer.checkRemaining<int32_t>(count);  // every element has at least its length field
    std::vector<std::string> strings;
    strings.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int32_t length = buffer.get<int32_t>();
        strings.push_back(length == 0 ? std::string() : buffer.getString(SizeField(length)));
    }
    return strings;
}

// Decodes one value block of `code` into out.deserialized_value, out.value_size and out.value.
void DecodeBlock(DeserializedDpValue& out, QevBasicDataType code, ByteBuffer& buffer, size_t value_size_bytes) {
    // Tested first so that VisitValueType is entered with known codes only.
    if (!IsKnownType(code)) throw QEV_CREATE_EXCEPTION(QevVimoException, UnsupportedTypeText(code));
    VisitValueType(code, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, bool>) {
            // Read as a byte and compared, so any non-zero byte gives true; a bool is not loaded
            // from an arbitrary bit pattern.
            out.deserialized_value = buffer.get<uint8_t>() != 0;
            out.value_size = 1;
        } else if constexpr (std::is_arithmetic_v<T>) {
            // A scalar takes sizeof(T) bytes from the buffer whatever value_size_bytes says.
            out.deserialized_value = buffer.get<T>();
            out.value_size = sizeof(T);
        } else if constexpr (std::is_same_v<T, std::string>) {
            out.deserialized_value = buffer.getString(value_size_bytes);
            out.value_size = value_size_bytes;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            auto strings = ReadStringVector(buffer);
            // Taken before the move, which leaves `strings` without its elements. For vectors
            // value_size counts elements, while for strings and scalars it counts bytes.
            out.value_size = strings.size();
            out.deserialized_value = std::move(strings);
        } else {
            using Element = typename T::value_type;
            // With 4-byte elements, 10 bytes give 10 / 4 = 2 elements and leave 2 bytes in the
            // buffer.
            const size_t count = value_size_bytes / sizeof(Element);  // left-over bytes stay unread
            out.deserialized_value = buffer.getVector<Element>(count);
            out.value_size = count;
        }
    });
    // Comes last because `value` points into deserialized_value, which has just been replaced.
    out.PointAtValue();
}

// The key that a message of an outside-store location carries: the value_size bytes at `value`.
// Writers always give such messages the code STRING. A string vector has no byte form to take,
// so its key stays empty.
std::string KeyOfMessage(const DeserializedDpValue& message) {
    if (message.value == nullptr || message.basic_data_type == QevBasicDataType::VECTOR_STRING) return {};
    return std::string(static_cast<const char*>(message.value), message.value_size);
}

}  // namespace

// Sets `value` to the data inside this object's own deserialized_value, so it must be called again
// whenever that member is assigned. Scalars and string vectors give the address of the held
// object, strings and numeric vectors that of their first element. An empty numeric vector may
// give null, which KeyOfMessage tests for.
void DeserializedDpValue::PointAtValue() {
    value = boost::apply_visitor(
        [](const auto& held) -> const void* {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::vector<std::string>> || std::is_arithmetic_v<Held>)
                return &held;
            else
                return held.data();
        },
        deserialized_value);
}

// Encodes a record with slice count 0. The result is at position 1: a 4-byte value without a trace
// makes a 28-byte block, of which 27 bytes are the record.
std::unique_ptr<ByteBuffer> QevVimoSerializationUtil::SerializeDp(QevBasicDataType qev_basic_type, const void* value,
                                                                  size_t value_size_bytes, int64_t timestamp,
                                                                  QevVimoDpQuality quality,
                                                                  QevVimoDataLocation data_location,
                                                                  const std::string& trace) {
    return Guarded(__func__, kSerializationError, [&] {
        return EncodeRecord(qev_basic_type, value, value_size_bytes, timestamp, quality, data_location, trace, 0);
    });
}

// The size of the block that SerializeDpInto needs, including the reserved type byte. Both calls
// must be given the same value size and trace.
size_t QevVimoSerializationUtil::DpBlockSize(size_t value_size_bytes, const std::string& trace) {
    return Guarded(__func__, kSerializationError, [&] { return MessageBlockSize(value_size_bytes, trace); });
}

// Same bytes as SerializeDp, but in a block owned by the caller, whose remaining size must equal
// DpBlockSize. On a mismatch it throws and leaves the block unwritten.
void QevVimoSerializationUtil::SerializeDpInto(ByteBuffer& block, QevBasicDataType qev_basic_type, const void* value,
                                               size_t value_size_bytes, int64_t timestamp, QevVimoDpQuality quality,
                                               QevVimoDataLocation data_location, const std::string& trace) {
    Guarded(__func__, kSerializationError, [&] {
        EncodeMessageInto(block, kNoMessageType, qev_basic_type, value, value_size_bytes, timestamp, quality,
                          data_location, trace, 0);
        block.setPosition(1);
    });
}

// Differs from SerializeDp only in that the caller supplies the slice count.
std::unique_ptr<ByteBuffer> QevVimoSerializationUtil::SerializeDpExternal(
    QevBasicDataType qev_basic_type, const void* value, size_t value_size_bytes, int64_t timestamp,
    QevVimoDpQuality quality, QevVimoDataLocation data_location, const std::string& trace, int32_t number_of_slices) {
    return Guarded(__func__, kSerializationError, [&] {
        return EncodeRecord(qev_basic_type, value, value_size_bytes, timestamp, quality, data_location, trace,
                            number_of_slices);
    });
}

// Writes the bare value bytes without a header. Type and size are not stored, so the reader has to
// pass both to DeserializeValue.
std::unique_ptr<ByteBuffer> QevVimoSerializationUtil::SerializeValue(QevBasicDataType /*qev_basic_type*/,
                                                                     const void* value, size_t value_size_bytes) {
    return Guarded(__func__, kSerializationError, [&] {
        auto buffer = std::make_unique<ByteBuffer>(value_size_bytes, ByteBuffer::NATIVE_ORDER);
        buffer->putArray<char>(static_cast<const char*>(value), value_size_bytes);
        buffer->flip();
        return buffer;
    });
}

// Overwrites byte 0 with the message type. The block must come from an encoder that reserved that
// byte, such as SerializeDp; in any other buffer this would destroy the first byte of the data.
void QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType msg_type,
                                                       ByteBuffer& serialized_data_point_value) {
    Guarded(__func__, kSerializationError, [&] {
        serialized_data_point_value.setPosition(0);
        serialized_data_point_value.put<uint8_t>(static_cast<uint8_t>(msg_type));
        serialized_data_point_value.flip();
    });
}

// Writes the message type at once and, unlike the record encoders, does not skip it, so the
// message is read from byte 0.
std::unique_ptr<ByteBuffer> QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
    QevVimoPublishMessageType msg_type, QevBasicDataType qev_basic_type, const void* value, size_t value_size_bytes,
    int64_t timestamp, QevVimoDpQuality quality, QevVimoDataLocation data_location, const std::string& trace,
    int32_t num_of_slices) {
    return Guarded(__func__, kSerializationError, [&] {
        return EncodeMessage(static_cast<int8_t>(msg_type), qev_basic_type, value, value_size_bytes, timestamp,
                             quality, data_location, trace, num_of_slices);
    });
}

// Type byte and time stamp only, 1 + 8 = 9 bytes. DeserializePublishMessage stops after the time
// stamp for DEL and CONFIG; with another type it would go on to read a record header that is not
// there.
std::unique_ptr<ByteBuffer> QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType msg_type,
                                                                             int64_t timestamp) {
    return Guarded(__func__, kSerializationError, [&] {
        auto buffer = std::make_unique<ByteBuffer>(1 + sizeof(int64_t), ByteBuffer::NATIVE_ORDER);
        buffer->put<uint8_t>(static_cast<uint8_t>(msg_type));
        buffer->put<int64_t>(timestamp);
        buffer->flip();
        return buffer;
    });
}

// `buf` must start at the time stamp, not at the message type byte.
DeserializedDpValue QevVimoSerializationUtil::DeserializeDp(const char* buf, size_t buf_size) {
    return Guarded(__func__, kDeserializationError, [&] {
        auto buffer = WrapInput(buf, buf_size);
        DeserializedDpValue record;
        record.timestamp = buffer.get<int64_t>();
        const size_t value_size = ReadRecordAfterTimestamp(buffer, record);
        if (IsOutsideStore(record.data_location)) {
            // The key is decoded as STRING whatever type code the record has. basic_data_type
            // keeps that code, so here it does not describe what `value` points to.
            DecodeBlock(record, QevBasicDataType::STRING, buffer, value_size);
            record.data_location_key = boost::get<std::string>(record.deserialized_value);
        } else {
            DecodeBlock(record, record.basic_data_type, buffer, value_size);
        }
        return record;
    });
}

DeserializedDpValue QevVimoSerializationUtil::DeserializeDpHeader(const char* buf, size_t buf_size) {
    return Guarded(__func__, kDeserializationError, [&] {
        // Wrapping at most 11 bytes keeps the rest of the record out of reach, so the caller may
        // pass just the beginning of one. Trace, slice count and value are not filled in.
        auto buffer = WrapInput(buf, std::min(buf_size, kTypeCodeEnd));
        DeserializedDpValue header;
        header.timestamp = buffer.get<int64_t>();
        ReadTypeFields(buffer, header);
        return header;
    });
}

DeserializedDpValue QevVimoSerializationUtil::DeserializeValue(const char* buf, size_t buf_size,
                                                               QevBasicDataType qev_basic_data_type) {
    return Guarded(__func__, kDeserializationError, [&] {
        auto buffer = WrapInput(buf, buf_size);
        DeserializedDpValue decoded;
        decoded.basic_data_type = qev_basic_data_type;
        // The whole input counts as the value, so its length sets the string size or the number of
        // vector elements.
        DecodeBlock(decoded, qev_basic_data_type, buffer, buf_size);
        return decoded;
    });
}

// Lets `receive` write a string or numeric vector straight into its final storage, saving a copy.
// `receive` calls the Destination with the size in bytes and fills the memory it returns before it
// returns itself. This method does not run in Guarded, so exceptions from `receive` reach the
// caller unchanged.
DeserializedDpValue QevVimoSerializationUtil::DeserializeValueReceived(
    QevBasicDataType qev_basic_data_type, const std::function<void(const Destination&)>& receive) {
    // Refused before `receive` is called. The prefix is added by hand because Guarded is not
    // around to do it.
    if (!IsKnownType(qev_basic_data_type))
        throw QEV_CREATE_EXCEPTION(QevVimoException, kDeserializationError + UnsupportedTypeText(qev_basic_data_type));
    DeserializedDpValue decoded;
    decoded.basic_data_type = qev_basic_data_type;
    bool in_place = false;
    VisitValueType(qev_basic_data_type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::string>) {
            std::string text;
            receive([&](size_t size) {
                text.resize(size);
                // Valid for size 0 as well, where it points to the terminating null character.
                return &text[0];
            });
            decoded.value_size = text.size();
            decoded.deserialized_value = std::move(text);
            in_place = true;
        } else if constexpr (!std::is_arithmetic_v<T> && !std::is_same_v<T, std::vector<std::string>>) {
            using Element = typename T::value_type;
            T elements;
            size_t count = 0;
            receive([&](size_t size) {
                // Left-over bytes of a partial element are received but not decoded, as by DeserializeValue.
                count = size / sizeof(Element);
                // Rounded up so that all announced bytes have room: 10 bytes of 4-byte elements
                // give count 2 but storage for (10 + 3) / 4 = 3 elements, or 12 bytes. The resize
                // after receiving cuts it back to 2.
                elements.resize((size + sizeof(Element) - 1) / sizeof(Element));
                return reinterpret_cast<char*>(elements.data());
            });
            elements.resize(count);
            decoded.value_size = count;
            decoded.deserialized_value = std::move(elements);
            in_place = true;
        }
    });
    // Scalars and string vectors cannot be filled in place from their encoded bytes, so they are
    // received into a temporary string and decoded from there.
    if (!in_place) {
        std::string bytes;
        receive([&](size_t size) {
            bytes.resize(size);
            return &bytes[0];
        });
        return DeserializeValue(bytes.data(), bytes.size(), qev_basic_data_type);
    }
    decoded.PointAtValue();
    return decoded;
}

// Expects the message type byte first, unlike DeserializeDp. How far it reads depends on that
// type.
DeserializedDpValue QevVimoSerializationUtil::DeserializePublishMessage(const char* buf, size_t buf_size) {
    return Guarded(__func__, kDeserializationError, [&] {
        auto buffer = WrapInput(buf, buf_size);
        DeserializedDpValue message;
        message.msg_type = static_cast<QevVimoPublishMessageType>(buffer.get<uint8_t>());
        message.timestamp = buffer.get<int64_t>();
        if (message.msg_type == QevVimoPublishMessageType::DEL || message.msg_type == QevVimoPublishMessageType::CONFIG)
            return message;
        const size_t value_size = ReadRecordAfterTimestamp(buffer, message);
        // The header and trace are filled in by now; the value part is left undecoded, and its
        // size is dropped.
        if (message.msg_type == QevVimoPublishMessageType::NOTIFICATION) return message;
        // Decoded by the message's own type code even for an outside-store location, where
        // DeserializeDp forces STRING; the key is then taken from the decoded bytes.
        DecodeBlock(message, message.basic_data_type, buffer, value_size);
        if (IsOutsideStore(message.data_location)) message.data_location_key = KeyOfMessage(message);
        return message;
    });
}

// The caller sets basic_data_type beforehand, since it selects the decoding, and the buffer
// advances past what was read. Errors from the buffer arrive without the de-serialization prefix,
// as Guarded is not used.
void QevVimoSerializationUtil::DeserializeDataPointValue(DeserializedDpValue& deserialized_dp_value,
                                                         ByteBuffer* byte_buffer, size_t value_size_bytes) {
    if (byte_buffer == nullptr) throw std::invalid_argument("DeserializeDataPointValue: no buffer");
    DecodeBlock(deserialized_dp_value, deserialized_dp_value.basic_data_type, *byte_buffer, value_size_bytes);
}

std::string QevVimoSerializationUtil::ToLocationStr(QevVimoDataLocation location) {
    switch (location) {
        case QevVimoDataLocation::VALUE: return "VALUE";
        case QevVimoDataLocation::REMOTEFS: return "REMOTEFS";
        case QevVimoDataLocation::EXTERNALDB: return "EXTERNALDB";
    }
    // Reached when the location was cast from a byte that matches none of the enumerators, which
    // ReadTypeFields lets through.
    throw QevVimoException("Location not known");
}

}  // namespace zorv::vimo
