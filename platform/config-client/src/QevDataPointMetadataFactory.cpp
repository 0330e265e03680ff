/*
 * Makes metadata objects from names, and throws for names it cannot resolve. One registry maps
 * class names to allocators and starts with two built-in classes; registering more goes through
 * the same table. The lookup that takes a reader accepts a class name or a basic type name, then
 * fills the object from the stored tree, while the one that takes an instance name accepts
 * registered class names only and sets the name.
 */
#include "config/QevDataPointMetadataFactory.h"

#include <stdexcept>

#include "NameRegistry.h"

#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevConfigExceptions.h"
#include "config/QevValueTypes.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {
namespace {

using Allocator = QevDataPointMetadataFactory::Allocator;

// visitBasicType passes a tag whose nested type picks the MdBase instantiation, so the runtime
// enum value selects a template argument.
std::shared_ptr<QevDataPointMetadataBase> makeMdBase(QevBasicDataType type) {
    int code = static_cast<int>(type);
    // An enum can hold a number outside its enumerators, so the range is checked first; a value
    // equal to the count is already too large.
    if (code < 0 || code >= zorv::common::QEV_BASIC_DATA_TYPE_COUNT)
        throw QEV_CREATE_EXCEPTION(QevUnknownDataTypeError, std::to_string(code));
    return visitBasicType(type, [](auto tag) -> std::shared_ptr<QevDataPointMetadataBase> {
        return std::make_shared<MdBase<typename decltype(tag)::type>>();
    });
}

detail::NameRegistry<Allocator>& registry() {
    // Built on the first call, so registration from another file's static initialiser finds it
    // ready.
    static detail::NameRegistry<Allocator> instance({
        {"MdBase",
         [](const std::string& type_text) {
             return makeMdBase(QevDataPointMetadataFactory::getTypeFromString(type_text));
         }},
        {"MdStringArray",
         [](const std::string&) -> std::shared_ptr<QevDataPointMetadataBase> { return std::make_shared<MdStringArray>(); }},
    });
    return instance;
}

std::shared_ptr<QevDataPointMetadataBase> allocate(const Allocator& allocator, const std::string& class_name,
                                                   const std::string& type_name) {
    auto metadata = allocator(type_name);
    if (!metadata) throw QEV_CREATE_EXCEPTION(QevConfigException, "Metadata class " + class_name + " made no object");
    return metadata;
}

}  // namespace

void QevDataPointMetadataFactory::registerMetadataClass(const std::string& class_name, Allocator allocator) {
    registry().put(class_name, std::move(allocator));
}

bool QevDataPointMetadataFactory::isMetadataClassRegistered(const std::string& class_name) {
    return static_cast<bool>(registry().find(class_name));
}

QevBasicDataType QevDataPointMetadataFactory::getTypeFromString(const std::string& type_text) {
    try {
        return zorv::common::stringToBasicDataType(type_text);
    } catch (const std::invalid_argument&) {
        throw QEV_CREATE_EXCEPTION(QevUnknownDataTypeError, type_text);
    }
}

std::shared_ptr<QevDataPointMetadataBase> QevDataPointMetadataFactory::getMetadataInstance(QevBasicDataType type) {
    return makeMdBase(type);
}

std::shared_ptr<QevDataPointMetadataBase> QevDataPointMetadataFactory::getMetadataInstance(
    const std::string& name, const QevDataProviderReader& reader) {
    auto tree = reader.read();
    std::shared_ptr<QevDataPointMetadataBase> metadata;
    // Registered classes win: a class registered under a basic type's name hides that type here.
    if (auto allocator = registry().find(name)) {
        metadata = allocate(allocator, name, tree ? tree->get<std::string>("typeName", "") : std::string());
    } else {
        metadata = makeMdBase(getTypeFromString(name));
    }
    // Without a stored tree the object keeps the state its constructor and allocator gave it.
    if (tree) metadata->from_ptree(*tree);
    return metadata;
}

std::shared_ptr<QevDataPointMetadataBase> QevDataPointMetadataFactory::getNewMetadataInstance(
    const std::string& instance_name, const std::string& class_name, const std::string& type_name) {
    auto allocator = registry().find(class_name);
    if (!allocator) throw QEV_CREATE_EXCEPTION(QevConfigException, "Metadata class not registered: " + class_name);
    auto metadata = allocate(allocator, class_name, type_name);
    metadata->setInstanceName(instance_name);
    return metadata;
}

}  // namespace zorv::config
