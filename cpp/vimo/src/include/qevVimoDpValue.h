#pragma once
// A data point value as handed to callers: the typed value with its time stamp, quality, type
// code, data location and trace. Values are plain data holders owned through std::shared_ptr
// (made with std::make_shared); they take no lock and are handed out only once filled.
// Every class here has default visibility: values made in the client library are cast to their
// typed class in the Python module and the programs, which must see the same classes.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qevVimoDpQuality.h"
#include "qevVimoExport.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

// Where a value is stored; the byte is part of every record and message.
enum class QevVimoDataLocation : uint8_t {
    VALUE = 0,       // inside the record
    REMOTEFS = 1,    // the record holds the object key in the remote object store
    EXTERNALDB = 2,  // the record holds the data location key in an external database
};

class QEV_VIMO_VISIBLE QevVimoDpValueBase : public std::enable_shared_from_this<QevVimoDpValueBase> {
public:
    QevVimoDpValueBase(int64_t m_timestamp, QevVimoDpQuality m_quality, QevBasicDataType qev_type,
                       QevVimoDataLocation data_location, const std::string& data_location_key,
                       int32_t num_of_slices)
        : m_timestamp(m_timestamp),
          m_quality(m_quality),
          m_qev_type(qev_type),
          m_data_location(data_location),
          m_data_location_key(data_location_key),
          m_num_of_slices(num_of_slices) {}
    QevVimoDpValueBase(const QevVimoDpValueBase&) = delete;
    QevVimoDpValueBase& operator=(const QevVimoDpValueBase&) = delete;
    virtual ~QevVimoDpValueBase() = default;

    QevVimoDpQuality GetQuality() const { return m_quality; }
    int64_t GetTimestamp() const { return m_timestamp; }
    QevBasicDataType GetType() const { return m_qev_type; }
    QevVimoDataLocation GetDataLocation() const { return m_data_location; }
    std::string GetDataLocationKey() const { return m_data_location_key; }
    int32_t GetNumberOfSlices() const { return m_num_of_slices; }
    std::string GetTrace() const { return m_trace; }

    void SetQuality(QevVimoDpQuality quality) { m_quality = quality; }
    void SetTrace(const std::string& trace) { m_trace = trace; }

protected:
    int64_t m_timestamp;
    QevVimoDpQuality m_quality;
    const QevBasicDataType m_qev_type;
    QevVimoDataLocation m_data_location;
    std::string m_data_location_key;
    int32_t m_num_of_slices;
    std::string m_trace;
};

// Scalar values (the integer types, float, double, bool): held directly.
template <class T>
class QEV_VIMO_VISIBLE QevVimoDpValue : public QevVimoDpValueBase {
public:
    QevVimoDpValue(T value, QevVimoDpQuality quality, int64_t timestamp, QevBasicDataType type,
                   QevVimoDataLocation data_location, int32_t num_of_slices)
        : QevVimoDpValueBase(timestamp, quality, type, data_location, std::string(), num_of_slices),
          m_value(value) {}
    QevVimoDpValue(const QevVimoDpValue&) = delete;
    QevVimoDpValue(QevVimoDpValue&&) = delete;

    const T& GetValue() const { return m_value; }

    T m_value;
};

// Strings: owned on the heap, never null.
template <>
class QEV_VIMO_VISIBLE QevVimoDpValue<std::string> : public QevVimoDpValueBase {
public:
    QevVimoDpValue(const std::string& value, QevVimoDpQuality quality, int64_t timestamp, QevBasicDataType type,
                   QevVimoDataLocation data_location, const std::string& data_location_key, int32_t num_of_slices)
        : QevVimoDpValueBase(timestamp, quality, type, data_location, data_location_key, num_of_slices),
          m_value(std::make_unique<std::string>(value)) {}
    QevVimoDpValue(const QevVimoDpValue&) = delete;
    QevVimoDpValue(QevVimoDpValue&&) = delete;

    const std::string& GetValue() const { return *m_value; }
    // Takes over the given text without copying it.
    void Move(std::string&& value) { *m_value = std::move(value); }

    std::unique_ptr<std::string> m_value;
};

// Vectors (numeric, strings and BinaryData): owned on the heap, never null. Clear and
// InsertValue change the owned vector, not the holder, hence const. Clear keeps the vector's
// storage, so a value refilled element by element does not allocate again.
template <class E>
class QEV_VIMO_VISIBLE QevVimoDpValue<std::vector<E>> : public QevVimoDpValueBase {
public:
    // Numbers by value; texts and the bytes of BinaryData by const reference.
    using ElementArg = std::conditional_t<std::is_arithmetic_v<E> && !std::is_same_v<E, uint8_t>, E, const E&>;

    QevVimoDpValue(const std::vector<E>& value, QevVimoDpQuality quality, int64_t timestamp, QevBasicDataType type,
                   QevVimoDataLocation data_location, int32_t num_of_slices)
        : QevVimoDpValueBase(timestamp, quality, type, data_location, std::string(), num_of_slices),
          m_value(std::make_unique<std::vector<E>>(value)) {}
    QevVimoDpValue(const QevVimoDpValue&) = delete;
    QevVimoDpValue(QevVimoDpValue&&) = delete;

    const std::vector<E>& GetValue() const { return *m_value; }
    void Clear() const { m_value->clear(); }
    void InsertValue(ElementArg element) const { m_value->push_back(element); }
    // Takes over the given vector without copying its elements.
    void Move(std::vector<E>&& value) { *m_value = std::move(value); }

    std::unique_ptr<std::vector<E>> m_value;
};

// The library's view of a value: adds the setters used while filling it.
template <class T>
class QEV_VIMO_VISIBLE QevVimoDpValueImpl : public QevVimoDpValue<T> {
public:
    using ValueArg = std::conditional_t<IsOwnedValue<T>::value, const T&, T>;

    template <class U = T, std::enable_if_t<!std::is_same_v<U, std::string>, int> = 0>
    QevVimoDpValueImpl(ValueArg value, QevVimoDpQuality quality, int64_t timestamp, QevBasicDataType type,
                       QevVimoDataLocation data_location, int32_t num_of_slices)
        : QevVimoDpValue<T>(value, quality, timestamp, type, data_location, num_of_slices) {}
    template <class U = T, std::enable_if_t<std::is_same_v<U, std::string>, int> = 0>
    QevVimoDpValueImpl(ValueArg value, QevVimoDpQuality quality, int64_t timestamp, QevBasicDataType type,
                       QevVimoDataLocation data_location, int32_t num_of_slices)
        : QevVimoDpValue<T>(value, quality, timestamp, type, data_location, std::string(), num_of_slices) {}
    QevVimoDpValueImpl(const QevVimoDpValueImpl&) = delete;
    QevVimoDpValueImpl(QevVimoDpValueImpl&&) = delete;

    void SetValue(ValueArg value) {
        if constexpr (IsOwnedValue<T>::value)
            *this->m_value = value;
        else
            this->m_value = value;
    }

    // Strings and BinaryData: replaces the value by exactly `size` bytes (any byte values).
    template <class U = T, std::enable_if_t<std::is_same_v<U, std::string> || std::is_same_v<U, BinaryData>, int> = 0>
    void SetValue(const char* bytes, size_t size) {
        this->m_value->assign(bytes, bytes + size);
    }

    void SetTimestamp(int64_t timestamp) { this->m_timestamp = timestamp; }
    void SetDataLocation(QevVimoDataLocation data_location) { this->m_data_location = data_location; }
    void SetDataLocationKey(const std::string& key) { this->m_data_location_key = key; }
    void SetNumberOfSlices(int32_t num_of_slices) { this->m_num_of_slices = num_of_slices; }
};

}  // namespace zorv::vimo
