#pragma once
// Glue between decoded bytes and typed objects: default values per type code, copying a decoded
// record into a value, range filters, the value block of a value for the write path, and the
// calls that hand values and notifications to the typed listeners of a data point.
// Stateless; takes no lock. Listener calls run on the calling thread; a listener that raises is
// logged on the logger given (this class's own by default) and the walk goes on with the next one
// (qevVimoListenerCall.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "byteBuffer.h"
#include "kesh/Uri.h"
#include "qevVimoDpValue.h"
#include "qevVimoExceptions.h"
#include "qevVimoExport.h"
#include "qevVimoListenerCall.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoSubscription.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoDataPointValueUtil {
public:
    using Uri = zorv::kesh::Uri;
    using ListenerMap = std::map<std::shared_ptr<QevVimoDpSubscriptionBase>, std::string>;

    QevVimoDataPointValueUtil() = delete;
    QevVimoDataPointValueUtil(const QevVimoDataPointValueUtil&) = delete;
    QevVimoDataPointValueUtil(QevVimoDataPointValueUtil&&) = delete;

    // A new QevVimoDpValueImpl<T> of the code's value type holding zero, false or an empty value;
    // quality OK, time stamp 0, location VALUE, no key, 0 slices. A code outside 0..23 raises
    // QevVimoException UnsupportedTypeText(code) (as does every operation below given one).
    static std::shared_ptr<QevVimoDpValueBase> CreateDefaultDataPointValue(QevBasicDataType qev_basic_type);

    // Copies a decoded record into `data_point_value_base` (made by CreateDefaultDataPointValue):
    // the value itself only for location VALUE or when `is_override_write_value` (vectors are moved
    // out of the record); location, quality, time stamp, key, trace and slice count always. A
    // record of another type code raises "Data point type does not match".
    static void WriteDataPointValue(std::shared_ptr<QevVimoDpValueBase>& data_point_value_base,
                                    DeserializedDpValue& deserialized_dp_value, int32_t num_of_slices,
                                    bool is_override_write_value);

    // The refusal of a write of a value of type `written` to a data point whose store holds a value
    // of another type: QevVimoInvalidTypeException "Data point <uri> holds a value of type <held>,
    // not <written>" (a held code outside 0..23 named "code <n>"); with no held type (a record too
    // short to hold one) "Data point <uri> holds a record that cannot be decoded, not a value of
    // type <written>".
    static QevVimoInvalidTypeException OtherTypeHeld(const std::string& uri, std::optional<int> held,
                                                     QevBasicDataType written);

    // min <= value <= max for the numeric codes 0..9 (bounds point to values of the code's type;
    // NaN never matches); false for every other code.
    static bool MatchesFilter(QevVimoDpValueBase& data_point_value_base, const void* min_value,
                              const void* max_value);

    // Builds one value from the (value, value_size) pairing of a decoded record and calls NewValue
    // on every listener of that code and value type, in map order, all with the same object. A
    // listener that raises does not keep the value from the others.
    static void InformListenersNewValue(const ListenerMap& listeners, const Uri& uri, QevBasicDataType qev_basic_type,
                                        const std::string& trace, const void* value, size_t value_size,
                                        int64_t timestamp, QevVimoDpQuality quality,
                                        const log4cplus::Logger& logger = Logger());
    // The same for a code whose value type is T, when every listener of that code is known to be a
    // QevVimoDpSubscription<T> (a data point's own listeners): no casts are checked, and the last
    // listener is handed the value without another reference count.
    template <class T>
    static void InformListenersOfTypeNewValue(const ListenerMap& listeners, const Uri& uri,
                                              QevBasicDataType qev_basic_type, const std::string& trace,
                                              const void* value, size_t value_size, int64_t timestamp,
                                              QevVimoDpQuality quality, const log4cplus::Logger& logger) {
        InformListeners<T, false>(listeners, uri, qev_basic_type, trace, value, value_size, timestamp, quality, logger);
    }
    // Whether T is the value type of the code.
    template <class T>
    static bool IsValueTypeOf(QevBasicDataType qev_basic_type) {
        return IsKnownType(qev_basic_type) && VisitValueType(qev_basic_type, [](auto tag) {
                   return std::is_same_v<typename decltype(tag)::type, T>;
               });
    }

    // Calls ValueChanged on every listener of that code and value type, in map order, whatever
    // another one raised.
    static void InformListenersNewNotification(const ListenerMap& listeners, const Uri& uri,
                                               QevBasicDataType qev_basic_type,
                                               const log4cplus::Logger& logger = Logger());

    // Value block of a value, for handing it to a store. Strings, BinaryData and numeric vectors
    // are wrapped in place (no copy; an empty value wraps a private placeholder with size 0);
    // a string vector gets a newly built block of exactly 4 + sum(4 + length) bytes.
    template <class T>
    static std::unique_ptr<ByteBuffer> GetByteBuffer(const T& value) {
        static_assert(IsOwnedValue<T>::value, "scalars are handed over in place");
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            std::unique_ptr<ByteBuffer> buffer =
                std::make_unique<ByteBuffer>(GetByteSize(value), ByteBuffer::NATIVE_ORDER);
            buffer->put<int32_t>(static_cast<int32_t>(value.size()));
            for (const auto& element : value) {
                buffer->put<int32_t>(static_cast<int32_t>(element.size()));
                buffer->putArray<char>(element.data(), element.size());
            }
            buffer->flip();
            return buffer;
        } else {
            size_t size = 0;
            GetDataSize(value, size);
            if (size == 0) return std::make_unique<ByteBuffer>(EmptyPlaceholder(), 0, ByteBuffer::NATIVE_ORDER);
            return std::make_unique<ByteBuffer>(const_cast<char*>(reinterpret_cast<const char*>(value.data())), size,
                                                ByteBuffer::NATIVE_ORDER);
        }
    }

    // Byte size of the value block.
    template <class T>
    static void GetDataSize(const T& value, size_t& size) {
        static_assert(IsOwnedValue<T>::value, "scalars are handed over in place");
        if constexpr (std::is_same_v<T, std::vector<std::string>>)
            size = GetByteSize(value);
        else
            size = value.size() * sizeof(typename T::value_type);
    }

    template <class E>
    static size_t GetByteSize(const std::vector<E>& value) {
        if constexpr (std::is_same_v<E, std::string>) {
            size_t size = sizeof(int32_t);
            for (const auto& element : value) size += sizeof(int32_t) + element.size();
            return size;
        } else {
            return value.size() * sizeof(E);
        }
    }

private:
    // `checked`: a listener of the code that is no QevVimoDpSubscription<T> is passed over.
    template <class T, bool checked>
    static void InformListeners(const ListenerMap& listeners, const Uri& uri, QevBasicDataType qev_basic_type,
                                const std::string& trace, const void* value, size_t value_size, int64_t timestamp,
                                QevVimoDpQuality quality, const log4cplus::Logger& logger) {
        std::shared_ptr<QevVimoDpValue<T>> shared = MakeValue<T>(qev_basic_type, trace, value, value_size, timestamp, quality);
        // Each listener is called once the next one is known, so the last one can take `shared`.
        QevVimoDpSubscription<T>* pending = nullptr;
        const std::shared_ptr<QevVimoDpSubscriptionBase>* pending_owner = nullptr;
        for (const auto& entry : listeners) {
            if (entry.first->GetType() != qev_basic_type) continue;
            QevVimoDpSubscription<T>* listener;
            if constexpr (checked)
                listener = dynamic_cast<QevVimoDpSubscription<T>*>(entry.first.get());
            else
                listener = static_cast<QevVimoDpSubscription<T>*>(entry.first.get());
            if (!listener) continue;
            if (pending) CallListener(logger, "NewValue", uri, *pending_owner, [&] { pending->NewValue(shared, uri); });
            pending = listener;
            pending_owner = &entry.first;
        }
        if (pending)
            CallListener(logger, "NewValue", uri, *pending_owner, [&] { pending->NewValue(std::move(shared), uri); });
    }
    // This class's logger.
    static const log4cplus::Logger& Logger();
    template <class T>
    static std::shared_ptr<QevVimoDpValueImpl<T>> MakeValue(QevBasicDataType qev_basic_type, const std::string& trace,
                                                            const void* value, size_t value_size, int64_t timestamp,
                                                            QevVimoDpQuality quality) {
        auto made = std::make_shared<QevVimoDpValueImpl<T>>(T{}, quality, timestamp, qev_basic_type,
                                                            QevVimoDataLocation::VALUE, 0);
        FillFromPairing(*made, value, value_size);
        if (!trace.empty()) made->SetTrace(trace);
        return made;
    }
    // Fills `target` from the (pointer, count) pairing that a decoded record uses for type T.
    template <class T>
    static void FillFromPairing(QevVimoDpValueImpl<T>& target, const void* value, size_t value_size) {
        if constexpr (!IsOwnedValue<T>::value) {
            target.SetValue(*static_cast<const T*>(value));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BinaryData>) {
            target.SetValue(static_cast<const char*>(value), value_size);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            const auto& source = *static_cast<const std::vector<std::string>*>(value);
            if (value_size > source.size()) throw std::out_of_range("InformListenersNewValue: string count");
            target.SetValue(std::vector<std::string>(source.begin(), source.begin() + value_size));
        } else {
            const auto* first = static_cast<const typename T::value_type*>(value);
            target.SetValue(T(first, first + value_size));
        }
    }

    static char* EmptyPlaceholder() {
        static char placeholder = 0;
        return &placeholder;
    }
};

}  // namespace zorv::vimo
