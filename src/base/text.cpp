#include "base/text.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_scan.hpp"
#include "base/utf8_kernel.hpp"

namespace vesko::text {
namespace {

// Length of the well-formed sequence starting at p[0], or 0 when p[0] does not
// start one. `avail` is the number of bytes from p to the end of the input.
inline std::size_t sequence_length(const unsigned char* p, std::size_t avail) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 == 0xE0) {
        len = 3; lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        len = 3;
    } else if (b0 == 0xED) {
        len = 3; hi = 0x9F;
    } else if (b0 == 0xF0) {
        len = 4; lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        len = 4;
    } else if (b0 == 0xF4) {
        len = 4; hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return len;
}

}  // namespace

// ASCII runs are skipped eight bytes at a time.
std::size_t detail::first_invalid_utf8(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Validity is checked by the widest kernel this CPU runs (base/utf8_kernel);
// only text that fails it is walked byte by byte, from its first bad byte on.
bool is_valid_utf8(std::string_view bytes) noexcept {
    return detail::utf8_kernel().copy_check(bytes.data(), bytes.size(), nullptr);
}

Utf8Repair sanitize_utf8(std::string_view bytes) { return detail::sanitize_utf8_with(detail::utf8_kernel(), bytes); }

Utf8Repair detail::sanitize_utf8_with(const detail::Utf8Kernel& kernel, std::string_view bytes) {
    Utf8Repair out;
    // Valid text (by far the common case) is copied and checked in one pass.
    if (detail::copy_checked_utf8(kernel, bytes, out.text)) return out;
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Keep the copy up to the first bad byte and repair from there.
    std::size_t i = detail::first_invalid_utf8(p, n);
    out.text.resize(i);
    while (i < n) {
        out.text.append("\xEF\xBF\xBD", 3);
        ++out.replaced;
        ++i;  // only the lead byte is replaced; what follows is judged again
        std::size_t good = detail::first_invalid_utf8(p + i, n - i);
        out.text.append(bytes.data() + i, good);
        i += good;
    }
    return out;
}

std::string string_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);  // end() for a value that is no object
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t sanitize_json_utf8(nlohmann::json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        if (is_valid_utf8(s)) return 0;
        Utf8Repair r = sanitize_utf8(s);
        s = std::move(r.text);
        return r.replaced;
    }
    std::uint64_t total = 0;
    if (value.is_array()) {
        for (auto& element : value) total += sanitize_json_utf8(element);
        return total;
    }
    if (value.is_object()) {
        bool keys_valid = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_valid_utf8(it.key())) { keys_valid = false; break; }
        }
        if (keys_valid) {
            for (auto& [key, member] : value.items()) total += sanitize_json_utf8(member);
            return total;
        }
        // Rebuild: repaired keys can collide; the member later in key order wins.
        nlohmann::json rebuilt = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            Utf8Repair key = sanitize_utf8(it.key());
            total += key.replaced;
            nlohmann::json member = std::move(it.value());
            total += sanitize_json_utf8(member);
            rebuilt[key.text] = std::move(member);
        }
        value = std::move(rebuilt);
    }
    return total;
}

void append_json_escaped(std::string_view text, std::string& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (const char* stop = json_string_stop(p, end);; stop = json_string_stop(p, end)) {
        out.append(p, static_cast<std::size_t>(stop - p));
        if (stop == end) return;
        const auto c = static_cast<unsigned char>(*stop);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out.append(esc, 6);
                } else {
                    out += static_cast<char>(c);  // 0x80 and above, as it is
                }
        }
        p = stop + 1;
    }
}

namespace {

// The string `s` as dump(-1, ' ', false, replace) writes it, quotes included:
// valid UTF-8 escaped as append_json_escaped does (the serializer's escapes);
// a string with invalid UTF-8 is left to the serializer, whose replacement
// rules hold.
void dump_string(const std::string& s, std::string& out) {
    const char* const end = s.data() + s.size();
    const char* stop = json_string_stop(s.data(), end);
    if (stop != end && !is_valid_utf8(std::string_view(stop, static_cast<std::size_t>(end - stop)))) {
        out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    append_json_escaped(s, out);
    out += '"';
}

template <typename Int>
void append_decimal(Int v, std::string& out) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// What value.dump(-1, ' ', false, replace) writes, appended to `out`:
// containers, strings and literals written here, numbers by the serializer.
void dump_compact(const nlohmann::json& value, std::string& out) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
        case value_t::object: {
            const auto& members = value.get_ref<const nlohmann::json::object_t&>();
            out += '{';
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out += ',';
                first = false;
                dump_string(key, out);
                out += ':';
                dump_compact(member, out);
            }
            out += '}';
            return;
        }
        case value_t::array: {
            const auto& items = value.get_ref<const nlohmann::json::array_t&>();
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i != 0) out += ',';
                dump_compact(items[i], out);
            }
            out += ']';
            return;
        }
        case value_t::string: dump_string(value.get_ref<const std::string&>(), out); return;
        case value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case value_t::null: out += "null"; return;
        case value_t::number_integer: append_decimal(value.get<std::int64_t>(), out); return;
        case value_t::number_unsigned: append_decimal(value.get<std::uint64_t>(), out); return;
        default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
    }
}

}  // namespace

std::string safe_json_dump(const nlohmann::json& value, int indent) noexcept {
    try {
        if (indent < 0) {
            std::string out;
            dump_compact(value, out);
            return out;
        }
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        try {
            nlohmann::json err = nlohmann::json::object();
            err["__vesko_serialization_error__"] = sanitize_utf8(e.what()).text;
            return err.dump();
        } catch (...) {
        }
    } catch (...) {
    }
    return R"({"__vesko_serialization_error__":"unknown"})";
}

namespace {

// The deepest nesting of arrays and objects in a JSON text, outside strings.
// The parser itself is iterative, but serialising and walking a parsed value
// recurse, so a reply of 100,000 nested brackets would overflow the stack
// later; such texts are refused up front.
std::size_t max_nesting(std::string_view text) noexcept {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
int escape_unit(std::string_view text, std::size_t i) noexcept {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_digit_value(text[k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// `text` with every "\u" escape of a surrogate that is not half of a pair
// (which no UTF-8 text can hold, and which the parser refuses) replaced by
// "\ufffd"; `replaced` counts them. Escaped backslashes are stepped over, so
// "\\udc80" stays the literal text it is.
std::string replace_lone_surrogate_escapes(std::string_view text, std::uint64_t& replaced) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t slash = text.find('\\', i);
        if (slash == std::string_view::npos || slash + 1 >= text.size()) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, slash - i));
        const int unit = escape_unit(text, slash);
        if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate (or not a \u escape at all)
            out.append(text.substr(slash, 2));
            i = slash + 2;
            continue;
        }
        const int low = unit <= 0xDBFF ? escape_unit(text, slash + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(text.substr(slash, 12));
            i = slash + 12;
            continue;
        }
        out.append("\\ufffd");
        ++replaced;
        i = slash + 6;
    }
    return out;
}

}  // namespace

nlohmann::json parse_json_object(std::string_view text) {
    std::optional<nlohmann::json> strict = json_parse_strict(text);
    nlohmann::json v = strict ? std::move(*strict) : nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return v.is_object() ? v : nlohmann::json::object();
}

nlohmann::json parse_json_lenient(std::string_view text, std::uint64_t* repairs) {
    // Plain strict JSON (the common case) is built without the parser; of
    // other text, valid text is parsed where it stands, and only text with
    // bad bytes is copied for its repair.
    if (std::optional<nlohmann::json> strict = json_parse_strict(text)) {
        if (repairs != nullptr) *repairs = 0;
        return std::move(*strict);
    }
    Utf8Repair r;
    std::string_view clean = text;
    if (!is_valid_utf8(text)) {
        r = sanitize_utf8(text);
        clean = r.text;
    }
    if (repairs != nullptr) *repairs = r.replaced;
    if (max_nesting(clean) > kMaxJsonNesting) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The repaired text holds only valid UTF-8, and the parser refuses escapes
    // that would decode to invalid sequences (lone surrogates), so every parsed
    // string is valid already. Text the parser refused for such an escape is
    // parsed once more with each one replaced by U+FFFD, as bad bytes are: a
    // provider's text delta that carries one loses that character, not the
    // whole delta.
    nlohmann::json value = nlohmann::json::parse(clean, nullptr, /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/true);
    if (!value.is_discarded() || clean.find("\\u") == std::string_view::npos) return value;
    std::uint64_t surrogates = 0;
    const std::string fixed = replace_lone_surrogate_escapes(clean, surrogates);
    if (surrogates == 0) return value;
    if (repairs != nullptr) *repairs += surrogates;
    return nlohmann::json::parse(fixed, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes) noexcept {
    if (bytes.size() <= max_bytes) return bytes.size();
    std::size_t cut = max_bytes;
    // Back off over continuation bytes to the start of the character at `cut`.
    std::size_t back = 0;
    while (cut > 0 && back < 3 &&
           (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    return cut;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes) noexcept {
    return bytes.substr(0, utf8_prefix_length(bytes, max_bytes));
}

std::size_t json_nesting_depth(std::string_view text) noexcept { return max_nesting(text); }

}  // namespace vesko::text
