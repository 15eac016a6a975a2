// Calendar arithmetic for crash artefacts. The crash path runs inside signal
// handlers, where the C library's time conversions (which read the time-zone
// database and take locks) must not be called, so seconds are turned into a
// civil date here by arithmetic alone. Local time is UTC plus an offset that
// the crash module reads ahead of time.
#pragma once

#include <cstdint>

namespace vesko::crash {

struct CivilTime {
    std::int64_t year;
    unsigned month;   // 1-12
    unsigned day;     // 1-31
    unsigned hour;    // 0-23
    unsigned minute;  // 0-59
    unsigned second;  // 0-59
};

// The proleptic Gregorian date and time of `unix_seconds` (UTC when given UTC
// seconds). Exact for every 64-bit second count a clock can produce.
constexpr CivilTime civil_time(std::int64_t unix_seconds) noexcept {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to civil date: eras of 400 years starting on 1 March.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime t{};
    t.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
    t.month = static_cast<unsigned>(m);
    t.day = static_cast<unsigned>(d);
    t.hour = static_cast<unsigned>(rest / 3600);
    t.minute = static_cast<unsigned>(rest % 3600 / 60);
    t.second = static_cast<unsigned>(rest % 60);
    return t;
}

namespace time_detail {
constexpr char* put_digits(char* out, std::int64_t value, int width) noexcept {
    if (value < 0) value = 0;
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}
}  // namespace time_detail

// "%Y%m%d-%H%M%S" into `out` (16 bytes, NUL-terminated). Signal-safe.
constexpr void format_file_stamp(const CivilTime& t, char (&out)[16]) noexcept {
    char* p = out;
    p = time_detail::put_digits(p, t.year, 4);
    p = time_detail::put_digits(p, t.month, 2);
    p = time_detail::put_digits(p, t.day, 2);
    *p++ = '-';
    p = time_detail::put_digits(p, t.hour, 2);
    p = time_detail::put_digits(p, t.minute, 2);
    p = time_detail::put_digits(p, t.second, 2);
    *p = '\0';
}

// "%Y-%m-%dT%H:%M:%SZ" into `out` (21 bytes, NUL-terminated). Signal-safe.
constexpr void format_iso_utc(const CivilTime& t, char (&out)[21]) noexcept {
    char* p = out;
    p = time_detail::put_digits(p, t.year, 4);
    *p++ = '-';
    p = time_detail::put_digits(p, t.month, 2);
    *p++ = '-';
    p = time_detail::put_digits(p, t.day, 2);
    *p++ = 'T';
    p = time_detail::put_digits(p, t.hour, 2);
    *p++ = ':';
    p = time_detail::put_digits(p, t.minute, 2);
    *p++ = ':';
    p = time_detail::put_digits(p, t.second, 2);
    *p++ = 'Z';
    *p = '\0';
}

}  // namespace vesko::crash
