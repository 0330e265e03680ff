#pragma once
// Creation helper: builds an exception and stamps the raise site on it. The caller throws the
// result, so the throw expression stays visible at the raise site:
//     throw QEV_CREATE_EXCEPTION(QevVimoException, "text");

#include <string>
#include <typeinfo>
#include <utility>

namespace zorv::error::details {

// Part of `path` after the last '/'.
std::string BaseFileName(const char* path);
// Demangled form of a type name from std::type_info::name().
std::string DemangleTypeName(const char* mangled);

template <class E, class... Args>
E CreateExceptionObject(int /*code*/, const char* file, int line, const char* function, Args&&... args) {
    E exception = E(std::forward<Args>(args)...);
    exception.SetFileName(BaseFileName(file));
    exception.SetFunctionName(function ? function : "");
    exception.SetLineNumber(static_cast<unsigned int>(line));
    exception.SetClassName(DemangleTypeName(typeid(E).name()));
    exception.SetQevExceptionStack({exception.GetTypeName()});
    return exception;
}

}  // namespace zorv::error::details

#define QEV_CREATE_EXCEPTION(E, ...) \
    ::zorv::error::details::CreateExceptionObject<E>(0, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
