#pragma once
// The one road by which a data point comes into being, shared by the facade's creation by metadata
// instance name (type chosen at run time) and by the typed creation operations: formula check,
// configuration node, the provider's record, the first write of the metadata's default value and
// the "CREATED_DPS" announcement.
//
// The creation runs under the data point's life-cycle lease (qevVimoLifeCycle.h): no deletion or
// other creation of the URI comes between its steps. The configuration node is created
// exclusively, naming the creation as its owner, so of two creators the second finds it and raises
// QevVimoDpExistsException, touching nothing. A record found at the data point's key is then no
// value of the new data point (a write that an object kept by another process made into it, or what
// a deletion that ended half way left): the first write, a creation's (RecordWrite::kCreation),
// takes its place. A failure after the node was made rolls back, under the lease and each step
// fenced, what this creation made (RollBackCreation); the error raised is the failure's, followed
// by what the rollback did and what is left.
//
// Runs on the caller's thread; no lock of its own.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <exception>
#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
#include "config/QevConfigExceptions.h"
#include "meta/MdVimo.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoDataPoint.h"
#include "qevVimoExceptions.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoMetaDataUtil.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::detail {

// The two entry points keep their own log levels and texts.
enum class CreationStyle {
    kAtRuntime,  // facade: type from the metadata instance, metadata handed to the provider as it is
    kTyped       // typed operations: metadata marked checked, formula normalised, provider gets a copy
};

// Removes what a failed creation made, under its lease `hold` (null for a provider without
// leases), each step conditional on what the creation made: the record while it holds what the
// first write sent (`record_attempted`: that write was sent), the value that record names outside
// itself (at once), the node while it is still the one it made (`owner`), then the removal's
// "DELETED_DPS" announcement, since the creation's may have gone out. A lease that lapsed, a
// server that did not answer, or a record another process wrote since: nothing more is removed.
// Returns what it did and what is left, to follow the failure's text. Raises nothing.
QEV_VIMO_VISIBLE std::string RollBackCreation(const zorv::kesh::Uri& uri,
                                              const std::shared_ptr<QevVimoDataPointProvider>& provider,
                                              LifeCycleHold* hold, const std::string& owner, bool record_attempted,
                                              log4cplus::Logger& logger);

// Raises `failure` again, its text followed by `outcome` where its class allows (the library's
// storage and time-out errors); others as they were, `outcome` logged.
[[noreturn]] QEV_VIMO_VISIBLE void RaiseAfterRollBack(std::exception_ptr failure, const std::string& outcome,
                                                      log4cplus::Logger& logger);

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

    std::shared_ptr<QevVimoDataPointProvider> provider;
    std::unique_ptr<LifeCycleHold> hold;
    try {
        provider = QevVimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri);
        hold = provider->HoldLifeCycle(uri);
    } catch (...) {
        // Nothing was made yet: nothing to roll back.
        if (typed) LOG4CPLUS_ERROR(logger, "Failing to create data point " << uri.string());
        throw;
    }
    // The node names this creation as its owner: a rollback, or a deletion that read it, removes
    // it only while it is still this one.
    const std::string owner = hold ? hold->Identity() : QevVimoUtil::NewUUID();
    QevVimoUtil::DataPointInfoPtr node;
    auto make_node = [&] {
        node = QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger, owner);
        return true;
    };
    if (hold)
        hold->StoreStep(LifeCycleChange::kNodeMade, make_node);
    else
        make_node();
    ReachLifeCycleStep(uri, LifeCycleStep::kNodeCreated);

    bool record_may_exist = false;
    std::shared_ptr<QevVimoDataPoint<T>> data_point;
    try {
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
        data_point->WriteFirstValue(metadata->get_default_value(), QevVimoUtil::Now(), announcement);
    } catch (...) {
        if (typed) LOG4CPLUS_ERROR(logger, "Failing to create data point " << uri.string());
        const std::exception_ptr failure = std::current_exception();
        RaiseAfterRollBack(failure, RollBackCreation(uri, provider, hold.get(), owner, record_may_exist, logger),
                           logger);
    }
    return data_point;
}

}  // namespace zorv::vimo::detail
