// The one place where the library talks to the configuration service about single data points,
// with the translation of its failures into the library's exceptions.
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <regex>
#include <string_view>

#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataFactory.h"
#include "kesh/TimeoutException.h"
#include "qevVimoGlobal.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

using zorv::config::QevConfigClient;
using zorv::config::QevConfigDeleteException;
using zorv::config::QevConfigException;
using zorv::config::QevDataPointMetadataBase;
using zorv::config::QevPathNotFound;
using zorv::config::classes::QevVimoDataPointInfo;
using zorv::kesh::TimeoutException;

namespace {

// Begins with a blank because it is appended directly to a URI in the timeout messages.
const std::string kCheckSettings = " .Check the config service settings";

// Only the path of the data point URI goes into the node's address; its scheme is replaced by the
// configured prefix. The path is appended without a separator, so it has to bring its own leading
// slash, which MakeVimoUri demands.
QevVimoUtil::Uri ConfigurationUriOf(const QevVimoUtil::Uri& uri) {
    return QevVimoUtil::Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + uri.path());
}

std::string NoConfigurationText(const QevVimoUtil::Uri& uri) {
    return "Configuration of data point uri: " + uri.string() + " is not defined";
}

// A caller-owned metadata object handed to the configuration client for the length of one call.
std::shared_ptr<QevDataPointMetadataBase> Borrowed(QevDataPointMetadataBase& metadata) {
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // never deletes the object. It is valid only as long as the caller's object lives, so nothing
    // may keep it beyond the call.
    return std::shared_ptr<QevDataPointMetadataBase>(std::shared_ptr<void>(), &metadata);
}

}  // namespace

// Adds a length limit to the rules of MakeVimoUri, for URIs that are about to get a configuration
// node. The limit depends on the depth of the path, so it is worked out for each URI.
QevVimoUtil::Uri QevVimoUtil::MakeNewVimoUri(const Uri& uri) {
    Uri vimo_uri = MakeVimoUri(uri);
    // A view into vimo_uri, which must stay alive and unchanged while the view is in use.
    const std::string_view path = vimo_uri.path_view();
    // The path is absolute and free of double slashes after MakeVimoUri, so counting slashes gives
    // the levels: "/plant/pump" has depth 2.
    const size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    const size_t most = LongestDataPointPath(depth);
    if (path.size() > most)
        throw QEV_CREATE_EXCEPTION(QevVimoInvalidUriException,
                                   "URI path too long for its configuration node: a path of " + std::to_string(depth) +
                                       (depth == 1 ? " level" : " levels") + " may have " + std::to_string(most) +
                                       " characters at most, this one has " + std::to_string(path.size()) + ":" +
                                       uri.string());
    return vimo_uri;
}

// The client's limit applies to the whole node path, so the configured prefix counts both in depth
// and in length. With a prefix of 10 characters and 2 slashes, a data point path of depth 3 makes
// a node of depth 5; if the client allowed 100 characters there, 90 would remain.
size_t QevVimoUtil::LongestDataPointPath(size_t depth) {
    const std::string prefix = QevVimoGlobal::GetTargetConfigDataPointsPath();
    const size_t node_depth = depth + static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '/'));
    const size_t longest_node = QevConfigClient::LongestNodePath(node_depth);
    // The comparison keeps the unsigned subtraction from wrapping to a huge limit; a prefix that
    // uses up all the room leaves 0.
    return longest_node > prefix.size() ? longest_node - prefix.size() : 0;
}

// Stores a node that names the metadata by instance and class; the definition itself is not saved
// here, which is the work of SaveOrUpdateMetadata. The URI is used as given, without the checks of
// MakeNewVimoUri. The returned node is the very object that was handed to the client.
QevVimoUtil::DataPointInfoPtr QevVimoUtil::CreateDataPointConfiguration(const Uri& vimo_uri,
                                                                        QevDataPointMetadataBase& definition,
                                                                        log4cplus::Logger& logger,
                                                                        const std::string& owner) {
    // Both are made before the try block because its handlers use them in their messages.
    const Uri config_uri = ConfigurationUriOf(vimo_uri);
    const std::string uri_text = vimo_uri.string();
    // No look first: the store's exclusive creation decides, and refuses an existing node.
    LOG4CPLUS_DEBUG(logger, "Creating data point configuration for data point uri:" << uri_text);
    try {
        // The fields of the node need a metadata object for their type: one for the texts and one
        // for the flag.
        auto text_metadata = zorv::config::QevDataPointMetadataFactory::getMetadataInstance(zorv::common::STRING);
        auto flag_metadata = zorv::config::QevDataPointMetadataFactory::getMetadataInstance(zorv::common::BOOLEAN);
        auto node = std::make_shared<QevVimoDataPointInfo>();
        node->setValue<std::string>("uri", uri_text, text_metadata);
        node->setValue<std::string>("metaDataInstanceName", definition.getInstanceName(), text_metadata);
        node->setValue<std::string>("metaDataClassName", definition.getClassName(), text_metadata);
        node->setValue<std::string>("serverAlias", "", text_metadata);
        node->setValue<std::string>("dataTypeGroup", "", text_metadata);
        node->set_isSubscriptionNotificationOnly(false, flag_metadata);
        LOG4CPLUS_TRACE(logger, "Saving data point configuration for data point uri:" << uri_text);
        // This inner try covers the save alone, so an existing node gets its own exception type
        // before the general handler for configuration exceptions below can see it.
        try {
            QevConfigClient::SaveTargetConfig(config_uri, node, owner);
        } catch (const zorv::config::QevConfigAlreadyExists&) {
            // Another creator stored the node since the check: the store's exclusive creation
            // decides, and the loser touches nothing of the winner's.
            LOG4CPLUS_TRACE(logger, "Data point configuration already exists for data point uri:" << uri_text);
            throw QEV_CREATE_EXCEPTION(QevVimoDpExistsException, uri_text);
        }
        // The exclusive save stored exactly this node as version 1: no need to read it back.
        return node;
    } catch (const QevVimoException&) {
        // Lets QevVimoDpExistsException reach the caller with its type. Without this handler the
        // one for std::exception at the end could turn it into a general error.
        throw;
    } catch (const QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and saving/getting target config for " +
                                   config_uri.string() + kCheckSettings);
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
    }
}

namespace {

// A read of the data point's node (`step`, given the node's URI), its failures raised as the
// library's; `step` handles a missing node itself.
template <class Step>
auto ReadOfNode(const QevVimoUtil::Uri& uri, log4cplus::Logger& logger, Step&& step) {
    // Computed outside the try block so that the handlers can name the node in their messages.
    const QevVimoUtil::Uri config_uri = ConfigurationUriOf(uri);
    try {
        // The return type is that of the step, so one function serves reads with different
        // results. A missing path that the step lets out would end in the handler for
        // configuration exceptions and lose its meaning, which is why the steps catch
        // QevPathNotFound themselves.
        return step(config_uri);
    } catch (const QevVimoException&) {
        // Passes on what the step has already translated, such as
        // QevVimoUndefinedMetadataException, instead of wrapping it a second time.
        throw;
    } catch (const QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and retrieving data point info for " +
                                   config_uri.string() + kCheckSettings);
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                               "Unexpected exception occurred while retrieving  data point info for " +
                                   config_uri.string() + " What:" + e.what());
    }
}

}  // namespace

// The result can be null without an exception, when the node is there but is not a data point
// node; callers must test it, as RetrieveMetadata does.
QevVimoUtil::DataPointInfoPtr QevVimoUtil::RetrieveConfiguration(const Uri& uri, log4cplus::Logger& logger) {
    return ReadOfNode(uri, logger, [&](const Uri& config_uri) {
        LOG4CPLUS_TRACE(logger, "Retrieving configuration data  " << config_uri.string()
                                                                  << " for data point uri: " << uri.string());
        try {
            return QevConfigClient::GetConfigData<QevVimoDataPointInfo>(config_uri,
                                                                        QevVimoGlobal::CONFIG_LATEST_VERSION);
        } catch (const QevPathNotFound& e) {
            LOG4CPLUS_DEBUG(logger, "Path not found config exception occurred: " << e.what());
            // Thrown inside the step, this leaves ReadOfNode unchanged through its handler for
            // QevVimoException.
            throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, NoConfigurationText(uri));
        }
    });
}

// Needs two reads: the node first, for the name of the metadata instance, then the metadata
// itself. A missing node, a node of another class and a missing instance all end as
// QevVimoUndefinedMetadataException and differ only in their text.
QevVimoUtil::MetadataPtr QevVimoUtil::RetrieveMetadata(const Uri& uri, log4cplus::Logger& logger) {
    auto node = RetrieveConfiguration(uri, logger);
    if (!node) {
        // A node of another class names no metadata: the data point has none.
        const std::string text = "Configuration of data point uri: " + uri.string() + " is not a data point node";
        LOG4CPLUS_DEBUG(logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, text);
    }
    return RetrieveMetadataOf(*node, uri, logger);
}

// The second half of RetrieveMetadata, usable on its own by a caller that already holds the node
// and so saves the first read. The URI serves only the log and error texts. Exceptions other than
// configuration and timeout ones pass through untranslated.
QevVimoUtil::MetadataPtr QevVimoUtil::RetrieveMetadataOf(const QevVimoDataPointInfo& node, const Uri& uri,
                                                         log4cplus::Logger& logger) {
    const std::string instance_name = node.get_metaDataInstanceName();
    LOG4CPLUS_TRACE(logger, "Retrieving metadata " << instance_name << " for data point uri: " << uri.string());
    try {
        return QevConfigClient::RetrieveMetadata(QevVimoGlobal::GetTargetConfigStorage(), instance_name,
                                                 QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const QevPathNotFound& e) {
        LOG4CPLUS_DEBUG(logger, "Path not found config exception occurred: " << e.what());
        // The node exists but the instance it names does not, so the text gives the instance name
        // as well as the URI.
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, UndefinedMetadataText(instance_name, uri));
    } catch (const QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(
            logger, QevVimoTimeoutException,
            "Timeout while trying to connect to config server and retrieving meta data .Check the config service settings");
    }
}

namespace {

// A removal of the data point's node, its failures raised as the library's.
template <class Step>
auto RemovalOfNode(const QevVimoUtil::Uri& uri, log4cplus::Logger& logger, Step&& step) {
    // These are prepared before the try block since the handlers below need both the node address
    // and the URI text.
    const QevVimoUtil::Uri config_uri = ConfigurationUriOf(uri);
    const std::string uri_text = uri.string();
    LOG4CPLUS_TRACE(logger, "Removing configuration data  " << config_uri.string() << " for data point uri: " << uri_text);
    try {
        // Also works for a step that returns nothing, because C++ allows a void expression in the
        // return of a void function; both removals below can therefore share this wrapper.
        return step(config_uri);
    } catch (const QevPathNotFound& e) {
        LOG4CPLUS_DEBUG(logger, "Path not found config exception occurred: " << e.what());
        // In contrast to reads, the missing node is handled here for both kinds of removal, so
        // their steps need no handler of their own. The more specific handlers have to stay ahead
        // of the one for QevConfigException, as the first match wins.
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, NoConfigurationText(uri));
    } catch (const QevConfigDeleteException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoStorageError,
                               "Deleting data point configuration failed for data point uri: " + uri_text +
                                   " What: " + e.what());
    } catch (const QevConfigException& e) {
        LOG4CPLUS_DEBUG(logger, "Failed to remove data point configuration for " << uri_text << " from "
                                                                                 << config_uri.string()
                                                                                 << " reason: " << e.what());
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and deleting data point configuration "
                               "for " + uri_text + kCheckSettings);
    } catch (const QevVimoException&) {
        throw;
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                               "Unknown error occurred while deleting configuration for data point: " + uri_text +
                                   " What: " + e.what());
    }
}

}  // namespace

// Removes the node whoever owns it; the owner is not consulted here.
void QevVimoUtil::RemoveDataPointConfiguration(const Uri& uri, log4cplus::Logger& logger) {
    RemovalOfNode(uri, logger, [](const Uri& config_uri) {
        QevConfigClient::DeleteConfig(config_uri, QevVimoGlobal::CONFIG_LATEST_VERSION);
    });
}

// Leaves the ownership test to the client and returns its answer unchanged, so callers must look
// at the result as well as expect the exceptions of RemovalOfNode.
bool QevVimoUtil::RemoveDataPointConfigurationOwnedBy(const Uri& uri, const std::string& owner,
                                                      log4cplus::Logger& logger) {
    return RemovalOfNode(uri, logger, [&](const Uri& config_uri) {
        return QevConfigClient::DeleteConfigOwnedBy(config_uri, owner);
    });
}

std::optional<std::string> QevVimoUtil::RetrieveNodeOwner(const Uri& uri, log4cplus::Logger& logger) {
    // The return type is spelled out because the lambda also returns std::nullopt, and a deduced
    // type would have to be the same in all returns.
    return ReadOfNode(uri, logger, [](const Uri& config_uri) -> std::optional<std::string> {
        try {
            return QevConfigClient::RetrieveOwner(config_uri);
        } catch (const QevPathNotFound&) {
            // A missing node is an ordinary answer here, not an error. It has to be caught inside
            // the step, before ReadOfNode would report it as an unexpected configuration
            // exception.
            return std::nullopt;
        }
    });
}

void QevVimoUtil::SaveOrUpdateMetadata(QevDataPointMetadataBase& definition) {
    // Checked before anything is sent, so an invalid name never reaches the configuration service.
    CheckMetadataInstanceName(definition.getInstanceName());
    const std::string storage = QevVimoGlobal::GetTargetConfigStorage();
    try {
        bool exists = true;
        // Only a missing path means that the instance is new. Other configuration failures and
        // timeouts leave this inner try and are translated below, so a failed look is not mistaken
        // for a missing instance and followed by a save.
        try {
            QevConfigClient::RetrieveMetadata(storage, definition.getInstanceName(),
                                              QevVimoGlobal::CONFIG_LATEST_VERSION);
        } catch (const QevPathNotFound&) {
            exists = false;
        }
        if (exists)
            QevConfigClient::UpdateMetadata(storage, QevVimoGlobal::CONFIG_LATEST_VERSION, Borrowed(definition));
        else
            QevConfigClient::SaveMetadata(storage, Borrowed(definition));
    } catch (const QevConfigException& e) {
        throw QEV_CREATE_EXCEPTION(QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const TimeoutException&) {
        throw QEV_CREATE_EXCEPTION(QevVimoTimeoutException,
                                   "Timeout while trying to connect to config server and retrieving/updating meta "
                                   "data .Check the config service settings");
    }
}

// A node without this entry yields an empty string instead of an exception; callers cannot tell it
// from an alias stored as empty. Other exceptions pass through.
std::string QevVimoUtil::GetServerAlias(QevVimoDataPointInfo& data_point_info) {
    try {
        return data_point_info.get_serverAlias();
    } catch (const QevPathNotFound&) {
        return std::string();
    }
}

std::vector<std::string> QevVimoUtil::FindDependencies(const std::string& formula) {
    // Compiled once, on the first call. The lazy ".+?" stops at the nearest closing brace:
    // "${a}+${b}" gives "a" and "b", where a greedy match would give the single name "a}+${b".
    static const std::regex dependency(R"(\$\{(.+?)\})", std::regex::ECMAScript);
    std::vector<std::string> names;
    // Names come in the order of the formula, and a repeated name is listed again;
    // DetectCyclicDependenciesOf skips the repeats through its set.
    for (auto it = std::sregex_iterator(formula.begin(), formula.end(), dependency); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    return names;
}

// Walks the formulas depth first, looking for a way back to vimo_uri, which stays the same in
// every recursive call while formula changes. If A uses B and B uses A, the call for A follows B,
// finds A in B's formula and throws. A cycle between B and C that does not touch A ends quietly,
// because both are already in followed. The set is shared by the whole walk, and a path already in
// it on entry is not followed.
void QevVimoUtil::DetectCyclicDependenciesOf(const std::string& formula, const Uri& vimo_uri,
                                             log4cplus::Logger& logger, int configuration_version,
                                             const MetadataKindTest& is_followed_kind,
                                             std::unordered_set<std::string>& followed) {
    const std::string own_text = vimo_uri.string();
    LOG4CPLUS_TRACE(logger, "Finding formula dependencies for data point uri: " << own_text);
    const std::vector<std::string> names = FindDependencies(formula);
    LOG4CPLUS_TRACE(logger, "Transforming variables from formula to vimo uris for data point uri: " << own_text);
    // All names are turned into URIs and checked before the first request, so an invalid name ends
    // the check without reading any configuration at this level.
    std::vector<Uri> dependencies;
    for (const auto& name : names) {
        Uri dependency = MakeVimoUriFromPath(name);
        // A name written as a full URI is taken as written, but must still be a valid data point
        // URI before it becomes part of a configuration path.
        MakeVimoUri(dependency);
        dependencies.push_back(dependency);
    }
    // A separate pass before the reads: a formula that names the data point directly is reported
    // without a single request, even if an earlier dependency in the list is undefined.
    for (const auto& dependency : dependencies) {
        if (dependency.path() == vimo_uri.path()) {
            LOG4CPLUS_ERROR(logger, "Data point: " << own_text << " contains cyclic dependencies in formula ");
            throw QEV_CREATE_EXCEPTION(QevVimoCyclicDependencyException, own_text);
        }
    }
    for (const auto& dependency : dependencies) {
        // Each dependency is followed once per check: side cycles end and shared ones cost once.
        if (!followed.insert(dependency.path()).second) continue;
        const Uri config_uri = ConfigurationUriOf(dependency);
        const std::string dependency_text = dependency.string();
        LOG4CPLUS_TRACE(logger, "Retrieving configuration data  " << config_uri.string()
                                                                  << " for data point uri: " << dependency_text);
        MetadataPtr metadata;
        try {
            auto node = QevConfigClient::GetConfigData<QevVimoDataPointInfo>(config_uri, configuration_version);
            // Caught by the handler just below, so a node of another class is reported like a
            // missing one, as QevVimoDpUndefinedException.
            if (!node) throw QevPathNotFound("Configuration node is not a data point node: " + config_uri.string());
            const std::string instance_name = node->get_metaDataInstanceName();
            LOG4CPLUS_TRACE(logger, "Retrieving metadata " << instance_name << " for data point uri: " << dependency_text);
            // Node and metadata are both read at configuration_version, which is also passed down,
            // so the whole walk uses the version the caller chose.
            metadata = QevConfigClient::RetrieveMetadata(QevVimoGlobal::GetTargetConfigStorage(), instance_name,
                                                         configuration_version);
        } catch (const QevPathNotFound&) {
            LOG4CPLUS_DEBUG(logger, "Data point uri:" << config_uri.string() << " does not have configuration.");
            throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, config_uri.string());
        } catch (const QevConfigException& e) {
            QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                                   std::string("Unexpected config exception occurred: ") + e.what());
        } catch (const TimeoutException&) {
            QEV_VIMO_LOG_AND_RAISE(logger, QevVimoTimeoutException,
                                   "Timeout while trying to connect to config server and retrieving data point info for " +
                                       dependency_text + kCheckSettings);
        }
        // The caller's test decides which kinds of metadata are followed; for the others the walk
        // ends here, though the dependency had to exist to get this far.
        if (!metadata || !is_followed_kind(*metadata)) continue;
        std::string dependency_formula;
        try {
            dependency_formula = metadata->getAdditionalData()->getValueInternal<std::string>("formula");
        } catch (const QevPathNotFound&) {
            LOG4CPLUS_DEBUG(logger, "Data point uri:" << dependency_text
                                                      << " does not have formula. Skipping checking cyclic dependency.");
            // A followed kind without a formula has no dependencies of its own, so the walk goes
            // on with the next one.
            continue;
        } catch (const QevConfigException& e) {
            QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException,
                                   std::string("Unexpected config exception occurred: ") + e.what());
        }
        if (dependency_formula.empty()) continue;
        // Passes the original vimo_uri, not the dependency: the question remains whether the data
        // point being checked can be reached. The recursion ends because each level below needs a
        // path newly added to followed.
        DetectCyclicDependenciesOf(dependency_formula, vimo_uri, logger, configuration_version, is_followed_kind,
                                   followed);
    }
}

}  // namespace zorv::vimo
