#pragma once
// A configuration node: entries (typed values with their metadata) by key, and a free text name.
// Node classes derive from it, add accessors (config/QevConfigMacros.h), override getClassName()
// and register with QevNodeFactory.
//
// Tree form (get_property_tree / from_ptree):
//   { "name": <name>,
//     "entries": { <key>: { "value": <value, ValueCodec tree form>,
//                           "metadata": <the entry metadata's tree, with its className/typeName> } } }
// from_ptree replaces every entry by those of the tree; each entry's metadata is rebuilt through
// QevDataPointMetadataFactory, so entries come back as the same QevDataPoint<T> with equivalent
// metadata, and each value is validated against it. The class name is not part of the tree (the
// store keeps it beside the tree, see config/Serialization.h).
//
// Ownership and threading: held by std::shared_ptr; entries by std::shared_ptr. A copy shares the
// entries until a key is set again. No member takes a lock.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigExport.h"
#include "config/QevConfigurationBase.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE QevNodeContainer : public QevConfigurationBase {
public:
    QevNodeContainer();
    ~QevNodeContainer() override;

    virtual std::string getClassName() const;

    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }

    boost::property_tree::ptree get_property_tree() const override;
    void from_ptree(const boost::property_tree::ptree& tree) override;

    std::shared_ptr<const QevDataPointBase> getDataPointBase(const std::string& key) const override;
    std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key) override;
    std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key, const std::string& metadata_name,
                                                       const QevDataProviderReader& reader) override;
    std::shared_ptr<QevDataPointBase> getDataPointBase(const std::string& key,
                                                       const std::shared_ptr<QevDataPointMetadataBase>& metadata) override;
    void setDataPointBase(const std::string& key, std::shared_ptr<QevDataPointBase> entry) override;
    bool removeDataPoint(const std::string& key) override;
    std::vector<std::string> getKeys() const override;

protected:
    std::map<std::string, std::shared_ptr<QevDataPointBase>> data_points_;
    std::string name_;
};

}  // namespace zorv::config
