#pragma once
// Metadata of values of type T: default value, allowed values, limits (in force while checked) and
// the maximum size of texts and lists, with the validation of a value against them.
//
// Tree form: the base's keys (config/QevDataPointMetadataBase.h), then "defaultValue"; when checked
// "maxLimit" and "minLimit"; when there are allowed values, "allowedValues" with children "value0",
// "value1", ... in ascending order; when checked, "checked" = "true". Values are in the ValueCodec
// tree form (so texts, lists and nested lists round-trip exactly). Limits of unchecked metadata are
// not part of the form: they have no effect.
// Reading: "defaultValue" missing or not converting gives T's zero; a limit or allowed value that
// does not convert raises boost's ptree_bad_data; missing limits stay; allowed values are added to
// the set (not cleared first).
//
// Ownership and threading: see QevDataPointMetadataBase.

#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/QevBasicDataType.h"
#include "config/QevDataPoint.h"
#include "config/ConfigExport.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "config/QevValueTypes.h"
#include "config/ValueCodec.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {

template <class T>
class QEV_CONFIG_VISIBLE MdBase : public QevDataPointMetadataBase {
public:
    using data_type_t = T;

    // Raises QevUnknownDataTypeError for a T without basic data type code.
    MdBase() { (void)valueTypeCode(); }

    // Type text of T ("INT8" ... "STRING", "VECTOR_INT16" ... "VECTOR_STRING", "BINARY"); raises
    // QevUnknownDataTypeError, carrying the C++ type name, for a T without code.
    static std::string getRegistrationClassName() { return zorv::common::basicDataTypeToString(valueTypeCode()); }

    const T& get_default_value() const { return default_value_; }

    // The code of T; a vector of numbers is reported as the matching matrix code when the class
    // name contains "Matrix" (there is no matrix of strings).
    zorv::common::QevBasicDataType getTypeImplementation() const override {
        using namespace zorv::common;
        int code = static_cast<int>(valueTypeCode());
        if (code >= VECTOR_INT16 && code <= VECTOR_DOUBLE && getClassName().find("Matrix") != std::string::npos)
            code += MATRIX2D_INT16 - VECTOR_INT16;
        return static_cast<QevBasicDataType>(code);
    }

    std::string getClassName() const override { return "MdBase"; }
    std::string getAllocatorTypeName() const override { return getRegistrationClassName(); }
    std::shared_ptr<QevDataPointBase> makeDataPoint() const override { return std::make_shared<QevDataPoint<T>>(); }

    boost::property_tree::ptree get_property_tree() const override {
        boost::property_tree::ptree tree = QevDataPointMetadataBase::get_property_tree();
        putValue(tree, "defaultValue", default_value_);
        if (checked_) {
            putValue(tree, "maxLimit", max_limit_);
            putValue(tree, "minLimit", min_limit_);
        }
        if (!allowed_values_.empty()) {
            boost::property_tree::ptree allowed;
            std::size_t index = 0;
            for (const auto& value : allowed_values_) putValue(allowed, "value" + std::to_string(index++), value);
            tree.push_back(boost::property_tree::ptree::value_type("allowedValues", std::move(allowed)));
        }
        if (checked_) tree.push_back(boost::property_tree::ptree::value_type("checked", boost::property_tree::ptree("true")));
        return tree;
    }

    void from_ptree(const boost::property_tree::ptree& tree) override {
        QevDataPointMetadataBase::from_ptree(tree);
        default_value_ = T{};
        if (auto node = tree.get_child_optional("defaultValue")) {
            T value{};
            if (codec::readTree<T>(*node, value)) default_value_ = std::move(value);
        }
        if (auto node = tree.get_child_optional("maxLimit")) max_limit_ = readStrict(*node);
        if (auto node = tree.get_child_optional("minLimit")) min_limit_ = readStrict(*node);
        if (auto allowed = tree.get_child_optional("allowedValues")) {
            for (std::size_t index = 0;; ++index) {
                auto node = allowed->get_child_optional("value" + std::to_string(index));
                if (!node) break;
                allowed_values_.insert(readStrict(*node));
            }
        }
    }

    // Numbers: allowed values, then (checked) refused when value < min or value >= max in T's
    // arithmetic. NaN fails neither comparison, so it passes any range (a common "no reading"
    // marker that peers store too); it matches no allowed value. bool: allowed values. Text: allowed
    // values, then its byte count against the maximum size. Lists: element count against the
    // maximum size.
    virtual void validate(const T& value) const {
        if constexpr (std::is_same_v<T, bool>) {
            validateAllowedValues(value);
        } else if constexpr (std::is_arithmetic_v<T>) {
            validateAllowedValues(value);
            validateLimits(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            validateAllowedValues(value);
            validateSizeVector(value.size());
        } else {
            validateSizeVector(value.size());
        }
    }

    // Plain members: callers fill them when they define an instance.
    T default_value_{};
    std::set<T> allowed_values_;
    T max_limit_{};
    T min_limit_{};

private:
    static zorv::common::QevBasicDataType valueTypeCode() {
        if constexpr (BasicTypeOf<T>::known) {
            return BasicTypeOf<T>::code;
        } else {
            throw QEV_CREATE_EXCEPTION(QevUnknownDataTypeError,
                                       zorv::error::details::DemangleTypeName(typeid(T).name()));
        }
    }

    template <class E>
    [[noreturn]] static void raise(int line, const char* function, const char* text) {
        throw zorv::error::details::CreateExceptionObject<E>(0, "mdBase", line, function, text);
    }

    void validateAllowedValues(const T& value) const {
        if (allowed_values_.empty()) return;
        // Equality, not the set's ordering: NaN must match nothing.
        if (std::none_of(allowed_values_.begin(), allowed_values_.end(), [&](const T& allowed) { return allowed == value; }))
            raise<QevConfigAllowedValuesException>(__LINE__, "validateAllowedValues",
                                                   "The value is not one of the allowed values");
    }

    void validateLimits(const T& value) const {
        if (!checked_) return;
        if (value < min_limit_ || value >= max_limit_)
            raise<QevConfigLimitOutOfBoundsException>(__LINE__, "validateLimits", "The value is outside the allowed range");
    }

    void validateSizeVector(std::size_t size) const {
        if (size > max_size_)
            raise<QevConfigLimitOutOfBoundsException>(__LINE__, "validateSizeVector",
                                                      "The vector is longer than the maximum size");
    }

    template <class V>
    static void putValue(boost::property_tree::ptree& tree, const std::string& key, const V& value) {
        boost::property_tree::ptree node;
        codec::writeTree<V>(node, value);
        tree.push_back(boost::property_tree::ptree::value_type(key, std::move(node)));
    }

    static T readStrict(const boost::property_tree::ptree& node) {
        T value{};
        if (!codec::readTree<T>(node, value))
            throw boost::property_tree::ptree_bad_data("conversion of data to type \"" + getRegistrationClassName() + "\" failed",
                                                       node.data());
        return value;
    }
};

// One instance per value type, built in the configuration library and shared by every user.
#define QEV_CONFIG_EXTERN_INSTANCES(T) \
    extern template class MdBase<T>;   \
    extern template class QevDataPoint<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_CONFIG_EXTERN_INSTANCES)
QEV_CONFIG_FOR_EACH_UNCODED_VECTOR_TYPE(QEV_CONFIG_EXTERN_INSTANCES)
#undef QEV_CONFIG_EXTERN_INSTANCES

}  // namespace zorv::config
