// simdjson's UTF-8 validator behind the portable kernel, loaded at its first
// use on longer text.
//
// libsimdjson is a C++ library built against the shared C++ runtime. Linked
// directly, it makes the dynamic loader map and relocate it and that runtime
// (libstdc++, libgcc_s) at every start, although the program carries its own
// copy of the runtime (src/app/CMakeLists.txt) and most starts validate only
// a few short strings (the arguments). So the program is not linked against
// libsimdjson, and includes none of its header outside the static case
// below: the header's inline parsers call into the library, and a build
// without optimisation keeps those calls even where nothing uses them.
//
// Text shorter than kShortText bytes goes to the byte-by-byte check of
// utf8_kernel.hpp, which at that length is as fast as the SIMD validator's
// dispatch; longer text goes to the library's validator, found at the first
// call. Only a pointer, a length and a bool cross into the library, so its
// own copy of the C++ runtime never meets the program's. Where no library
// serves, the byte-by-byte check serves every length.
//
// Three ways to reach it:
// - VESKO_SIMDJSON_STATIC: simdjson is linked into the program (its static
//   archive) and called directly.
// - Linux: "libsimdjson.so.14" (Debian 12's simdjson 3), looked up by its
//   one C++ name, which is only right for this ABI (a size_t that is an
//   unsigned long).
// - Windows: no simdjson DLL is looked up. The function has no C name and
//   its mangled name differs on this ABI; a Windows build that wants the
//   SIMD validator links simdjson statically.
#if defined(VESKO_SIMDJSON_STATIC)
#include <simdjson.h>
#else
#include "os/library.hpp"
#endif

#include <cstddef>
#include <type_traits>

#include "base/utf8_kernel.hpp"

namespace vesko::text::detail {

namespace {

constexpr std::size_t kShortText = 64;

using Validate = bool (*)(const char*, std::size_t) noexcept;

// The library's validator, or null when none serves.
Validate library_validator() noexcept {
#if defined(VESKO_SIMDJSON_STATIC)
    return [](const char* buf, std::size_t len) noexcept { return simdjson::validate_utf8(buf, len); };
#elif defined(_WIN32)
    return nullptr;
#else
    static const Validate fn = []() noexcept -> Validate {
        const os::SharedLibrary library = os::load_library("libsimdjson.so.14");
        // simdjson::validate_utf8(char const*, unsigned long)
        static_assert(std::is_same_v<std::size_t, unsigned long>, "the name below is mangled for this size_t");
        return library.function<Validate>("_ZN8simdjson13validate_utf8EPKcm");
    }();
    return fn;
#endif
}

}  // namespace

bool simdjson_validate_utf8(const char* buf, std::size_t len) noexcept {
    if (len >= kShortText) {
        if (const Validate fn = library_validator()) return fn(buf, len);
    }
    return first_invalid_utf8(reinterpret_cast<const unsigned char*>(buf), len) == len;
}

}  // namespace vesko::text::detail
