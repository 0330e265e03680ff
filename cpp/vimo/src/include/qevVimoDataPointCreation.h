#pragma once
// The one road by which a data point comes into being, shared by the facade's creation by metadata
// instance name (type chosen at run time) and by the typed creation operations: formula check,
// configuration node, the provider's record, the first write of the metadata's default value and
// the "CREATED_DPS" announcement.
//
// Ownership of a URI: the configuration node is created exclusively, so of two concurrent
// creators exactly one gets past that step; the other raises QevVimoDpExistsException and touches
// nothing. A record found at the data point's key is then no value of the new data point (a write
// that an object kept by another process made into it, of its type, or what a writer that ended
// half way left): the first write, a creation's (RecordWrite::kCreation), takes its place. A
// failure after the node was made rolls back only what this creation made: the node,
// and the record with the value it names once the first write was attempted (then announced as
// deleted). A first write refused because another process deleted the data point meanwhile (and
// perhaps made it again) rolls back nothing: neither the node nor a record there is this
// creation's, and the refused write left nothing behind.
//
// Runs on the caller's thread; no lock of its own.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
#include "config/QevConfigExceptions.h"
#include "meta/MdVimo.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoDataPoint.h"
#include "qevVimoExceptions.h"
#include "qevVimoMetaDataUtil.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::detail {

// The two entry points keep their own log levels and texts.
enum class CreationStyle {
    kAtRuntime,  // facade: type from the metadata instance, metadata handed to the provider as it is
    kTyped       // typed operations: metadata marked checked, formula normalised, provider gets a copy
};

// Removes what a failed creation made: when the first write was attempted, the value the record
// names outside itself (at once), then the record with the node; else the node alone. Once the first write was attempted its "CREATED_DPS" may have gone
// out, so a removal is then announced on "DELETED_DPS". Failures are logged at WARN and swallowed.
QEV_VIMO_VISIBLE void RollBackCreation(const zorv::kesh::Uri& uri,
                                       const std::shared_ptr<QevVimoDataPointProvider>& provider,
                                       bool record_may_exist, log4cplus::Logger& logger);

// Raises QevVimoCyclicDependencyException when the formula leads back to the data point; a missing
// formula (or a dependency walk that meets a missing path) only logs.
template <class T>
void CheckFormulaOfNewDataPoint(const zorv::kesh::Uri& uri, zorv::config::classes::meta::MdVimo<T>& metadata,
                                log4cplus::Logger& logger, CreationStyle style) {
    const std::string skipping = "Data point uri:" + uri.string() +
                                 " does not have formula. Skipping checking cyclic dependency.";
    auto log_skipping = [&] {
        if (style == CreationStyle::kTyped)
            LOG4CPLUS_TRACE(logger, skipping);
        else
            LOG4CPLUS_DEBUG(logger, skipping);
    };
    try {
        const std::string formula = metadata.get_formula();
        if (formula.empty()) return;
        if (style == CreationStyle::kTyped) QevVimoUtil::NormalizeFormula<T>(metadata);
        QevVimoUtil::DetectCyclicDependencies<T>(formula, uri, logger, QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const zorv::config::QevPathNotFound&) {
        log_skipping();
    }
}

// `uri` is already normal; `metadata` is of value type T.
template <class T>
std::shared_ptr<QevVimoDataPoint<T>> CreateDataPointWithMetadata(
    const zorv::kesh::Uri& uri, const std::shared_ptr<zorv::config::classes::meta::MdVimo<T>>& metadata,
    log4cplus::Logger& logger, CreationStyle style) {
    const bool typed = style == CreationStyle::kTyped;
    // The data point object reads its metadata from the store; the creation's copy can stand in
    // for that read only while it matches what is stored.
    const bool same_as_stored = !typed || metadata->isChecked();
    if (typed) metadata->setChecked(true);
    CheckFormulaOfNewDataPoint<T>(uri, *metadata, logger, style);

    auto node = QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger);

    std::shared_ptr<QevVimoDataPointProvider> provider;
    bool record_may_exist = false;
    std::shared_ptr<QevVimoDataPoint<T>> data_point;
    bool still_ours = true;
    try {
        provider = QevVimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri);
        std::shared_ptr<zorv::config::QevDataPointMetadataBase> handed =
            typed ? MdVimoUtil::CreateMetaData<T>(*metadata) : metadata;
        auto created = provider->CreateDataPoint(uri, handed, node);
        if (!created) {
            const std::string text = "Data point provider created no data point for uri: " + uri.string();
            LOG4CPLUS_ERROR(logger, text);
            throw QEV_CREATE_EXCEPTION(QevVimoException, text);
        }
        data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(created);
        if (!data_point) {
            const std::string actual = zorv::common::basicDataTypeToString(created->GetType());
            const std::string text =
                typed ? "CreateDataPoint: Invalid data point type for uri:" + uri.string() + ". Actual type: " + actual
                      : "CreateDataPointAtRuntime: Invalid data point type for uri: " + uri.string() +
                            "actual type: " + actual;
            LOG4CPLUS_ERROR(logger, text);
            throw QEV_CREATE_EXCEPTION(QevVimoException, text);
        }
        data_point->UseConfiguration(node, same_as_stored ? metadata : nullptr);
        // From here on the store may hold a record that this creation made.
        record_may_exist = true;
        // The announcement follows the first value's, in the same step where the store allows; a
        // creation whose announcement fails is rolled back like any other failed creation.
        const std::string announcement = QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), uri.string());
        try {
            data_point->WriteFirstValue(metadata->get_default_value(), QevVimoUtil::Now(), announcement);
        } catch (const QevVimoDpUndefinedException&) {
            still_ours = false;
            throw;
        } catch (const QevVimoInvalidTypeException&) {
            still_ours = false;
            throw;
        }
    } catch (...) {
        if (typed) LOG4CPLUS_ERROR(logger, "Failing to create data point " << uri.string());
        if (still_ours)
            RollBackCreation(uri, provider, record_may_exist, logger);
        else
            LOG4CPLUS_WARN(logger, "Data point " << uri.string()
                                                 << " was deleted by another process while it was created; nothing "
                                                    "is rolled back.");
        throw;
    }
    return data_point;
}

}  // namespace zorv::vimo::detail
