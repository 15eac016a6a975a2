/*
 * Reads integer settings through a name-keyed cache. A shared lock serves repeat reads; a miss
 * reads the environment outside any lock, then inserts under an exclusive lock.
 */
#include "base/env_int.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vesko {

EnvIntCache& env_int_cache() {
    static EnvIntCache cache;
    return cache;
}

std::int64_t env_int_cached(EnvIntCache& cache, std::string_view name, std::int64_t fallback) {
    {
        std::shared_lock lock(cache.lock);
        auto it = cache.values.find(name);
        if (it != cache.values.end()) return it->second;
    }
    // Two threads missing on one name may both parse. emplace keeps the first insert, and both
    // return it. Example: "12abc" gives 12, while "abc" leaves end at text and keeps the fallback.
    std::string key(name);
    std::int64_t value = fallback;
    if (const char* text = std::getenv(key.c_str()); text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        long long parsed = std::strtoll(text, &end, 10);  // saturates at the 64-bit limits
        if (end != text) value = static_cast<std::int64_t>(parsed);
    }
    std::unique_lock lock(cache.lock);
    auto [it, inserted] = cache.values.emplace(std::move(key), value);
    return it->second;  // the first insert wins
}

std::int64_t env_int_clamped(std::string_view name, std::int64_t fallback, std::int64_t min,
                             std::int64_t max) {
    std::int64_t v = env_int_cached(env_int_cache(), name, fallback);
    // The minimum is applied first, so when min exceeds max the result is max.
    if (v < min) v = min;
    if (v > max) v = max;
    return v;
}

// "0" and "07" read as off; "false" reads as on.
bool env_flag_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace vesko
