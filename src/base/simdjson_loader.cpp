// simdjson's UTF-8 validator, loaded at its first use on longer text.
//
// libsimdjson is a C++ library built against the shared C++ runtime. Linked
// directly, it makes the dynamic loader map and relocate it and that runtime
// (libstdc++, libgcc_s) at every start, although the program carries its own
// copy of the runtime (src/cli/CMakeLists.txt) and most starts validate only
// a few short strings (the arguments). So the program is not linked against
// libsimdjson: this file defines the one entry point the code uses. Text
// shorter than kShortText bytes goes to the byte-by-byte check of
// base/text.cpp, which at that length is as fast as the SIMD validator's
// dispatch; longer text loads "libsimdjson.so.14" (the library whose header
// the code is built with) at the first call and goes to its validator from
// then on. Only a pointer, a length and a bool cross into the library, so its
// own copy of the C++ runtime never meets the program's. If the library
// cannot be loaded, the byte-by-byte check serves every length.
#include <simdjson.h>

#include <dlfcn.h>

#include <cstddef>

#include "base/utf8_kernel.hpp"

namespace {

constexpr std::size_t kShortText = 64;

using Validate = bool (*)(const char*, std::size_t) noexcept;

// The library's validator, or null when it cannot be loaded.
Validate library_validator() noexcept {
    static const Validate fn = []() noexcept -> Validate {
        void* handle = ::dlopen("libsimdjson.so.14", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        // simdjson::validate_utf8(char const*, unsigned long)
        return reinterpret_cast<Validate>(::dlsym(handle, "_ZN8simdjson13validate_utf8EPKcm"));
    }();
    return fn;
}

}  // namespace

namespace simdjson {

bool validate_utf8(const char* buf, std::size_t len) noexcept {
    if (len >= kShortText) {
        if (const Validate fn = library_validator()) return fn(buf, len);
    }
    return vesko::text::detail::first_invalid_utf8(reinterpret_cast<const unsigned char*>(buf), len) == len;
}

}  // namespace simdjson
