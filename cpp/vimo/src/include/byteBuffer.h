#pragma once
// A byte window over one memory block, used to encode and decode records and messages.
// The block is either allocated here (freed by the destructor) or wrapped caller memory (never
// freed, never copied). Values are read and written unaligned, in native byte order unless the
// buffer was made for the other order, in which case every integer (and, separately, every
// float/double) is byte-swapped element by element.
// Not thread-safe: one buffer belongs to one thread at a time. Not copyable.
//
// Errors are std::runtime_error with fixed texts; the record and message decoders rely on them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zorv::vimo {

class ByteBuffer {
public:
    // Byte orders a buffer can be made for; every buffer of this library uses NATIVE_ORDER.
    static constexpr int LITTLE_ENDIAN_ORDER = __ORDER_LITTLE_ENDIAN__;
    static constexpr int BIG_ENDIAN_ORDER = __ORDER_BIG_ENDIAN__;
    static constexpr int NATIVE_ORDER = __BYTE_ORDER__;

    // Allocates `size` bytes, left uninitialised (the encoders overwrite every byte).
    ByteBuffer(size_t size, int byteOrder)
        : _buffer(new char[size]),
          _position(const_cast<char*>(_buffer)),
          _limit(_position + size),
          _size(size),
          _reverseEndianess(byteOrder != __BYTE_ORDER__),
          _reverseFloatEndianess(byteOrder != __FLOAT_WORD_ORDER__),
          _wrapped(false) {}

    // Wraps caller memory without copying; the caller keeps it alive and frees it.
    ByteBuffer(char* buffer, size_t size, int byteOrder)
        : _buffer(NonNull(buffer)),
          _position(buffer),
          _limit(buffer + size),
          _size(size),
          _reverseEndianess(byteOrder != __BYTE_ORDER__),
          _reverseFloatEndianess(byteOrder != __FLOAT_WORD_ORDER__),
          _wrapped(true) {}

    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    ~ByteBuffer() {
        if (!_wrapped) delete[] _buffer;
    }

    const char* getBuffer() const { return _buffer; }
    size_t getSize() const { return _size; }
    size_t getPosition() const { return static_cast<size_t>(_position - _buffer); }
    size_t getLimit() const { return static_cast<size_t>(_limit - _buffer); }
    size_t getRemaining() const { return static_cast<size_t>(_limit - _position); }

    void setPosition(size_t pos) {
        if (pos > _size) throw std::runtime_error("position invalid");
        if (pos > getLimit()) throw std::runtime_error("position is over limit");
        _position = begin() + pos;
    }

    // Ends a write: what was written becomes the readable window.
    void flip() {
        _limit = _position;
        _position = begin();
    }

    template <class T>
    void put(T value) {
        static_assert(std::is_arithmetic_v<T>, "put takes numbers only");
        char* dst = advance(sizeof(T), 1, "sizeof(T) is greater then remaining");
        if (reversed<T>()) value = swapped(value);
        std::memcpy(dst, &value, sizeof(T));
    }

    template <class T>
    T get() {
        static_assert(std::is_arithmetic_v<T>, "get returns numbers only");
        const char* src = advance(sizeof(T), 1, "sizeof(T) is greater then remaining");
        T value;
        std::memcpy(&value, src, sizeof(T));
        return reversed<T>() ? swapped(value) : value;
    }

    template <class T>
    void putArray(const T* values, size_t count) {
        static_assert(std::is_arithmetic_v<T>, "putArray takes numbers only");
        char* dst = advance(sizeof(T), count, kArrayError);
        if (count == 0) return;  // `values` may be null then
        std::memcpy(dst, values, sizeof(T) * count);
        if (reversed<T>()) swapAll(dst, sizeof(T), count);
    }

    template <class T>
    void getArray(T* values, size_t count) {
        static_assert(std::is_arithmetic_v<T>, "getArray returns numbers only");
        const char* src = advance(sizeof(T), count, kArrayError);
        if (count == 0) return;
        std::memcpy(values, src, sizeof(T) * count);
        if (reversed<T>()) swapAll(reinterpret_cast<char*>(values), sizeof(T), count);
    }

    // Reads `count` elements into a new vector with one copy. The count is checked against the
    // remaining bytes before anything is allocated. When the bytes are suitably aligned the vector
    // is built straight from them, which spares zero-filling it first.
    template <class T>
    std::vector<T> getVector(size_t count) {
        static_assert(std::is_arithmetic_v<T>, "getVector returns numbers only");
        const char* src = advance(sizeof(T), count, kArrayError);
        if (!reversed<T>() && reinterpret_cast<uintptr_t>(src) % alignof(T) == 0) {
            const T* first = reinterpret_cast<const T*>(src);
            return std::vector<T>(first, first + count);
        }
        std::vector<T> values(count);
        if (count != 0) std::memcpy(values.data(), src, sizeof(T) * count);
        if (reversed<T>()) swapAll(reinterpret_cast<char*>(values.data()), sizeof(T), count);
        return values;
    }

    // Reads `count` bytes into a new string (checked before anything is allocated).
    std::string getString(size_t count) { return std::string(advance(1, count, kArrayError), count); }

    // Raises the getArray error unless `count` elements of T fit before the limit; lets a reader
    // refuse a count before reserving memory for it.
    template <class T>
    void checkRemaining(size_t count) const {
        if (count > getRemaining() / sizeof(T)) throw std::runtime_error(kArrayError);
    }

private:
    static constexpr const char* kArrayError = "sizeof(T)*count is greater then remaining";

    static char* NonNull(char* buffer) {
        if (buffer == nullptr) throw std::invalid_argument("ByteBuffer can't be constructed with NULL");
        return buffer;
    }

    char* begin() const { return const_cast<char*>(_buffer); }

    // Moves the position over `count` elements of `element_size` bytes and returns where they
    // start. Checked by division so that a huge count cannot overflow the product.
    char* advance(size_t element_size, size_t count, const char* error) {
        if (count > getRemaining() / element_size) throw std::runtime_error(error);
        char* start = _position;
        _position += element_size * count;
        return start;
    }

    template <class T>
    bool reversed() const {
        if constexpr (sizeof(T) == 1)
            return false;
        else if constexpr (std::is_floating_point_v<T>)
            return _reverseFloatEndianess;
        else
            return _reverseEndianess;
    }

    template <class T>
    static T swapped(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        std::reverse(bytes, bytes + sizeof(T));
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // Works on bytes, so the elements need not be aligned.
    static void swapAll(char* bytes, size_t element_size, size_t count) {
        for (size_t i = 0; i < count; ++i) std::reverse(bytes + i * element_size, bytes + (i + 1) * element_size);
    }

    const char* _buffer;
    char* _position;
    char* _limit;
    const size_t _size;
    bool _reverseEndianess;
    bool _reverseFloatEndianess;
    const bool _wrapped;
};

}  // namespace zorv::vimo
