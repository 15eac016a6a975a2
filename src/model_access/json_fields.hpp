// Small readers of JSON members shared by the provider codecs (OpenAI
// request and stream translation, Vertex AI records). They never throw for a
// missing member or a member of another type; number_as_int64 throws
// std::invalid_argument only for a value that is not a number at all.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vesko::providers {

// The member `key` of `object`, or a null value when `object` is not an
// object or has no such member.
template <typename Json>
const Json& json_member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The value's text when it is a JSON string, else the empty string.
template <typename Json>
std::string string_or_empty(const Json& value) {
    return value.is_string() ? value.template get<std::string>() : std::string();
}

// A JSON number as a 64-bit integer: a fractional part is dropped, values
// beyond the range clamp to it, NaN reads as 0. Not a number: throws.
template <typename Json>
std::int64_t number_as_int64(const Json& value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (value.is_number_unsigned()) {
        auto u = value.template get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.template get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.template get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9.2e18) return kMax;
        if (d <= -9.2e18) return kMin;
        return static_cast<std::int64_t>(d);
    }
    throw std::invalid_argument("json: not a number");
}

// number_as_int64 clamped to the 32-bit range.
template <typename Json>
std::int32_t number_as_int32(const Json& value) {
    std::int64_t v = number_as_int64(value);
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace vesko::providers
