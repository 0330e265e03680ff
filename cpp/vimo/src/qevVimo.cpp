// The facade's lookups and its creation by metadata instance name.
#include "qevVimo.h"

#include <log4cplus/loggingmacros.h>

#include <sstream>

#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "kesh/TimeoutException.h"
#include "log/QevLogManager.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

using zorv::config::QevPathNotFound;

// A null configuration is refused here, so the mistake surfaces at construction instead of at some
// later use.
QevVimo::QevVimo(const ConfigurationPtr& configuration)
    : m_logger(zorv::log::QevLogManager::GetLogger("QevVimo")), m_configuration(configuration) {
    if (!m_configuration) {
        const std::string text = "Configuration for vimo is invalid: Not set.";
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
}

// The uri is converted first, and the converted form serves both to choose the provider and to
// look up the point. Passing the original to either step could make the two disagree.
std::shared_ptr<QevVimoTypedDataBase> QevVimo::GetBasicDataPoint(const Uri& uri) const {
    LOG4CPLUS_TRACE(m_logger, "Get basic data point uri: " << uri.string());
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    return RegularProvider(vimo_uri)->GetDataPoint(vimo_uri, ReadPolicy{});
}

std::string QevVimo::GetDataPointServer(const Uri& uri) const {
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    return RegularProvider(vimo_uri)->ServerOf(vimo_uri);
}

bool QevVimo::DataPointExists(const Uri& uri) {
    LOG4CPLUS_TRACE(m_logger, "Check existence of a data point uri: " << uri.string());
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    return RegularProvider(vimo_uri)->DataPointExists(vimo_uri, ReadPolicy{1});
}

// Asks the factory on each call and keeps nothing. A null provider becomes an exception, which is
// why callers here dereference the result without a check.
std::shared_ptr<QevVimoDirectoryProvider> QevVimo::GetDirectoryProvider() const {
    auto provider = QevVimoProviderFactory::GetFactory().GetDirectoryProviderInternal();
    if (!provider) QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, "There is no directory provider registered");
    return provider;
}

std::map<std::string, bool> QevVimo::GetChildren(const Uri& uri) const {
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    return GetDirectoryProvider()->GetChildren(vimo_uri);
}

// Translates the config client's exceptions so that callers can tell a timeout from metadata that
// could not be obtained. The specific handlers have to precede std::exception, which would
// otherwise take their cases. The uri serves only the error texts.
QevVimo::MetadataPtr QevVimo::GetMetaDataByInstanceName(const std::string& meta_data_instance_name,
                                                         const Uri& uri) const {
    try {
        return zorv::config::QevConfigClient::RetrieveMetadata(QevVimoGlobal::GetTargetConfigStorage(),
                                                               meta_data_instance_name,
                                                               QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const QevPathNotFound& e) {
        // The lower-level cause is kept only in this log entry; the exception below is built from
        // the instance name and uri alone.
        LOG4CPLUS_DEBUG(m_logger, "Retrieving meta data for instance name: " << meta_data_instance_name
                                                                              << " failed. What:" << e.what());
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException,
                                   QevVimoUtil::UndefinedMetadataText(meta_data_instance_name, uri));
    } catch (const zorv::kesh::TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and retrieving meta data for " +
                                   meta_data_instance_name + " .Check the config service settings");
    } catch (const std::exception& e) {
        // Any other failure also counts as undefined metadata, but here the cause is part of the
        // exception text.
        const std::string text = "Unknown error while retrieving meta data for instance name: " +
                                 meta_data_instance_name + " for data point uri: " + uri.string() +
                                 ". What:" + e.what();
        LOG4CPLUS_DEBUG(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, text);
    }
}

// Resolves the uris through the directory provider and reads each point found. The result follows
// the directory's answer, not the input: it can be shorter or longer than `uris`, so positions
// must not be matched up.
std::vector<std::shared_ptr<QevVimoTypedDataBase>> QevVimo::GetDataPoints(const std::vector<Uri>& uris) const {
    if (uris.empty()) {
        LOG4CPLUS_DEBUG(m_logger, "Get data points failed. No uris set");
        throw QEV_CREATE_EXCEPTION(QevVimoException, "No uris set");
    }
    std::vector<Uri> patterns;
    patterns.reserve(uris.size());
    try {
        // All uris are converted before any lookup, so a single bad one fails the whole call.
        for (const auto& uri : uris) patterns.push_back(QevVimoUtil::MakeVimoUri(uri));
    } catch (const QevVimoInvalidUriException& e) {
        LOG4CPLUS_DEBUG(m_logger, "Transforming uris to vimo uris failed. Invalid uris: " << e.what());
        // A bare throw keeps the exception's actual type, so callers can still catch an invalid
        // uri separately.
        throw;
    } catch (const QevVimoException& e) {
        LOG4CPLUS_DEBUG(m_logger, "Transforming uris to vimo uris failed. What: " << e.what());
        // Copies just the QevVimoException part, so a more derived type reaches the caller as a
        // plain QevVimoException.
        throw QevVimoException(e);
    }
    // The level is tested first so that the text is not built when nobody will see it.
    if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
        std::ostringstream text;
        text << "GetDataPoints search: \n";
        for (const auto& pattern : patterns) text << "data point: " << pattern.string() << "\n";
        LOG4CPLUS_TRACE(m_logger, text.str());
    }

    std::vector<std::shared_ptr<QevVimoTypedDataBase>> result;
    for (const auto& uri : GetDirectoryProvider()->GetDatapointsUris(patterns)) {
        // The try block sits inside the loop so that one unreadable point is left out and the rest
        // are still returned. Other exception types, and failures of the directory lookup itself,
        // end the call.
        try {
            result.push_back(RegularProvider(uri)->GetDataPoint(uri, ReadPolicy{}));
        } catch (const QevVimoException& e) {
            LOG4CPLUS_DEBUG(m_logger, "Get data point uri: " << uri.string() << " failed. What: " << e.what());
        }
    }
    if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
        std::ostringstream text;
        text << "GetDataPoints results: \n ";
        for (const auto& data_point : result) text << "data point: " << data_point->GetUri().string() << "\n";
        LOG4CPLUS_TRACE(m_logger, text.str());
    }
    return result;
}

// The local checks run before the metadata is fetched, so a disabled write, a bad uri or a bad
// instance name costs no request to the config service.
std::shared_ptr<QevVimoTypedDataBase> QevVimo::CreateDataPoint(const Uri& uri,
                                                               const std::string& meta_data_instance_name) {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "");
    const Uri vimo_uri = QevVimoUtil::MakeNewVimoUri(uri);
    QevVimoUtil::CheckMetadataInstanceName(meta_data_instance_name);
    LOG4CPLUS_TRACE(m_logger, "Creating data point uri:" << vimo_uri.string());
    LOG4CPLUS_TRACE(m_logger, "RetrieveMetadata for data point uri:" << vimo_uri.string()
                                                                     << " for instance name: " << meta_data_instance_name);
    MetadataPtr metadata = GetMetaDataByInstanceName(meta_data_instance_name, vimo_uri);
    const QevBasicDataType code = metadata->getType();
    // The type code comes from retrieved metadata and may be one this library does not handle; it
    // has to be ruled out before VisitValueType picks a type from it.
    if (!IsKnownType(code)) {
        LOG4CPLUS_ERROR(m_logger, "Data point uri:" << vimo_uri.string()
                                                    << " can NOT be created since a type in meta data for instance name: "
                                                    << meta_data_instance_name << " is not supported");
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Data point can not be created. Meta instance name not supported.");
    }
    // Turns the runtime code into a compile-time type: a tag whose type is int32_t leads to
    // CreateDataPointAtRuntime<int32_t>. The lambda must therefore compile for every type
    // VisitValueType can pass.
    return VisitValueType(code, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return CreateDataPointAtRuntime<T>(vimo_uri, metadata, m_logger);
    });
}

}  // namespace zorv::vimo
