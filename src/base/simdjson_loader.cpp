// simdjson's UTF-8 validator, loaded at its first use on longer text.
//
// libsimdjson is a C++ library built against the shared C++ runtime. Linked
// directly, it makes the dynamic loader map and relocate it and that runtime
// (libstdc++, libgcc_s) at every start, although the program carries its own
// copy of the runtime (src/cli/CMakeLists.txt) and most starts validate only
// a few short strings (the arguments). So the program is not linked against
// libsimdjson: this file defines the one entry point the code uses. Text
// shorter than kShortText bytes is checked here a character at a time, which
// at that length is as fast as the SIMD validator's dispatch; longer text
// loads "libsimdjson.so.14" (the library whose header the code is built with)
// at the first call and goes to its validator from then on. Only a pointer,
// a length and a bool cross into the library, so its own copy of the C++
// runtime never meets the program's. If the library cannot be loaded, the
// check here serves every length.
#include <simdjson.h>

#include <dlfcn.h>

#include <cstddef>

namespace {

constexpr std::size_t kShortText = 64;

// Well-formed UTF-8: no overlongs, no surrogates, nothing above U+10FFFF and
// no sequence cut at the end.
bool validate_here(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            if (lead == 0xE0) lo = 0xA0;       // overlong below U+0800
            else if (lead == 0xED) hi = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            if (lead == 0xF0) lo = 0x90;       // overlong below U+10000
            else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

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
    return validate_here(reinterpret_cast<const unsigned char*>(buf), len);
}

}  // namespace simdjson
