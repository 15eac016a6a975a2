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
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr && why != nullptr) {
            const char* reason = ::dlerror();
            *why = reason != nullptr ? reason : "unknown reason";
        }
        return SharedLibrary(handle);
    } catch (...) {  // out of memory for the name or the reason
        return SharedLibrary();
    }
}

}  // namespace vesko::os
