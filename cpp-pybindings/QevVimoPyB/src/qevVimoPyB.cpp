// Module initialisation of QevVimoPyB, the vector classes and the classes of the entry points:
// the bases of the data point and value classes, the providers, the provider registry and the
// utility class.
//
// Importing the module starts no thread and opens no connection. The interpreter version check is
// pybind11's: the module loads only into the Python version it was compiled for.

#include "qevVimoPyB.h"

#include <pybind11/stl_bind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "config/QevDataPointMetadataBase.h"
#include "provider/qevVimoDataPointProvider.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "qevVimoDpValue.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::pybind {
namespace {

using Uri = zorv::kesh::Uri;
using ProviderPtr = std::shared_ptr<QevVimoDataPointProvider>;

void bindVectorClasses(py::module_& m) {
    py::bind_vector<std::vector<std::string>>(m, "VectorSTRING", py::module_local(true));
    py::bind_vector<std::vector<int16_t>>(m, "VectorINT16", py::module_local(true));
    py::bind_vector<std::vector<int32_t>>(m, "VectorINT32", py::module_local(true));
    py::bind_vector<std::vector<int64_t>>(m, "VectorINT64", py::module_local(true));
    py::bind_vector<BinaryData>(m, "VectorBINARY", py::module_local(true));
    py::bind_vector<std::vector<double>>(m, "VectorDOUBLE", py::module_local(true));
    py::bind_vector<std::vector<float>>(m, "VectorSINGLE", py::module_local(true));
}

void bindBaseClasses(py::module_& m) {
    py::class_<QevVimoTypedDataBase, std::shared_ptr<QevVimoTypedDataBase>>(
        m, "QevVimoTypedDataBase",
        "\nBase class of all data point classes; get_type tells the value type of the data point.\n\nBinds:\n"
        "    zorv::vimo::QevVimoTypedDataBase\n")
        .def("get_type", &QevVimoTypedDataBase::GetType, ReleaseInterpreterLock(),
             "\nType code of the data point's metadata.\n\nBinds:\n    virtual QevBasicDataType GetType() const\n\n"
             "Returns:\n    QevBasicDataType: the type code (a MATRIX2D code for a matrix data point)\n\nRaises:\n"
             "    QevVimoDpUndefinedException: the data point's configuration is gone\n")
        .def("set_quality", &QevVimoTypedDataBase::SetQuality, ReleaseInterpreterLock(),
             "\nWrite the current value again with another quality.\n\nBinds:\n"
             "    virtual void SetQuality(QevVimoDpQuality quality)\n\nArguments:\n"
             "    quality (arg0): QevVimoDpQuality, the new quality\n\nReturns:\n    None\n\nRaises:\n"
             "    QevVimoWriteDisabledException: writing is switched off\n")
        .def("get_uri", &QevVimoTypedDataBase::GetUri,
             "\nURI of the data point.\n\nBinds:\n    Uri GetUri() const\n\nReturns:\n    zorv.config.Uri: the URI\n");

    py::class_<QevVimoDpValueBase, std::shared_ptr<QevVimoDpValueBase>>(
        m, "QevVimoDpValueBase", "\nBase class of all data point values.\n\nBinds:\n    zorv::vimo::QevVimoDpValueBase\n")
        .def(py::init<int64_t, QevVimoDpQuality, QevBasicDataType, QevVimoDataLocation, const std::string&, int32_t>())
        .def("get_quality", &QevVimoDpValueBase::GetQuality)
        .def("get_timestamp", &QevVimoDpValueBase::GetTimestamp)
        .def("get_type", &QevVimoDpValueBase::GetType)
        .def("get_data_location", &QevVimoDpValueBase::GetDataLocation)
        .def("get_data_location_key", &QevVimoDpValueBase::GetDataLocationKey)
        .def("get_number_of_slices", &QevVimoDpValueBase::GetNumberOfSlices);
}

// Every provider operation may take a provider lock, run provider listeners or wait on the
// subscription thread: all give up the interpreter lock.
void bindProviderClasses(py::module_& m) {
    const ReleaseInterpreterLock release;
    py::class_<ReadPolicy>(m, "ReadPolicy", "\nNumber of read attempts of a provider read; None: the provider's own.\n")
        .def(py::init<>())
        .def_readwrite("read_attempt_num", &ReadPolicy::read_attempt_num);
    py::class_<QevVimoDataPointProviderListener, std::shared_ptr<QevVimoDataPointProviderListener>>(
        m, "QevVimoDataPointProviderListener", "\nCallbacks of a subscribing provider.\n");

    using P = QevVimoDataPointProvider;
    py::class_<P, ProviderPtr>(
        m, "QevVimoDataPointProvider",
        "\nOperations for reading and writing data points and their values in a data source.\n\nBinds:\n"
        "    zorv::vimo::QevVimoDataPointProvider\n")
        .def(
            "create_data_point",
            [](P& self, const Uri& uri, std::shared_ptr<zorv::config::QevDataPointMetadataBase> metadata,
               std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo> info) {
                return SharedWithPython(self.CreateDataPoint(uri, metadata, info));
            },
            release,
            "\nCreate a data point in the data source.\n\nBinds:\n    virtual std::shared_ptr<QevVimoTypedDataBase> "
            "CreateDataPoint(const Uri& uri, MetadataPtr& metadata, DataPointInfoPtr& data_point_info)\n\nArguments:\n"
            "    uri (arg0): zorv.config.Uri, the data point\n    metadata (arg1): QevDataPointMetadataBase, its metadata\n"
            "    data_point_info (arg2): QevVimoDataPointInfo, its configuration\n\nReturns:\n"
            "    the new data point, as the data point class of its value type\n\nRaises:\n"
            "    QevVimoDpExistsException: the data point exists\n    QevVimoStorageError: the data source failed\n")
        .def("read_value", &P::ReadValue, release,
             "\nRead the value of a data point.\n\nBinds:\n    virtual std::shared_ptr<QevVimoDpValueBase> "
             "ReadValue(const Uri& uri, ReadPolicy read_policy)\n\nArguments:\n    uri (arg0): zorv.config.Uri, the data point\n"
             "    read_policy (arg1): ReadPolicy, number of read attempts\n\nReturns:\n"
             "    the value, as the value class of its type\n\nRaises:\n    QevVimoStorageError: the data source failed\n")
        .def("read_value_raw", &P::ReadValueRaw, release,
             "\nRead raw bytes kept outside a record.\n\nBinds:\n    virtual std::string ReadValueRaw(const Uri& uri, "
             "const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy)\n\nArguments:\n"
             "    uri (arg0): zorv.config.Uri, the data point\n    key_name (arg1): str, key of the bytes\n"
             "    num_of_slices (arg2): int, number of slices\n    read_policy (arg3): ReadPolicy, number of read attempts\n\n"
             "Returns:\n    str: the bytes, decoded as UTF-8\n\nRaises:\n    QevVimoStorageError: the data source failed\n")
        .def("delete_data_point", &P::DeleteDataPoint, release,
             "\nDelete a data point's record.\n\nBinds:\n    virtual void DeleteDataPoint(const Uri& uri)\n\nArguments:\n"
             "    uri (arg0): zorv.config.Uri, the data point\n\nReturns:\n    None\n\nRaises:\n"
             "    QevVimoStorageError: the data source failed\n")
        .def(
            "get_data_point",
            [](P& self, const Uri& uri, ReadPolicy read_policy) {
                return SharedWithPython(self.GetDataPoint(uri, read_policy));
            },
            release,
            "\nGet an existing data point.\n\nBinds:\n    virtual std::shared_ptr<QevVimoTypedDataBase> GetDataPoint("
            "const Uri& uri, ReadPolicy read_policy)\n\nArguments:\n    uri (arg0): zorv.config.Uri, the data point\n"
            "    read_policy (arg1): ReadPolicy, number of read attempts\n\nReturns:\n"
            "    the data point, as the data point class of its value type\n\nRaises:\n"
            "    QevVimoDpUndefinedException: the data point does not exist\n")
        .def("subscribe", &P::Subscribe, release,
             "\nAdd a provider listener for a data point.\n\nBinds:\n    virtual void Subscribe(const Uri& uri, "
             "const std::shared_ptr<QevVimoDataPointProviderListener>& listener)\n\nReturns:\n    None\n")
        .def("unsubscribe", &P::Unsubscribe, release,
             "\nRemove a provider listener.\n\nBinds:\n    virtual void Unsubscribe(const Uri& uri, "
             "const std::shared_ptr<QevVimoDataPointProviderListener>& listener)\n\nReturns:\n    None\n")
        .def("start_subscription", &P::StartSubscription, release,
             "\nStart receiving channel messages.\n\nBinds:\n    virtual void StartSubscription()\n\nReturns:\n    None\n")
        .def("stop_subscription", &P::StopSubscription, release,
             "\nStop receiving channel messages.\n\nBinds:\n    virtual void StopSubscription()\n\nReturns:\n    None\n")
        .def("publish", &P::Publish, release,
             "\nPublish a message on a channel.\n\nBinds:\n    virtual void Publish(const std::string& channel, "
             "std::string_view message)\n\nArguments:\n    channel (arg0): str, the channel\n"
             "    message (arg1): str or bytes, the message\n\nReturns:\n    None\n");

    using Redis = impl::QevVimoRedisDataPointProvider;
    py::class_<Redis, P, std::shared_ptr<Redis>>(m, "QevVimoRedisDataPointProvider",
                                                 "Binding class for redis data point provider.")
        .def(py::init([](const std::shared_ptr<zorv::config::classes::QevVimoConfigClass>& configuration,
                         const std::string& host, uint16_t port) {
                 return SharedWithPython(std::make_shared<Redis>(configuration, host, port));
             }),
             release)
        .def("start_subscription", &Redis::StartSubscription, release)
        .def("stop_subscription", &Redis::StopSubscription, release);

    using Remote = impl::QevVimoRemoteFileProvider;
    py::class_<Remote, P, std::shared_ptr<Remote>>(m, "QevVimoRemoteFileProvider",
                                                   "Binding class for Remote file data point provider.")
        .def(py::init([](const std::string& remote_url, const std::string& remote_root_folder,
                         const std::string& access_key, const std::string& secret_key,
                         const std::string& bucket_name) {
            return SharedWithPython(
                std::make_shared<Remote>(remote_url, remote_root_folder, access_key, secret_key, bucket_name));
        }));
}

// The registry's operations hold its lock; clearing or replacing may release the last reference
// of a provider and so join its subscription thread: all give up the interpreter lock.
void bindProviderFactory(py::module_& m) {
    using F = QevVimoProviderFactory;
    const ReleaseInterpreterLock release;
    py::class_<F, std::unique_ptr<F, py::nodelete>>(
        m, "QevVimoProviderFactory",
        "\nRegistering and obtaining the providers from which the data points are read and written.\n\nBinds:\n"
        "    zorv::vimo::QevVimoProviderFactory\n")
        .def_property_readonly_static("remotefs_alias", [](const py::object&) { return F::REMOTE_FS_ALIAS; })
        .def_static("register_regular_data_point_provider", &F::RegisterRegularDataPointProvider, release,
                    "\nRegister a regular data point provider under an order number.\n\nBinds:\n"
                    "    static void RegisterRegularDataPointProvider(size_t order, ProviderPtr provider)\n\nArguments:\n"
                    "    order (arg0): int, order number\n    provider (arg1): QevVimoDataPointProvider, the provider\n\n"
                    "Returns:\n    None\n")
        .def_static("register_external_data_point_provider", &F::RegisterExternalDataPointProvider, release,
                    "\nRegister an external data point provider under a server alias.\n\nBinds:\n"
                    "    static void RegisterExternalDataPointProvider(const std::string& alias, ProviderPtr provider)\n\n"
                    "Arguments:\n    alias (arg0): str, server alias\n    provider (arg1): QevVimoDataPointProvider, "
                    "the provider\n\nReturns:\n    None\n")
        .def_static("register_pub_sub_data_point_provider", &F::RegisterPubSubDataPointProvider, release,
                    "\nRegister the publish/subscribe provider (replaces the previous one).\n\nBinds:\n"
                    "    static void RegisterPubSubDataPointProvider(ProviderPtr provider)\n\nArguments:\n"
                    "    provider (arg0): QevVimoDataPointProvider, the provider\n\nReturns:\n    None\n")
        .def_static(
            "get_regular_data_point_provider",
            [](const Uri& uri) { return SharedWithPython(F::GetRegularDataPointProvider(uri)); }, release,
            "\nThe regular provider of a data point.\n\nBinds:\n    static ProviderPtr GetRegularDataPointProvider("
            "const Uri& uri)\n\nArguments:\n    uri (arg0): zorv.config.Uri, the data point\n\nReturns:\n"
            "    QevVimoDataPointProvider: the provider\n\nRaises:\n    QevVimoException: no regular provider is registered\n")
        .def_static(
            "get_external_data_point_provider",
            [](const std::string& alias) { return SharedWithPython(F::GetExternalDataPointProvider(alias)); }, release,
            "\nThe external provider of a server alias.\n\nBinds:\n    static ProviderPtr GetExternalDataPointProvider("
            "const std::string& alias)\n\nArguments:\n    alias (arg0): str, server alias\n\nReturns:\n"
            "    QevVimoDataPointProvider: the provider\n\nRaises:\n    QevVimoException: none has that alias\n")
        .def_static(
            "get_pub_sub_data_point_provider", [] { return SharedWithPython(F::GetPubSubDataPointProvider()); },
            release,
            "\nThe publish/subscribe provider.\n\nBinds:\n    static ProviderPtr GetPubSubDataPointProvider()\n\n"
            "Returns:\n    QevVimoDataPointProvider: the provider, or None when none is registered\n")
        .def_static("clear_all_data_point_providers", &F::ClearAllDataPointProviders, release,
                    "\nDrop every registered provider.\n\nBinds:\n    static void ClearAllDataPointProviders()\n\n"
                    "Returns:\n    None\n");
}

void bindUtil(py::module_& m) {
    py::class_<QevVimoUtil>(m, "QevVimoUtil",
                            "\nUtility methods of the library; only those relevant in Python are bound.\n\nBinds:\n"
                            "    zorv::vimo::QevVimoUtil\n")
        .def_static("new_uuid", &QevVimoUtil::NewUUID,
                    "\nA new random identifier.\n\nBinds:\n    static std::string NewUUID()\n\nReturns:\n"
                    "    str: 36-character text form\n")
        .def_static("make_vimo_uri", &QevVimoUtil::MakeVimoUri,
                    "\nCheck a data point URI and give its normal form.\n\nBinds:\n    static Uri MakeVimoUri(const Uri& uri)\n\n"
                    "Arguments:\n    uri (arg0): zorv.config.Uri, the data point URI\n\nReturns:\n"
                    "    zorv.config.Uri: the URI, lower-cased\n\nRaises:\n"
                    "    QevVimoInvalidUriException: the URI breaks a rule\n")
        .def_static("get_server_alias", &QevVimoUtil::GetServerAlias,
                    "\nThe server alias of a data point configuration.\n\nBinds:\n"
                    "    static std::string GetServerAlias(QevVimoDataPointInfo& data_point_info)\n\nArguments:\n"
                    "    data_point_info (arg0): QevVimoDataPointInfo, the configuration\n\nReturns:\n"
                    "    str: the alias, empty when it has none\n")
        .def_static("save_or_update_metadata", &QevVimoUtil::SaveOrUpdateMetadata, ReleaseInterpreterLock(),
                    "\nStore a metadata instance, updating one of the same name.\n\nBinds:\n"
                    "    static void SaveOrUpdateMetadata(QevDataPointMetadataBase& definition)\n\nArguments:\n"
                    "    definition (arg0): QevDataPointMetadataBase, the metadata\n\nReturns:\n    None\n\nRaises:\n"
                    "    QevVimoException: the configuration service failed\n");
}

}  // namespace
}  // namespace zorv::vimo::pybind

PYBIND11_MODULE(QevVimoPyB, m) {
    using namespace zorv::vimo::pybind;
    py::module_::import("QevConfigClientPyB");
    bindVectorClasses(m);
    bindExceptions(m);
    bindEnumerations(m);
    bindMetadataClasses(m);
    bindSubscriptions(m);
    bindConfigClasses(m);
    bindVimoGlobal(m);
    bindTestSupport(m);
    m.def("default_timestamp", []() -> int64_t { return 0; });
    bindBaseClasses(m);
    bindDataPointAndValueClasses(m);
    bindProviderClasses(m);
    bindProviderFactory(m);
    bindUtil(m);
}
