#pragma once
// Allocators by class name, shared by the metadata and node factories. Each factory keeps one in a
// function-local static of this library, so there is one per process.

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zorv::config::detail {

template <class Allocator>
class NameRegistry {
public:
    explicit NameRegistry(std::map<std::string, Allocator> built_in) : m_allocators(std::move(built_in)) {}

    void put(const std::string& class_name, Allocator allocator) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allocators[class_name] = std::move(allocator);
    }

    // A copy, so that callers run it outside the lock; empty when the name is not registered.
    Allocator find(const std::string& class_name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_allocators.find(class_name);
        return it == m_allocators.end() ? Allocator() : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Allocator> m_allocators;
};

}  // namespace zorv::config::detail
