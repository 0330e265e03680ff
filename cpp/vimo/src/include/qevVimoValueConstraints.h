#pragma once
// What a data point's metadata allows a written value to be, with errors that name the data point,
// the value and what it broke. Called by every write but a creation's first (which stores the
// metadata's own default) and by a creation by value before anything is made, so that a value the
// write would refuse creates nothing.
//
// Header code, no state; any thread.

#include <log4cplus/logger.h>

#include <charconv>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "config/QevConfigExceptions.h"
#include "kesh/Uri.h"
#include "meta/MdVimo.h"
#include "qevVimoExceptions.h"
#include "qevVimoGlobal.h"
#include "qevVimoLogAndRaise.h"

namespace zorv::vimo::detail {

// A value as an error text shows it: numbers in full (floats as the shortest text that reads back
// as the same value, "inf", "nan"), texts quoted and cut after kShownTextBytes bytes.
constexpr size_t kShownTextBytes = 64;

template <class T>
std::string ConstraintText(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        char text[64];
        const auto written = std::to_chars(text, text + sizeof text, value);
        return std::string(text, written.ptr);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(+value);  // 8-bit integers as numbers
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.size() <= kShownTextBytes) return "\"" + value + "\"";
        return "\"" + value.substr(0, kShownTextBytes) + "\"... (" + std::to_string(value.size()) + " bytes)";
    } else {
        return std::to_string(value.size()) + " elements";
    }
}

// What `value` broke, of the limits or the maximum size that `metadata` refused it for.
template <class T>
std::string BrokenLimit(const zorv::config::MdBase<T>& metadata, const T& value) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        if (value < metadata.min_limit_)
            return ConstraintText(value) + " is below the minimum " + ConstraintText(metadata.min_limit_);
        return ConstraintText(value) + " is not below the maximum " + ConstraintText(metadata.max_limit_);
    } else if constexpr (std::is_same_v<T, bool>) {
        return ConstraintText(value) + " is not allowed";  // bool has no limits: not reached
    } else {
        const std::string unit = std::is_same_v<T, std::string> ? " bytes" : " elements";
        return "the value has " + std::to_string(value.size()) + unit + ", more than the maximum size " +
               std::to_string(metadata.getMaxSize());
    }
}

// The maximum is exclusive, so a maximum at the top of T's range (the default metadata of every
// number type has one) could never admit that value itself: it does. A floating point range ends
// at +inf, not at the largest finite value.
template <class T>
bool AtTopOfRange(const zorv::config::MdBase<T>& metadata, const T& value) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        using Limits = std::numeric_limits<T>;
        constexpr T top = Limits::has_infinity ? Limits::infinity() : Limits::max();
        return metadata.max_limit_ == top && value == top && !(value < metadata.min_limit_);
    } else {
        return false;
    }
}

template <class T>
std::string AllowedValuesText(const zorv::config::MdBase<T>& metadata) {
    std::string text;
    for (const T& allowed : metadata.allowed_values_) text += (text.empty() ? "" : ", ") + ConstraintText(allowed);
    return text;
}

// The metadata's checks of a value: a limit or the maximum size broken raises
// QevVimoDpConstraintsException, a value that is none of the allowed values QevVimoException
// ("Unexpected config exception occurred: " first, as for every other configuration error, logged
// at DEBUG on `logger`).
template <class T>
void CheckConstraints(const zorv::config::MdBase<T>& metadata, const T& value, const zorv::kesh::Uri& uri,
                      const log4cplus::Logger& logger) {
    try {
        metadata.validate(value);
    } catch (const zorv::config::QevConfigLimitOutOfBoundsException&) {
        if (AtTopOfRange(metadata, value)) return;
        throw QEV_CREATE_EXCEPTION(QevVimoDpConstraintsException, uri.string(), BrokenLimit(metadata, value));
    } catch (const zorv::config::QevConfigAllowedValuesException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                               std::string("Unexpected config exception occurred: ") + e.what() + ": data point " +
                                   uri.string() + ", value " + ConstraintText(value) + ", allowed values " +
                                   AllowedValuesText(metadata));
    } catch (const zorv::config::QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                               std::string("Unexpected config exception occurred: ") + e.what());
    }
}

// The formula rule: with formula checking on, a data point whose metadata has a formula takes
// writes only while calculation is on (QevVimoIllegalOperationException otherwise). A metadata
// without "formula" has none; another failure to read it raises QevVimoException "Unknown error
// occurred " + its text.
template <class T>
void CheckFormulaRule(const zorv::config::classes::meta::MdVimo<T>& metadata, const zorv::kesh::Uri& uri,
                      const log4cplus::Logger& logger) {
    if (!QevVimoGlobal::IsCheckFormulaIfWriteEnabled()) return;
    std::string formula;
    try {
        formula = metadata.get_formula();
    } catch (const zorv::config::QevPathNotFound&) {
        LOG4CPLUS_DEBUG(logger, "Could not obtain formula from meta data for data point uri: "
                                    << uri.string() << ". Formula is considered empty.");
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
    }
    if (!formula.empty() && !QevVimoGlobal::IsCalcEnabled())
        throw QEV_CREATE_EXCEPTION(QevVimoIllegalOperationException, "");
}

}  // namespace zorv::vimo::detail
