#pragma once
// The process-wide registry of storage providers: regular providers by order number (a data
// point's provider is chosen by a hash of its URI text), external providers by server alias, one
// publish/subscribe provider and one directory provider; plus a shared executor with 4 threads.
//
// One registry per process: GetFactory() is defined in the client library (not inline), so
// providers registered from the Python module, another extension or a program are the ones the
// library uses, whatever the consumer's build flags. Every member operation holds the recursive
// m_mutex_factory for its whole duration; lookups return copies of the shared pointers.

#include <boost/thread/executor.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kesh/Uri.h"
#include "provider/qevVimoDataPointProvider.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

class QevVimoDirectoryProvider;

class QEV_VIMO_VISIBLE QevVimoProviderFactory {
public:
    using Uri = zorv::kesh::Uri;
    using ProviderPtr = std::shared_ptr<QevVimoDataPointProvider>;

    // The alias under which start-up registers the remote-file provider (the object store).
    static inline const std::string REMOTE_FS_ALIAS = "KWJXWFPT-hftzbaa-89xag36d-2199-7287-3ir9-bsea5kp43574";

    static void RegisterRegularDataPointProvider(size_t order, ProviderPtr provider) {
        GetFactory().RegisterRegularDataPointProviderInternal(order, std::move(provider));
    }
    static void RegisterExternalDataPointProvider(const std::string& alias, ProviderPtr provider) {
        GetFactory().RegisterExternalDataPointProviderInternal(alias, std::move(provider));
    }
    static void RegisterPubSubDataPointProvider(ProviderPtr provider) {
        GetFactory().RegisterPubSubDataPointProviderInternal(std::move(provider));
    }
    static void RegisterDirectoryProvider(std::shared_ptr<QevVimoDirectoryProvider> provider) {
        GetFactory().RegisterDirectoryProviderInternal(std::move(provider));
    }
    static ProviderPtr GetRegularDataPointProvider(const Uri& uri) {
        return GetFactory().GetRegularDataPointProviderInternal(uri);
    }
    static ProviderPtr GetExternalDataPointProvider(const std::string& alias) {
        return GetFactory().GetExternalDataPointProviderInternal(alias);
    }
    static ProviderPtr GetPubSubDataPointProvider() { return GetFactory().GetPubSubDataPointProviderInternal(); }
    static std::shared_ptr<QevVimoDirectoryProvider> GetDirectoryProvider() {
        return GetFactory().GetDirectoryProviderInternal();
    }
    static boost::executors::executor& GetExecutor() { return GetFactory().GetExecutorInternal(); }
    static void ClearAllDataPointProviders() { GetFactory().ClearAllDataPointProvidersInternal(); }

    // The one registry of the process (library code only).
    [[gnu::hot]] static QevVimoProviderFactory& GetFactory();

    void RegisterRegularDataPointProviderInternal(size_t order, ProviderPtr provider);
    void RegisterExternalDataPointProviderInternal(const std::string& alias, ProviderPtr provider);
    void RegisterPubSubDataPointProviderInternal(ProviderPtr provider);
    void RegisterDirectoryProviderInternal(std::shared_ptr<QevVimoDirectoryProvider> provider);
    ProviderPtr GetRegularDataPointProviderInternal(const Uri& uri);
    ProviderPtr GetExternalDataPointProviderInternal(const std::string& alias);
    [[gnu::hot]] ProviderPtr GetPubSubDataPointProviderInternal();
    std::shared_ptr<QevVimoDirectoryProvider> GetDirectoryProviderInternal();
    boost::executors::executor& GetExecutorInternal();
    void ClearAllDataPointProvidersInternal();

    // djb-style hash of the URI text over signed bytes, modulo 1061413 (5381 for an empty key).
    static size_t Hash(const std::string& key);

    QevVimoProviderFactory(const QevVimoProviderFactory&) = delete;
    QevVimoProviderFactory& operator=(const QevVimoProviderFactory&) = delete;
    ~QevVimoProviderFactory();

private:
    QevVimoProviderFactory() = default;

    std::recursive_mutex m_mutex_factory;
    std::multimap<size_t, ProviderPtr> m_regular_data_point_providers;
    std::multimap<std::string, ProviderPtr> m_external_data_point_providers;
    ProviderPtr m_pub_sub_data_provider;
    std::shared_ptr<QevVimoDirectoryProvider> m_directory_provider;
};

}  // namespace zorv::vimo
