/*
 * Creates node containers by class name through a registry of allocators. The registry starts with
 * the plain container class, and further classes must be registered before createNode is asked for
 * them, since an unknown name or an allocator that returns null raises a configuration error.
 */
#include "config/QevNodeFactory.h"

#include "NameRegistry.h"

#include "config/QevConfigExceptions.h"
#include "config/QevNodeContainer.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {
namespace {

using Allocator = QevNodeFactory::Allocator;

// Function-local, so it exists by the time a static initialiser elsewhere registers a class.
detail::NameRegistry<Allocator>& registry() {
    static detail::NameRegistry<Allocator> instance({
        {"QevNodeContainer", [] { return std::make_shared<QevNodeContainer>(); }},
    });
    return instance;
}

}  // namespace

void QevNodeFactory::registerNodeClass(const std::string& class_name, Allocator allocator) {
    registry().put(class_name, std::move(allocator));
}

bool QevNodeFactory::isNodeClassRegistered(const std::string& class_name) {
    return static_cast<bool>(registry().find(class_name));
}

std::shared_ptr<QevNodeContainer> QevNodeFactory::createNode(const std::string& class_name) {
    auto allocator = registry().find(class_name);
    if (!allocator) throw QEV_CREATE_EXCEPTION(QevConfigException, "Node class not registered: " + class_name);
    auto node = allocator();
    if (!node) throw QEV_CREATE_EXCEPTION(QevConfigException, "Node class " + class_name + " made no object");
    return node;
}

}  // namespace zorv::config
