#pragma once
// The what() text of the exception a call raises, or "<no exception>".

#include <exception>
#include <functional>
#include <string>

namespace zorv::vimo::testing {

inline std::string WhatOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace zorv::vimo::testing
