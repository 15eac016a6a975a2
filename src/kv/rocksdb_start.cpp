#include "kv/rocksdb_start.hpp"

#include <mutex>

// The section the build renamed RocksDB's .init_array to, and the program's
// own .init_array; the linker defines these bounds. Weak: a program linked
// with the plain archive has no such section, and both bounds are null.
#if defined(__ELF__)
extern "C" {
using StaticConstructor = void (*)();
extern const StaticConstructor __start_vesko_rocksdb_init[] __attribute__((weak));
extern const StaticConstructor __stop_vesko_rocksdb_init[] __attribute__((weak));
extern const StaticConstructor __init_array_start[] __attribute__((weak));
extern const StaticConstructor __init_array_end[] __attribute__((weak));
}
#endif

namespace vesko::kv {

void start_rocksdb() {
#if defined(__ELF__)
    static std::once_flag once;
    std::call_once(once, [] {
        const StaticConstructor* first = __start_vesko_rocksdb_init;
        const StaticConstructor* last = __stop_vesko_rocksdb_init;
        if (first == nullptr || first == last) return;
        // A linker that placed the section right after .init_array (gold
        // does) had the start-up run it already; running it twice would
        // build every table again and destroy it twice at exit.
        if (__init_array_start != nullptr && first >= __init_array_start && first <= __init_array_end) return;
        for (const StaticConstructor* constructor = first; constructor != last; ++constructor) (*constructor)();
    });
#endif
}

}  // namespace vesko::kv
