/*
 * Bridges run-time type codes and the C++ value types. VisitValueType hands a generic lambda a tag
 * whose `type` is the C++ type behind a code, so one body is compiled for each value type and the
 * code picks which one runs. Creating, writing and informing raise an exception on a code that is
 * not known, before any typed work starts, while the range filter answers false. No data point is
 * kept here: callers own the values and the listener map, and the logger is the one static object.
 */
#include "qevVimoDataPointValueUtil.h"

#include <boost/variant/get.hpp>

#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "log/QevLogManager.h"
#include "qevVimoExceptions.h"

namespace zorv::vimo {
namespace {

// T has to come from the value's own type code. The cast is to a reference, so a wrong T raises
// std::bad_cast and does not yield null.
template <class T>
QevVimoDpValueImpl<T>& AsImpl(QevVimoDpValueBase& value) {
    return dynamic_cast<QevVimoDpValueImpl<T>&>(value);
}

}  // namespace

std::shared_ptr<QevVimoDpValueBase> QevVimoDataPointValueUtil::CreateDefaultDataPointValue(
    QevBasicDataType qev_basic_type) {
    if (!IsKnownType(qev_basic_type)) throw QEV_CREATE_EXCEPTION(QevVimoException, UnsupportedTypeText(qev_basic_type));
    return VisitValueType(qev_basic_type, [qev_basic_type](auto tag) -> std::shared_ptr<QevVimoDpValueBase> {
        using T = typename decltype(tag)::type;
        // T{} gives the neutral value of the type: 0 for numbers, false for bool, an empty string
        // or vector.
        return std::make_shared<QevVimoDpValueImpl<T>>(T{}, QevVimoDpQuality::OK, 0, qev_basic_type,
                                                       QevVimoDataLocation::VALUE, 0);
    });
}

// Builds the exception and returns it, so the caller does the throwing. An empty `held` means that
// the stored record could not be decoded. A held code that is not known, say 99, is reported as "a
// value of type code 99, not " followed by the written type's name.
QevVimoInvalidTypeException QevVimoDataPointValueUtil::OtherTypeHeld(const std::string& uri, std::optional<int> held,
                                                                       QevBasicDataType written) {
    auto name = [](int code) {
        return IsKnownType(static_cast<QevBasicDataType>(code))
                   ? zorv::common::basicDataTypeToString(static_cast<QevBasicDataType>(code))
                   : "code " + std::to_string(code);
    };
    // Both variants end just before a type name, since name(written) completes the sentence.
    const std::string what = held ? "a value of type " + name(*held) + ", not "
                                  : std::string("a record that cannot be decoded, not a value of type ");
    return QEV_CREATE_EXCEPTION(QevVimoInvalidTypeException, "Data point " + uri + " holds " + what + name(written));
}

void QevVimoDataPointValueUtil::WriteDataPointValue(std::shared_ptr<QevVimoDpValueBase>& data_point_value_base,
                                                    DeserializedDpValue& deserialized_dp_value,
                                                    int32_t num_of_slices, bool is_override_write_value) {
    const QevBasicDataType code = deserialized_dp_value.basic_data_type;
    // Checked before anything is stored, so a mismatch leaves the target untouched. It also makes
    // the cast in AsImpl fit, because T is then chosen by the target's own code.
    if (code != data_point_value_base->GetType())
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Data point type does not match");
    if (!IsKnownType(code)) throw QEV_CREATE_EXCEPTION(QevVimoException, UnsupportedTypeText(code));
    VisitValueType(code, [&](auto tag) {
        using T = typename decltype(tag)::type;
        auto& target = AsImpl<T>(*data_point_value_base);
        // For a value kept outside the record, the target keeps its old value and takes over only
        // the metadata below, unless the caller asks for the overwrite.
        if (deserialized_dp_value.data_location == QevVimoDataLocation::VALUE || is_override_write_value) {
            // Taken by reference so that a vector can be moved out below. If the variant holds
            // another type, boost::get raises before any metadata is changed.
            T& decoded = boost::get<T>(deserialized_dp_value.deserialized_value);
            // Plain scalars are assigned directly. Owned types sit behind m_value, which must not
            // be null: the object it points to is overwritten in place and the pointer stays the
            // same. A string is copied, but other owned values are moved, so the caller must not
            // rely on the decoded value afterwards.
            if constexpr (!IsOwnedValue<T>::value)
                target.m_value = decoded;
            else if constexpr (std::is_same_v<T, std::string>)
                *target.m_value = decoded;
            else
                *target.m_value = std::move(decoded);
        }
        target.SetDataLocation(deserialized_dp_value.data_location);
        target.SetQuality(deserialized_dp_value.quality);
        target.SetTimestamp(deserialized_dp_value.timestamp);
        target.SetDataLocationKey(deserialized_dp_value.data_location_key);
        target.SetTrace(deserialized_dp_value.trace);
        // Every type code keeps its slice count: a scalar, too, can be sliced in an external
        // database (slice sizes below 8 bytes), and is read back by that count.
        target.SetNumberOfSlices(num_of_slices);
    });
}

// Both bounds are read as the data point's own type, without conversion or null check. For an
// INT16 data point the caller must therefore pass pointers to two int16_t.
bool QevVimoDataPointValueUtil::MatchesFilter(QevVimoDpValueBase& data_point_value_base, const void* min_value,
                                              const void* max_value) {
    const QevBasicDataType code = data_point_value_base.GetType();
    if (code < QevBasicDataType::INT8 || code > QevBasicDataType::DOUBLE) return false;
    return VisitValueType(code, [&](auto tag) -> bool {
        using T = typename decltype(tag)::type;
        if constexpr (IsOwnedValue<T>::value || std::is_same_v<T, bool>) {
            return false;  // not reached: codes 0..9 are the numeric scalars
        } else {
            const T value = AsImpl<T>(data_point_value_base).GetValue();
            // Both ends are included: with bounds 5 and 10, the values 5 and 10 match and 11 does
            // not. A floating-point NaN, as value or bound, never matches, since its comparisons
            // are false.
            return *static_cast<const T*>(min_value) <= value && value <= *static_cast<const T*>(max_value);
        }
    });
}

void QevVimoDataPointValueUtil::InformListenersNewValue(const ListenerMap& listeners, const Uri& uri,
                                                        QevBasicDataType qev_basic_type, const std::string& trace,
                                                        const void* value, size_t value_size, int64_t timestamp,
                                                        QevVimoDpQuality quality, const log4cplus::Logger& logger) {
    if (!IsKnownType(qev_basic_type)) throw QEV_CREATE_EXCEPTION(QevVimoException, UnsupportedTypeText(qev_basic_type));
    VisitValueType(qev_basic_type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        InformListeners<T, true>(listeners, uri, qev_basic_type, trace, value, value_size, timestamp, quality, logger);
    });
}

void QevVimoDataPointValueUtil::InformListenersNewNotification(const ListenerMap& listeners, const Uri& uri,
                                                               QevBasicDataType qev_basic_type,
                                                               const log4cplus::Logger& logger) {
    if (!IsKnownType(qev_basic_type)) throw QevVimoException(UnsupportedTypeText(qev_basic_type));
    VisitValueType(qev_basic_type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (const auto& entry : listeners) {
            // The cheap comparison of codes comes first. The cast then confirms that the listener
            // is a subscription for T, and a listener that fails either test is skipped without an
            // error. ValueChanged gets the URI alone, so no value travels with this notification.
            if (entry.first->GetType() != qev_basic_type) continue;
            if (dynamic_cast<QevVimoDpSubscription<T>*>(entry.first.get()))
                CallListener(logger, "ValueChanged", uri, entry.first, [&] { entry.first->ValueChanged(uri); });
        }
    });
}

const log4cplus::Logger& QevVimoDataPointValueUtil::Logger() {
    // Created on the first call, which C++ makes thread-safe, so it does not depend on the order
    // in which static objects of other sources are initialized.
    static const log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("QevVimoDataPointValueUtil");
    return logger;
}

}  // namespace zorv::vimo
