#pragma once
// Process-wide registry of metadata classes by class name. Libraries register their classes when
// they load; the store rebuilds stored instances through it (config/Serialization.h).
// Built in: "MdBase" (MdBase<T> for the type text's T; matrix texts give the flat vector type) and
// "MdStringArray".
//
// Threading: every member may be called from any thread; allocators run outside the registry's lock.

#include <functional>
#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
#include "config/ConfigExport.h"
#include "config/QevDataProvider.h"

namespace zorv::config {

class QevDataPointMetadataBase;

class QEV_CONFIG_VISIBLE QevDataPointMetadataFactory {
public:
    // Takes the basic type text ("DOUBLE", "VECTOR_INT32", ...) and returns a new object.
    using Allocator = std::function<std::shared_ptr<QevDataPointMetadataBase>(const std::string& basic_type)>;

    // Registers (or replaces) the allocator of a class name.
    static void registerMetadataClass(const std::string& class_name, Allocator allocator);
    static bool isMetadataClassRegistered(const std::string& class_name);

    // Code of a type text; an unknown text raises QevUnknownDataTypeError carrying it.
    static zorv::common::QevBasicDataType getTypeFromString(const std::string& type_text);

    // A new default MdBase<T> of the code's value type (a matrix code gives the vector type); a code
    // outside 0..23 raises QevUnknownDataTypeError.
    static std::shared_ptr<QevDataPointMetadataBase> getMetadataInstance(zorv::common::QevBasicDataType type);

    // A new object of a registered class, or, when `name` is a type text, the default MdBase<T> of
    // that type; then filled from the reader's tree when it yields one (a registered class is made
    // for the tree's "typeName"). A name that is neither raises QevUnknownDataTypeError.
    static std::shared_ptr<QevDataPointMetadataBase> getMetadataInstance(const std::string& name,
                                                                         const QevDataProviderReader& reader);

    // A new object made by the allocator registered under `class_name` for `type_name`, with its
    // instance name set. An unregistered class raises QevConfigException; the allocator's own
    // exceptions (QevUnknownDataTypeError) pass through.
    static std::shared_ptr<QevDataPointMetadataBase> getNewMetadataInstance(const std::string& instance_name,
                                                                            const std::string& class_name,
                                                                            const std::string& type_name);
};

}  // namespace zorv::config
