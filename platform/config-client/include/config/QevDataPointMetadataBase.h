#pragma once
// Root of every metadata class: the named description of a value (its type, default, limits,
// allowed values) plus a node of named attributes (maximum age, formula, ...).
//
// Tree form (get_property_tree / from_ptree), keys written by this base:
//   "instanceName", "instanceVersion", "className" (getClassName), "typeName" (the type text the
//   class's allocator takes to rebuild this object, getAllocatorTypeName), "maxSize", "units",
//   "attributes" (the attribute node's tree, QevNodeContainer form: every attribute with its value
//   type and metadata).
// The value part ("defaultValue", "maxLimit", "minLimit", "allowedValues", "checked") is MdBase<T>'s.
// from_ptree reads every key that is present and leaves the others; "className" and "typeName" are
// not read back, they select the object that QevDataPointMetadataFactory makes (see
// config/Serialization.h). The checked flag is read from "checked" ("true" or absent = false).
//
// Ownership and threading: held by std::shared_ptr; no member takes a lock. A copy copies every
// field but shares the attribute node (additional_data_) with the object it was made from, so an
// attribute set through either is read through both; for concurrent use they count as one object.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
#include "config/ConfigExport.h"

namespace zorv::config {

class QevConfigurationBase;
class QevDataPointBase;

class QEV_CONFIG_VISIBLE QevDataPointMetadataBase {
public:
    // Maximum byte count of a text and element count of a list in a new metadata: no practical
    // limit, so ordinary values (server lists, URIs) always fit.
    static constexpr std::size_t DEFAULT_MAX_SIZE = std::numeric_limits<std::size_t>::max();

    QevDataPointMetadataBase();
    QevDataPointMetadataBase(const QevDataPointMetadataBase&) = default;
    QevDataPointMetadataBase& operator=(const QevDataPointMetadataBase&) = default;
    virtual ~QevDataPointMetadataBase();

    const std::string& getInstanceName() const { return instance_name_; }
    void setInstanceName(const std::string& name) { instance_name_ = name; }
    // Version of the stored instance this object was read from (0: none).
    int32_t getInstanceVersion() const { return instance_version_; }
    void setInstanceVersion(int32_t version) { instance_version_ = version; }

    // Limits are in force only while checked.
    bool isChecked() const { return checked_; }
    void setChecked(bool checked) { checked_ = checked; }

    // Longest text (bytes) and list (elements) the metadata accepts.
    std::size_t getMaxSize() const { return max_size_; }
    void setMaxSize(std::size_t max_size) { max_size_ = max_size; }

    const std::string& get_units() const { return units_; }
    void set_units(const std::string& units) { units_ = units; }

    // The attribute node (never null).
    const std::shared_ptr<QevConfigurationBase>& getAdditionalData() const { return additional_data_; }

    // Basic data type code of the described values.
    zorv::common::QevBasicDataType getType() const { return getTypeImplementation(); }

    virtual zorv::common::QevBasicDataType getTypeImplementation() const = 0;
    virtual std::string getClassName() const;
    virtual boost::property_tree::ptree get_property_tree() const;
    virtual void from_ptree(const boost::property_tree::ptree& tree);

    // Type text that the allocator registered under getClassName() takes to make this class again.
    virtual std::string getAllocatorTypeName() const = 0;
    // A new, empty configuration entry (QevDataPoint<T>) of the described value type, without
    // metadata; QevDataPointBase::createFor attaches the metadata.
    virtual std::shared_ptr<QevDataPointBase> makeDataPoint() const = 0;

protected:
    std::string instance_name_;
    int32_t instance_version_ = 0;
    bool checked_ = false;
    std::size_t max_size_ = DEFAULT_MAX_SIZE;
    std::string units_;
    std::shared_ptr<QevConfigurationBase> additional_data_;
};

}  // namespace zorv::config
