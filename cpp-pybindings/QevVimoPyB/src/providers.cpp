// The provider classes, the provider registry and the directory classes.
//
// Every provider, registry and directory operation may take a library lock, run listeners or
// visitor callbacks, or drop the last reference of a provider (joining its subscription thread):
// all give up the interpreter lock for the library call.

#include "qevVimoPyB.h"

#include <pybind11/functional.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "config/QevDataPointMetadataBase.h"
#include "provider/qevVimoDataPointProvider.h"
#include "provider/qevVimoDirectoryProvider.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "provider/qevVimoInMemoryDataPointProvider.h"
#include "provider/qevVimoLocalFileProvider.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"

namespace zorv::vimo::pybind {
namespace {
using Uri = zorv::kesh::Uri;
using ProviderPtr = std::shared_ptr<QevVimoDataPointProvider>;
}  // namespace

// pybind11 raises an error at import when a class names a base that is not bound yet, so
// QevVimoDataPointProvider must stay ahead of the four providers derived from it. ReadPolicy and
// the listener precede it for a milder reason: signatures go into the docstrings as each method is
// defined, and a type not bound by then appears there under its C++ name.
void bindProviderClasses(py::module_ m) {
    // Only a tag: the lock is not given up while the classes are being bound. pybind11 builds a
    // WithoutInterpreterLock around each call of a binding that carries the tag, after loading the
    // arguments from Python and before converting the result to Python. The body of such a binding
    // therefore runs without the lock and must not touch Python objects; a binding that needs them
    // must leave the tag out.
    const ReleaseInterpreterLock release;
    // The bindings of this class only read or write a field and make no library call, so they keep
    // the interpreter lock. The read methods below give read_policy no default: a caller content
    // with the provider's own number of attempts still passes a ReadPolicy().
    py::class_<ReadPolicy>(m, "ReadPolicy", "\nNumber of read attempts of a provider read; None: the provider's own.\n")
        .def(py::init<>(), "A read policy of the provider's own number of attempts.")
        .def_property(
            "read_attempt_num", [](const ReadPolicy& self) { return self.read_attempt_num; },
            [](ReadPolicy& self, std::optional<Scalar<uint32_t>> attempts) {
                // Clearing first makes None work: with no number to assign, the field stays empty.
                // A value that cannot be converted to the argument type is refused before this
                // setter runs, so the policy then keeps its former number.
                self.read_attempt_num.reset();
                // Tests whether a number was given, not whether it is nonzero: 3 is stored as 3,
                // and 0 is stored as 0 rather than taken for None.
                if (attempts) self.read_attempt_num = *attempts;
            });
    // No constructor is bound here, so Python cannot create an instance from this class itself; it
    // serves as the argument type of subscribe and unsubscribe. The shared_ptr holder lets those
    // calls share ownership of the listener with the Python object.
    py::class_<QevVimoDataPointProviderListener, std::shared_ptr<QevVimoDataPointProviderListener>>(
        m, "QevVimoDataPointProviderListener", "\nCallbacks of a subscribing provider.\n");

    using P = QevVimoDataPointProvider;
    // An interface for Python: no constructor is bound, and the derived classes inherit these
    // methods. The shared_ptr holder lets a provider be owned by Python and by the registry at
    // once. Arguments marked none(false) raise a TypeError for None, which pybind11 would
    // otherwise turn into a null pointer for the library. In publish, the message is a view into
    // the buffer of the Python str or bytes, kept alive by the call's arguments; code that needs
    // the message after the call must copy it.
    py::class_<P, ProviderPtr>(
        m, "QevVimoDataPointProvider",
        "\nOperations for reading and writing data points and their values in a data source.\n\nBinds:\n"
        "    zorv::vimo::QevVimoDataPointProvider\n")
        .def(
            "create_data_point",
            [](P& self, const Uri& uri, std::shared_ptr<zorv::config::QevDataPointMetadataBase> metadata,
               std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo> info) {
                // metadata and info are the lambda's own copies of the pointers: named variables,
                // which can bind to the non-const references that CreateDataPoint takes according
                // to the docstring. Should the library set them to other objects, that ends with
                // the call and the caller's Python objects stay as they are. SharedWithPython
                // still runs without the interpreter lock; only its result is converted with the
                // lock held.
                return SharedWithPython(self.CreateDataPoint(uri, metadata, info));
            },
            release, py::arg("uri"), py::arg("metadata").none(false), py::arg("data_point_info").none(false),
            "\nCreate a data point in the data source.\n\nBinds:\n    virtual std::shared_ptr<QevVimoTypedDataBase> "
            "CreateDataPoint(const Uri& uri, MetadataPtr& metadata, DataPointInfoPtr& data_point_info)\n\nArguments:\n"
            "    uri: QevConfigClientPyB.Uri, the data point\n"
            "    metadata: QevDataPointMetadataBase, its metadata\n"
            "    data_point_info: QevVimoDataPointInfo, its configuration\n\nReturns:\n"
            "    the new data point, as the data point class of its value type\n\nRaises:\n"
            "    QevVimoDpExistsException: the data point exists\n    QevVimoStorageError: the data source failed\n")
        .def("read_value", &P::ReadValue, release, py::arg("uri"), py::arg("read_policy"),
             "\nRead the value of a data point.\n\nBinds:\n    virtual std::shared_ptr<QevVimoDpValueBase> "
             "ReadValue(const Uri& uri, ReadPolicy read_policy)\n\nArguments:\n"
             "    uri: QevConfigClientPyB.Uri, the data point\n"
             "    read_policy: ReadPolicy, number of read attempts\n\nReturns:\n"
             "    the value, as the value class of its type\n\nRaises:\n    QevVimoStorageError: the data source failed\n")
        .def(
            "read_value_raw",
            [](P& self, const Uri& uri, const std::string& key_name, Scalar<int32_t> num_of_slices,
               ReadPolicy read_policy) { return self.ReadValueRaw(uri, key_name, num_of_slices, read_policy); },
            release, py::arg("uri"), py::arg("key_name"), py::arg("num_of_slices"), py::arg("read_policy"),
            "\nRead raw bytes kept outside a record.\n\nBinds:\n    virtual std::string ReadValueRaw(const Uri& uri, "
            "const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy)\n\nArguments:\n"
            "    uri: QevConfigClientPyB.Uri, the data point\n    key_name: str, key of the bytes\n"
            "    num_of_slices: int, number of slices\n    read_policy: ReadPolicy, number of read attempts\n\n"
            "Returns:\n    str: the bytes, decoded as UTF-8\n\nRaises:\n    QevVimoStorageError: the data source failed\n")
        .def("delete_data_point", &P::DeleteDataPoint, release, py::arg("uri"),
             "\nDelete a data point's record.\n\nBinds:\n    virtual void DeleteDataPoint(const Uri& uri)\n\nArguments:\n"
             "    uri: QevConfigClientPyB.Uri, the data point\n\nReturns:\n    None\n\nRaises:\n"
             "    QevVimoStorageError: the data source failed\n")
        .def(
            "get_data_point",
            [](P& self, const Uri& uri, ReadPolicy read_policy) {
                // When the data point does not exist, the exception first unwinds through the call
                // guard, which takes the interpreter lock back; pybind11 then turns it into the
                // Python exception with the lock held. On success the object's dynamic type
                // decides which bound class Python sees, although GetDataPoint returns a pointer
                // to the common base.
                return SharedWithPython(self.GetDataPoint(uri, read_policy));
            },
            release, py::arg("uri"), py::arg("read_policy"),
            "\nGet an existing data point.\n\nBinds:\n    virtual std::shared_ptr<QevVimoTypedDataBase> GetDataPoint("
            "const Uri& uri, ReadPolicy read_policy)\n\nArguments:\n"
            "    uri: QevConfigClientPyB.Uri, the data point\n"
            "    read_policy: ReadPolicy, number of read attempts\n\nReturns:\n"
            "    the data point, as the data point class of its value type\n\nRaises:\n"
            "    QevVimoDpUndefinedException: the data point does not exist\n")
        .def("subscribe", &P::Subscribe, release, py::arg("uri"), py::arg("listener").none(false),
             "\nAdd a provider listener for a data point.\n\nBinds:\n    virtual void Subscribe(const Uri& uri, "
             "const std::shared_ptr<QevVimoDataPointProviderListener>& listener)\n\nReturns:\n    None\n")
        .def("unsubscribe", &P::Unsubscribe, release, py::arg("uri"), py::arg("listener").none(false),
             "\nRemove a provider listener.\n\nBinds:\n    virtual void Unsubscribe(const Uri& uri, "
             "const std::shared_ptr<QevVimoDataPointProviderListener>& listener)\n\nReturns:\n    None\n")
        .def("start_subscription", &P::StartSubscription, release,
             "\nStart receiving channel messages.\n\nBinds:\n    virtual void StartSubscription()\n\nReturns:\n    None\n")
        .def("stop_subscription", &P::StopSubscription, release,
             "\nStop receiving channel messages.\n\nBinds:\n    virtual void StopSubscription()\n\nReturns:\n    None\n")
        .def("publish", &P::Publish, release, py::arg("channel"), py::arg("message"),
             "\nPublish a message on a channel.\n\nBinds:\n    virtual void Publish(const std::string& channel, "
             "std::string_view message)\n\nArguments:\n    channel: str, the channel\n"
             "    message: str or bytes, the message\n\nReturns:\n    None\n");

    using InMemory = test::QevVimoInMemoryDataPointProvider;
    // Naming P as the base gives Python the inherited methods and lets the object be passed
    // wherever a provider is expected, such as to the registry; the holder is a shared_ptr like
    // the base's for that. The constructor does not carry the release tag and so runs with the
    // interpreter lock held, while the inherited methods give it up.
    py::class_<InMemory, P, std::shared_ptr<InMemory>>(m, "QevVimoInMemoryDataPointProvider",
                                                       "Binding class for in memory data point provider.")
        .def(py::init<const std::shared_ptr<zorv::config::classes::QevVimoConfigClass>&>(),
             py::arg("configuration").none(false),
             "A provider keeping data points in this process's memory (for tests and programs without Redis).");

    using Redis = impl::QevVimoRedisDataPointProvider;
    // The two subscription methods are defined again on this class and hide the inherited ones in
    // Python, so they need the release tag of their own: the tag on the base's bindings does not
    // carry over. The port ends up in 16 unsigned bits, which hold 0 to 65535.
    py::class_<Redis, P, std::shared_ptr<Redis>>(m, "QevVimoRedisDataPointProvider",
                                                 "Binding class for redis data point provider.")
        .def(py::init([](const std::shared_ptr<zorv::config::classes::QevVimoConfigClass>& configuration,
                         const std::string& host, Scalar<uint16_t> port) {
                 // A factory instead of py::init<...>, so that the new provider passes through
                 // SharedWithPython before the Python object takes it over. With the release tag
                 // on this binding, the provider's constructor runs without the interpreter lock.
                 return SharedWithPython(std::make_shared<Redis>(configuration, host, port));
             }),
             release, py::arg("configuration").none(false), py::arg("host"), py::arg("port"),
             "A provider over the Redis server at host and port; it connects on first use.")
        .def("start_subscription", &Redis::StartSubscription, release, "Start receiving channel messages.")
        .def("stop_subscription", &Redis::StopSubscription, release, "Stop receiving channel messages.");

    using Remote = impl::QevVimoRemoteFileProvider;
    // All five parameters are strings, so neither the compiler nor pybind11 notices two that are
    // swapped. The py::arg names must stay in the order of the lambda's parameters, and that order
    // must match the constructor call; the names are also the keywords Python callers use, so
    // renaming one breaks them.
    py::class_<Remote, P, std::shared_ptr<Remote>>(m, "QevVimoRemoteFileProvider",
                                                   "Binding class for Remote file data point provider.")
        .def(py::init([](const std::string& remote_url, const std::string& remote_root_folder,
                         const std::string& access_key, const std::string& secret_key,
                         const std::string& bucket_name) {
            // This binding has no release tag, so SharedWithPython runs here with the interpreter
            // lock held, whereas in the Redis constructor it runs without it. It has to work both
            // ways.
            return SharedWithPython(
                std::make_shared<Remote>(remote_url, remote_root_folder, access_key, secret_key, bucket_name));
        }),
             py::arg("remote_url"), py::arg("remote_root_folder"), py::arg("access_key"), py::arg("secret_key"),
             py::arg("bucket_name"),
             "A provider over the object store: region (remote_url), endpoint URL (remote_root_folder), credentials "
             "and bucket; it connects on first use.");

    using LocalFile = test::QevVimoLocalFileProvider;
    // Takes no arguments from Python; reading, writing and subscribing come from the methods
    // inherited from the base binding.
    py::class_<LocalFile, P, std::shared_ptr<LocalFile>>(m, "QevVimoLocalFileProvider",
                                                         "Binding class for Local file data point provider.")
        .def(py::init<>(), "A provider keeping values in local files (for tests).");
}

// The lookups differ when nothing is registered: the regular and the external one raise
// QevVimoException, while the publish/subscribe and the directory one return None. For those two,
// SharedWithPython must therefore accept a null pointer and pass it on. The registering functions
// refuse None, so a provider cannot be removed by registering None in its place.
void bindProviderFactory(py::module_ m) {
    using F = QevVimoProviderFactory;
    // remotefs_alias goes without this tag: pybind11 hands a static property's getter the Python
    // class as its argument, and the getter only reads a constant.
    const ReleaseInterpreterLock release;
    // Used from Python as a namespace of static functions: no constructor is bound, and the
    // nodelete holder means that Python would never destroy an instance. The registrations belong
    // to the library, not to a Python object, so all Python code in the process sees the same
    // ones.
    py::class_<F, std::unique_ptr<F, py::nodelete>>(
        m, "QevVimoProviderFactory",
        "\nRegistering and obtaining the providers from which the data points are read and written.\n\nBinds:\n"
        "    zorv::vimo::QevVimoProviderFactory\n")
        .def_property_readonly_static("remotefs_alias", [](const py::object&) { return F::REMOTE_FS_ALIAS; })
        .def_static(
            "register_regular_data_point_provider",
            [](Scalar<size_t> order, ProviderPtr provider) { F::RegisterRegularDataPointProvider(order, provider); },
            release, py::arg("order"), py::arg("provider").none(false),
            "\nRegister a regular data point provider under an order number.\n\nBinds:\n"
            "    static void RegisterRegularDataPointProvider(size_t order, ProviderPtr provider)\n\nArguments:\n"
            "    order: int, order number\n    provider: QevVimoDataPointProvider, the provider\n\n"
            "Returns:\n    None\n")
        .def_static("register_external_data_point_provider", &F::RegisterExternalDataPointProvider, release,
                    py::arg("alias"), py::arg("provider").none(false),
                    "\nRegister an external data point provider under a server alias.\n\nBinds:\n"
                    "    static void RegisterExternalDataPointProvider(const std::string& alias, ProviderPtr provider)\n\n"
                    "Arguments:\n    alias: str, server alias\n    provider: QevVimoDataPointProvider, "
                    "the provider\n\nReturns:\n    None\n")
        .def_static("register_pub_sub_data_point_provider", &F::RegisterPubSubDataPointProvider, release,
                    py::arg("provider").none(false),
                    "\nRegister the publish/subscribe provider (replaces the previous one).\n\nBinds:\n"
                    "    static void RegisterPubSubDataPointProvider(ProviderPtr provider)\n\nArguments:\n"
                    "    provider: QevVimoDataPointProvider, the provider\n\nReturns:\n    None\n")
        .def_static("register_directory_provider", &F::RegisterDirectoryProvider, release,
                    py::arg("directory_provider").none(false),
                    "\nRegister the directory provider (replaces the previous one).\n\nBinds:\n"
                    "    static void RegisterDirectoryProvider(std::shared_ptr<QevVimoDirectoryProvider> provider)\n\n"
                    "Arguments:\n    provider: QevVimoDirectoryProvider, the directory provider\n\n"
                    "Returns:\n    None\n")
        .def_static(
            "get_regular_data_point_provider",
            [](const Uri& uri) { return SharedWithPython(F::GetRegularDataPointProvider(uri)); }, release,
            py::arg("uri"),
            "\nThe regular provider of a data point.\n\nBinds:\n    static ProviderPtr GetRegularDataPointProvider("
            "const Uri& uri)\n\nArguments:\n    uri: QevConfigClientPyB.Uri, the data point\n\nReturns:\n"
            "    QevVimoDataPointProvider: the provider\n\nRaises:\n    QevVimoException: no regular provider is registered\n")
        .def_static(
            "get_external_data_point_provider",
            [](const std::string& alias) { return SharedWithPython(F::GetExternalDataPointProvider(alias)); }, release,
            py::arg("alias"),
            "\nThe external provider of a server alias.\n\nBinds:\n    static ProviderPtr GetExternalDataPointProvider("
            "const std::string& alias)\n\nArguments:\n    alias: str, server alias\n\nReturns:\n"
            "    QevVimoDataPointProvider: the provider\n\nRaises:\n    QevVimoException: none has that alias\n")
        .def_static(
            "get_pub_sub_data_point_provider", [] { return SharedWithPython(F::GetPubSubDataPointProvider()); },
            release,
            "\nThe publish/subscribe provider.\n\nBinds:\n    static ProviderPtr GetPubSubDataPointProvider()\n\n"
            "Returns:\n    QevVimoDataPointProvider: the provider, or None when none is registered\n")
        .def_static(
            "get_directory_provider", [] { return SharedWithPython(F::GetDirectoryProvider()); }, release,
            "\nThe directory provider.\n\nBinds:\n    static std::shared_ptr<QevVimoDirectoryProvider> "
            "GetDirectoryProvider()\n\nReturns:\n"
            "    QevVimoDirectoryProvider: the directory provider, or None when none is registered\n")
        .def_static("clear_all_data_point_providers", &F::ClearAllDataPointProviders, release,
                    "\nDrop every registered provider.\n\nBinds:\n    static void ClearAllDataPointProviders()\n\n"
                    "Returns:\n    None\n");
}

// As with the providers, the base class is bound before the tree provider derived from it.
void bindDirectoryClasses(py::module_ m) {
    using D = QevVimoDirectoryProvider;
    using Tree = impl::QevVimoDirectoryTreeProvider;
    // Without this tag on the directory methods two threads could block each other. One is in
    // visit_if, holding the tree's lock and waiting for the interpreter lock to run the predicate;
    // another calls get_children with the interpreter lock held and waits for the tree's lock.
    // Giving the interpreter lock up before the library call breaks that circle, so a new method
    // that takes the tree's lock needs the tag too.
    const ReleaseInterpreterLock release;
    // Shared by the base and the tree binding, so a change shows in the help of both classes. A
    // std::map is converted in key order, so the resulting dict lists the children sorted by their
    // URI text.
    const char* children_doc =
        "\nChildren of a path in the directory.\n\nBinds:\n    virtual std::map<std::string, bool> GetChildren("
        "const Uri& uri)\n\nArguments:\n    uri: QevConfigClientPyB.Uri, the path\n\nReturns:\n"
        "    dict: child URI text -> True for a data point, False for a hierarchy element\n\nRaises:\n"
        "    QevVimoDpUndefinedException: the URI has no path\n";
    // The Python list is copied into a vector before the interpreter lock is given up, so another
    // thread that changes the list during the call does not affect the search. A data point
    // matched by two of the patterns is returned once.
    const char* uris_doc =
        "\nThe data points whose paths match any of the glob URIs.\n\nBinds:\n    virtual std::vector<Uri> "
        "GetDatapointsUris(const std::vector<Uri>& uris)\n\nArguments:\n"
        "    uris: list of QevConfigClientPyB.Uri, glob patterns\n\nReturns:\n"
        "    list of QevConfigClientPyB.Uri: the matching data points, each once\n";
    // No constructor is bound: Python gets an instance from the registry or creates the derived
    // tree provider. The tree class binds both methods again with the same tag and texts, and a
    // change to the arguments here has to be repeated there.
    py::class_<D, std::shared_ptr<D>>(
        m, "QevVimoDirectoryProvider",
        "\nRetrieving data point URIs from the cached directory with glob URIs.\n\nBinds:\n"
        "    zorv::vimo::QevVimoDirectoryProvider\n")
        .def("get_children", &D::GetChildren, release, py::arg("uri"), children_doc)
        .def("get_datapoints_uris", &D::GetDatapointsUris, release, py::arg("uris"), uris_doc);

    // The visitor and predicate run on the calling thread under the tree's lock, each taking the
    // interpreter lock for its own call; they must not call back into the same tree provider.
    py::class_<Tree, D, std::shared_ptr<Tree>>(m, "QevVimoDirectoryTreeProvider", "Directory tree provider.")
        .def(py::init([] { return SharedWithPython(std::make_shared<Tree>()); }), release,
             "A directory tree of every data point in the configuration service, kept up to date by the registered "
             "publish/subscribe provider.")
        .def("get_children", &Tree::GetChildren, release, py::arg("uri"), children_doc)
        .def("get_datapoints_uris", &Tree::GetDatapointsUris, release, py::arg("uris"), uris_doc)
        .def(
            "visit_if",
            [](Tree& self, std::function<void(Uri)> visitor, std::function<bool(Uri)> predicate) {
                // Both arguments are std::function objects wrapping the Python callables; pybind11
                // takes the interpreter lock when they are called and also when they are copied or
                // destroyed, so they can be handled here without it. If the predicate accepts two
                // of three data points, it has run three times and the visitor twice. A Python
                // exception raised in either one enters VisitIf as a C++ exception. Refusing None
                // keeps out an empty std::function, which would throw when called.
                self.VisitIf(visitor, predicate);
            },
            release, py::arg("visitor").none(false), py::arg("predicate").none(false),
            "Call visitor with the URI of every data point of the tree for which predicate (a callable taking the "
            "URI) returns True. Both run on the calling thread and must not call this tree provider.");
}

}  // namespace zorv::vimo::pybind
