#pragma once
// Source of a stored tree for the factories: QevDataPointMetadataFactory::getMetadataInstance fills
// a new metadata object from the tree that its reader yields, when there is one.
// QevDummyDataProvider yields none (a default object is wanted).
//
// Ownership and threading: readers share their provider; providers must allow concurrent reads.

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/ConfigExport.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE QevDataProvider {
public:
    virtual ~QevDataProvider();
    // The tree stored under `version`, or nothing.
    virtual std::optional<boost::property_tree::ptree> readTree(int64_t version) const = 0;
};

class QEV_CONFIG_VISIBLE QevDummyDataProvider : public QevDataProvider {
public:
    ~QevDummyDataProvider() override;
    std::optional<boost::property_tree::ptree> readTree(int64_t version) const override;
};

// One version of one provider.
class QEV_CONFIG_VISIBLE QevDataProviderReader {
public:
    QevDataProviderReader(std::shared_ptr<const QevDataProvider> provider, int64_t version);

    std::optional<boost::property_tree::ptree> read() const;
    int64_t getVersion() const { return m_version; }

private:
    std::shared_ptr<const QevDataProvider> m_provider;
    int64_t m_version;
};

}  // namespace zorv::config
