#pragma once
// Typed access to the entries of a configuration node: configuration nodes (QevNodeContainer and
// the classes derived from it) and the attribute nodes of metadata.
//
// Reading: getValueInternal<T>(key) gives the value of the key's entry; an entry of another value
// type is converted through its tree form (a text that is no number reads as 0); a missing key
// raises QevPathNotFound.
// Writing: setValue<T>(key, value, metadata) builds a new entry from the metadata, validates the
// value against it and only then replaces the key's entry; a rejected value (validation exception)
// or a metadata of another value type (std::bad_cast) leaves the old entry and its value in place.
//
// Ownership and threading: entries are held by std::shared_ptr; no member takes a lock.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/ConfigExport.h"
#include "config/MdBase.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPoint.h"
#include "config/QevDataPointBase.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevDataProvider.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE QevConfigurationBase {
public:
    virtual ~QevConfigurationBase();

    // Tree form of the whole node and its inverse (see QevNodeContainer).
    virtual boost::property_tree::ptree get_property_tree() const = 0;
    virtual void from_ptree(const boost::property_tree::ptree& tree) = 0;

    // The key's entry; a missing key raises QevPathNotFound.
    virtual std::shared_ptr<const QevDataPointBase> getDataPointBase(const std::string& key) const = 0;
    virtual std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key) = 0;
    // The key's entry; a missing key gets a new, empty entry made from the metadata that
    // QevDataPointMetadataFactory::getMetadataInstance(metadata_name, reader) gives.
    virtual std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key, const std::string& metadata_name,
                                                               const QevDataProviderReader& reader) = 0;
    // The key's entry; a missing key gets a new, empty entry made from `metadata`.
    virtual std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key,
                                                               const std::shared_ptr<QevDataPointMetadataBase>& metadata) = 0;
    // Puts `entry` under the key, replacing what was there.
    virtual void setDataPointBase(const std::string& key, std::shared_ptr<QevDataPointBase> entry) = 0;
    // Removes the key's entry; false when there was none.
    virtual bool removeDataPoint(const std::string& key) = 0;
    // Keys of all entries, in ascending order.
    virtual std::vector<std::string> getKeys() const = 0;

    template <class T>
    T getValueInternal(const std::string& key) const {
        std::shared_ptr<const QevDataPointBase> entry = getDataPointBase(key);
        if (auto typed = std::dynamic_pointer_cast<const QevDataPoint<T>>(entry)) return typed->getValue();
        QevDataPoint<T> converted;  // no metadata: nothing is validated
        converted.fromPtree(entry->toPtree(std::numeric_limits<std::size_t>::max()));
        return converted.getValue();
    }

    // getValueInternal, or the metadata's default value for a missing key.
    template <class T>
    T getValue(const std::string& key, const MdBase<T>& default_metadata) const {
        try {
            return getValueInternal<T>(key);
        } catch (const QevPathNotFound&) {
            return default_metadata.default_value_;
        }
    }

    template <class T>
    void setValue(const std::string& key, const T& value, const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
        auto entry = std::dynamic_pointer_cast<QevDataPoint<T>>(QevDataPointBase::createFor(metadata));
        if (!entry) throw std::bad_cast();
        entry->setValue(value);
        setDataPointBase(key, entry);
    }

    // Stores the value with the metadata of the key's present entry; when the key has no entry, or
    // that metadata describes another value type, with the default metadata of T's type text.
    template <class T>
    void setValue(const std::string& key, const T& value) {
        std::shared_ptr<QevDataPointMetadataBase> metadata;
        try {
            metadata = getDataPointBase(key)->getMetadata();
        } catch (const QevPathNotFound&) {
        }
        if (metadata) {
            try {
                setValue<T>(key, value, metadata);
                return;
            } catch (const std::bad_cast&) {
            }
        }
        QevDataProviderReader empty(std::make_shared<QevDummyDataProvider>(), 0);
        setValue<T>(key, value, QevDataPointMetadataFactory::getMetadataInstance(MdBase<T>::getRegistrationClassName(), empty));
    }
};

}  // namespace zorv::config
