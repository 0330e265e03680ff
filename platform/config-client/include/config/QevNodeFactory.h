#pragma once
// Process-wide registry of configuration node classes by class name. Libraries register their
// classes when they load; the store makes the node of a stored class through it
// (config/Serialization.h). Built in: "QevNodeContainer".
//
// Threading: every member may be called from any thread; allocators run outside the registry's lock.

#include <functional>
#include <memory>
#include <string>

#include "config/ConfigExport.h"

namespace zorv::config {

class QevNodeContainer;

class QEV_CONFIG_VISIBLE QevNodeFactory {
public:
    // Returns a new, empty node of its class.
    using Allocator = std::function<std::shared_ptr<QevNodeContainer>()>;

    // Registers (or replaces) the allocator of a class name.
    static void registerNodeClass(const std::string& class_name, Allocator allocator);
    static bool isNodeClassRegistered(const std::string& class_name);

    // A new, empty node of the class; an unregistered class raises QevConfigException.
    static std::shared_ptr<QevNodeContainer> createNode(const std::string& class_name);
};

}  // namespace zorv::config
