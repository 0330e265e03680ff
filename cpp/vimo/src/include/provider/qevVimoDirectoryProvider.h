#pragma once
// Listing, glob selection and walking of the data points of the whole database, and the
// listeners told about data points entering or leaving the directory. Found in the provider
// registry (QevVimoProviderFactory::GetDirectoryProvider()); held by std::shared_ptr.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

// Implemented by clients. Called on the publish/subscribe provider's subscription thread, after
// the directory has changed; keep the calls short, every other message of that provider waits.
class QEV_VIMO_VISIBLE QevVimoDirectoryTreeProviderListener {
public:
    using Uri = zorv::kesh::Uri;
    virtual void OnCreated(const Uri& uri) = 0;
    virtual void OnDeleted(const Uri& uri) = 0;
    virtual ~QevVimoDirectoryTreeProviderListener() = default;
};

class QEV_VIMO_VISIBLE QevVimoDirectoryProvider {
public:
    using Uri = zorv::kesh::Uri;

    // Child URI text -> true for a data point, false for a hierarchy element. A URI without a
    // path raises QevVimoDpUndefinedException.
    virtual std::map<std::string, bool> GetChildren(const Uri& uri) = 0;
    // The data points whose paths match at least one glob pattern, each once, depth first.
    virtual std::vector<Uri> GetDatapointsUris(const std::vector<Uri>& uris) = 0;
    // Calls visitor(uri) for every data point that predicate(uri) accepts. Both run under the
    // directory's lock: they must not call back into the same provider. A visitor's exception
    // propagates.
    virtual void VisitIf(std::function<void(Uri)>& visitor, std::function<bool(Uri)>& predicate) = 0;
    // A listener subscribed more than once is informed once per change.
    virtual void Subscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) = 0;
    virtual void Unsubscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) = 0;
    virtual ~QevVimoDirectoryProvider() = default;
};

}  // namespace zorv::vimo
