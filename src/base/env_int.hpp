// Integer settings from the environment, read once per name for the life of
// the process and clamped to the caller's range. The first caller's default is
// what the process keeps when the variable is unset, empty or not a number.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vesko {

struct EnvIntCache {
    std::shared_mutex lock;
    std::map<std::string, std::int64_t, std::less<>> values;  // as read, before clamping
};

EnvIntCache& env_int_cache();

// The cached value of `name`, unclamped; the first read fixes it.
std::int64_t env_int_cached(EnvIntCache& cache, std::string_view name, std::int64_t fallback);

// env_int_cached on the process-wide cache, raised to `min`, then lowered to `max`.
std::int64_t env_int_clamped(std::string_view name, std::int64_t fallback, std::int64_t min,
                             std::int64_t max);

// True when the variable is set, non-empty and does not begin with "0": the rule
// of the boolean switches (VESKO_TRACE_OFF, VESKO_DUMP_OFF, ...). Read at each call.
bool env_flag_on(const char* name);

}  // namespace vesko
