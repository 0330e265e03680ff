#pragma once
// Typed configuration entry: a value of type T plus the metadata that validates it.
// T is one of the value types of config/QevValueTypes.h (or a vector of one); the tree and binary
// forms are those of config/ValueCodec.h.
//
// Ownership and threading: held by std::shared_ptr by its node; no locks.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "config/ConfigExport.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointBase.h"
#include "config/ValueCodec.h"

namespace zorv::config {

template <class T>
class MdBase;

template <class T>
class QEV_CONFIG_VISIBLE QevDataPoint : public QevDataPointBase {
public:
    using value_type = T;

    QevDataPoint() = default;
    explicit QevDataPoint(std::shared_ptr<QevDataPointMetadataBase> metadata) : QevDataPointBase(std::move(metadata)) {}

    const T& getValue() const { return value_; }

    // Validates against the metadata, which must be an MdBase<T> (else std::bad_cast), then stores.
    void setValue(const T& value) {
        auto typed = typedMetadata();
        if (!typed) throw std::bad_cast();
        typed->validate(value);
        value_ = value;
    }

    boost::property_tree::ptree toPtree(std::size_t max_length) const override {
        if constexpr (std::is_same_v<T, std::string>) {
            if (value_.size() > max_length) throw StringRepresentationTooLong();
        }
        boost::property_tree::ptree value;
        codec::writeTree<T>(value, value_);
        boost::property_tree::ptree tree;
        tree.push_back(boost::property_tree::ptree::value_type("value", std::move(value)));
        return tree;
    }

    void fromPtree(const boost::property_tree::ptree& tree) override {
        T value{};
        if constexpr (codec::is_vector_v<T>) value = value_;  // elements are appended
        const bool exact = codec::readTree<T>(tree.get_child("value"), value);
        store(std::move(value));
        read_exactly_ = exact;
    }

    std::string toBinary() const override { return codec::toBinary<T>(value_); }

    void fromBinary(const std::string& binary_value) override {
        store(codec::fromBinary<T>(binary_value));
        read_exactly_ = true;
    }

private:
    std::shared_ptr<const MdBase<T>> typedMetadata() const {
        return std::dynamic_pointer_cast<const MdBase<T>>(metadata_);
    }

    // Without an MdBase<T> metadata nothing is checked (a conversion reads into a bare entry).
    void store(T value) {
        if (auto typed = typedMetadata()) typed->validate(value);
        value_ = std::move(value);
    }

    T value_{};
};

}  // namespace zorv::config

// MdBase<T> completes the pair; it includes this header first.
#include "config/MdBase.h"
