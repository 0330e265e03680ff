/*
 * Reads a configuration tree at a fixed version through a provider; the reader binds the two and
 * yields nothing when it has no provider, just as the dummy provider does for every version.
 */
#include "config/QevDataProvider.h"

namespace zorv::config {

QevDataProvider::~QevDataProvider() = default;

QevDummyDataProvider::~QevDummyDataProvider() = default;

std::optional<boost::property_tree::ptree> QevDummyDataProvider::readTree(int64_t) const { return std::nullopt; }

QevDataProviderReader::QevDataProviderReader(std::shared_ptr<const QevDataProvider> provider, int64_t version)
    : m_provider(std::move(provider)), m_version(version) {}

std::optional<boost::property_tree::ptree> QevDataProviderReader::read() const {
    return m_provider ? m_provider->readTree(m_version) : std::nullopt;
}

}  // namespace zorv::config
