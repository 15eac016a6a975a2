#include "os/library.hpp"

#include <dlfcn.h>

namespace vesko::os {

void* SharedLibrary::address(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

SharedLibrary load_library(std::string_view file_name, std::string* why) noexcept {
    try {
        const std::string name(file_name);
        // Lazy binding: a function of the library (and of the libraries it
        // pulls in) is bound at its first call. libcurl brings some thirty
        // libraries, and binding all their functions at once cost a start
        // about a sixth of what loading them costs, for the few called.
        void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr && why != nullptr) {
            const char* reason = ::dlerror();
            *why = reason != nullptr ? reason : "unknown reason";
        }
        return SharedLibrary(handle);
    } catch (...) {  // out of memory for the name or the reason
        return SharedLibrary();
    }
}

SharedLibrary loaded_library(std::string_view file_name) noexcept {
    try {
        const std::string name(file_name);
        return SharedLibrary(::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD));
    } catch (...) {
        return SharedLibrary();
    }
}

}  // namespace vesko::os
