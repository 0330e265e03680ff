#pragma once
// Registration of the library's classes with the configuration library's factories: a static
// object of this type in each class's source runs the class's registration while the library
// loads, before any caller can ask a factory for the class.

namespace zorv::config::classes::detail {

struct RegisterOnLoad {
    explicit RegisterOnLoad(void (*registration)()) { registration(); }
};

}  // namespace zorv::config::classes::detail
