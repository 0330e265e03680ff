/*
 * Keeps the providers in one shared object and hands them out under a recursive lock. Regular
 * providers split the data points among themselves: the hash of a URI picks one by position, while
 * external ones are looked up by alias. One publish/subscribe and one directory provider are held
 * beside them. Registration must come before lookup: a regular or external lookup that finds
 * nothing raises, whereas the other two return what is held, even an empty pointer.
 */
#include "provider/qevVimoProviderFactory.h"

#include <boost/thread/executors/basic_thread_pool.hpp>
#include <boost/thread/executors/executor_adaptor.hpp>

#include <cstdint>

namespace zorv::vimo {

// Built on the first call, which C++ makes safe against concurrent first callers, and destroyed at
// program exit.
QevVimoProviderFactory& QevVimoProviderFactory::GetFactory() {
    static QevVimoProviderFactory factory;
    return factory;
}

QevVimoProviderFactory::~QevVimoProviderFactory() {
    // Directory and publish/subscribe providers first, then the external and the regular ones.
    m_directory_provider.reset();
    m_pub_sub_data_provider.reset();
    m_external_data_point_providers.clear();
    m_regular_data_point_providers.clear();
}

// The modulus keeps the running value below 1061413, so the multiplication cannot overflow. For
// the key "a": 5381 * 33 + 97 = 177670.
size_t QevVimoProviderFactory::Hash(const std::string& key) {
    uint64_t hash = 5381;
    for (char c : key) {
        // Plain char is signed on some platforms only. Going through int8_t makes byte 0xC3 count
        // as -61 on all of them, so the hash of a URI does not depend on the platform.
        auto signed_byte = static_cast<int64_t>(static_cast<int8_t>(c));
        hash = (hash * 33 + static_cast<uint64_t>(signed_byte)) % 1061413;
    }
    return static_cast<size_t>(hash);
}

void QevVimoProviderFactory::RegisterRegularDataPointProviderInternal(size_t order, ProviderPtr provider) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_regular_data_point_providers.emplace(order, std::move(provider));
}

void QevVimoProviderFactory::RegisterExternalDataPointProviderInternal(const std::string& alias,
                                                                      ProviderPtr provider) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_external_data_point_providers.emplace(alias, std::move(provider));
}

void QevVimoProviderFactory::RegisterPubSubDataPointProviderInternal(ProviderPtr provider) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_pub_sub_data_provider = std::move(provider);
}

void QevVimoProviderFactory::RegisterDirectoryProviderInternal(std::shared_ptr<QevVimoDirectoryProvider> provider) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_directory_provider = std::move(provider);
}

QevVimoProviderFactory::ProviderPtr QevVimoProviderFactory::GetRegularDataPointProviderInternal(const Uri& uri) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    if (m_regular_data_point_providers.empty())
        throw QEV_CREATE_EXCEPTION(QevVimoException, "No regular data point provider registered.");
    // The check above also keeps this modulo from dividing by zero. With three providers, hash
    // 177670 gives position 1. The result depends on the number of providers, so registering
    // another one can move a URI to a different provider.
    size_t position = Hash(uri.string()) % m_regular_data_point_providers.size();
    auto it = m_regular_data_point_providers.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(position));
    return it->second;
}

QevVimoProviderFactory::ProviderPtr QevVimoProviderFactory::GetExternalDataPointProviderInternal(
    const std::string& alias) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    auto found = m_external_data_point_providers.find(alias);
    if (found == m_external_data_point_providers.end())
        throw QEV_CREATE_EXCEPTION(QevVimoException,
                                   "No external data point provider with server alias " + alias + " found");
    return found->second;
}

QevVimoProviderFactory::ProviderPtr QevVimoProviderFactory::GetPubSubDataPointProviderInternal() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    return m_pub_sub_data_provider;
}

std::shared_ptr<QevVimoDirectoryProvider> QevVimoProviderFactory::GetDirectoryProviderInternal() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    return m_directory_provider;
}

boost::executors::executor& QevVimoProviderFactory::GetExecutorInternal() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    // Four worker threads, started on the first call and shared by later callers.
    // ClearAllDataPointProvidersInternal leaves them running.
    static boost::executors::executor_adaptor<boost::executors::basic_thread_pool> executor(4);
    return executor;
}

// Drops the factory's own references only: a directory provider handed out earlier lives on until
// its last holder lets go.
void QevVimoProviderFactory::ClearAllDataPointProvidersInternal() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_regular_data_point_providers.clear();
    m_external_data_point_providers.clear();
    m_pub_sub_data_provider.reset();
    m_directory_provider.reset();
}

}  // namespace zorv::vimo
