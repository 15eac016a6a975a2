#include "base/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "base/text.hpp"

namespace vesko::text {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Outside strings, the bytes that open or close something.
constexpr unsigned char kStructure = 2;

struct ByteTable {
    unsigned char cls[256] = {};
    constexpr ByteTable() {
        cls[static_cast<unsigned char>('"')] |= kStructure;
        for (char c : {'{', '}', '[', ']'}) cls[static_cast<unsigned char>(c)] |= kStructure;
    }
};
constexpr ByteTable kBytes;

unsigned char byte_class(char c) noexcept { return kBytes.cls[static_cast<unsigned char>(c)]; }

}  // namespace

namespace {

// Four hex digits at p (the caller has checked that they are there).
bool read_hex4(const char* p, std::uint32_t& out) noexcept {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = vesko::text::hex_digit_value(p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
}

// A strict checker: every rule the lenient parser would apply to the text,
// or a reason to leave the text to it.
class Checker {
public:
    explicit Checker(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    bool run() noexcept {
        skip_space();
        if (!value(0)) return false;
        skip_space();
        if (p_ != end_) return false;
        return !non_ascii_ || is_valid_utf8(whole());
    }

private:
    std::string_view whole() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

    void skip_space() noexcept {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        if (std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool string() noexcept {
        ++p_;  // the opening quote
        while (p_ != end_) {
            p_ = json_string_stop(p_, end_);
            if (p_ == end_) break;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                non_ascii_ = true;
                ++p_;
                continue;
            }
            ++p_;  // a backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    continue;
                case 'u': break;
                default: return false;
            }
            std::uint32_t cp = 0;
            if (end_ - p_ < 4 || !read_hex4(p_, cp)) return false;
            p_ += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low = 0;
                if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !read_hex4(p_ + 2, low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return false;
                p_ += 6;
            }
        }
        return false;
    }

    bool number() noexcept {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        bool real = false;
        if (p_ != end_ && *p_ == '.') {
            real = true;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            real = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (!real) {
            // Longer integers become doubles in the parser, and an overlong
            // one overflows: left to it.
            const std::size_t digits = static_cast<std::size_t>(p_ - start) - (*start == '-' ? 1 : 0);
            return digits <= 20;
        }
        double v = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, v);
        // Out of range either way (overflow, or underflow the parser may
        // treat otherwise): left to the parser.
        return ec == std::errc() && ptr == p_ && std::isfinite(v);
    }

    bool value(std::size_t depth) noexcept {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool object(std::size_t depth) noexcept {
        if (depth > kJsonScanMaxDepth) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"' || !string()) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!value(depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool array(std::size_t depth) noexcept {
        if (depth > kJsonScanMaxDepth) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    bool non_ascii_ = false;
};

// Over checked text: the end of the string whose opening quote is at i.
std::size_t string_end(std::string_view s, std::size_t i) noexcept {
    std::size_t from = i + 1;
    for (;;) {
        const void* q = from < s.size() ? std::memchr(s.data() + from, '"', s.size() - from) : nullptr;
        if (q == nullptr) return s.size();
        const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
        // A quote after an odd run of backslashes is escaped. The run stops
        // at the opening quote at the latest.
        std::size_t run = 0;
        while (s[k - 1 - run] == '\\') ++run;
        if (run % 2 == 0) return k + 1;
        from = k + 1;
    }
}

// Over checked text: the end of the value that starts at i.
std::size_t value_end(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return s.size();
    const char c = s[i];
    if (c == '"') return string_end(s, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            const char d = s[i];
            if ((byte_class(d) & kStructure) == 0) {
                ++i;
                continue;
            }
            if (d == '"') {
                i = string_end(s, i);
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if (--depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return s.size();
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
    return i;
}

std::size_t skip_space_at(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

std::string_view trimmed(std::string_view s) noexcept {
    std::size_t a = skip_space_at(s, 0);
    std::size_t b = s.size();
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Decodes the checked string literal `literal` (quotes included).
void decode_string(std::string_view literal, std::string& out) {
    out.clear();
    const std::string_view body = literal.substr(1, literal.size() - 2);
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t slash = body.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(body.substr(i));
            break;
        }
        out.append(body.substr(i, slash - i));
        const char e = body[slash + 1];
        i = slash + 2;
        switch (e) {
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'u': break;
            default: out.push_back(e); continue;  // '"', '\\', '/'
        }
        std::uint32_t cp = 0;
        read_hex4(body.data() + i, cp);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            read_hex4(body.data() + i + 2, low);
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
    }
}

// Whether a text is exactly what nlohmann's compact dump (indent -1, UTF-8
// kept, error_handler_t::replace) writes for the value it parses to: no
// whitespace, members in ascending byte order of their names (none twice),
// strings escaped the way the serializer escapes them, integers without a
// sign on zero. Anything this does not know to be so (a fraction or exponent,
// an escape in a member name, more than 18 digits) counts as not.
class DumpFormChecker {
public:
    explicit DumpFormChecker(std::string_view text) : text_(text) {}

    bool run() { return value(0) && pos_ == text_.size(); }

private:
    bool value(std::size_t depth) {
        if (pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return integer();
        }
    }

    // `depth` counts the objects and arrays this one is in, itself included.
    bool object(std::size_t depth) {
        if (depth > kJsonScanMaxDepth) return false;
        ++pos_;  // '{'
        if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
        std::string_view previous;
        for (bool first = true;; first = false) {
            std::string_view name;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !string(&name)) return false;
            // A serialized map: ascending names, each once.
            if (!first && !(previous < name)) return false;
            previous = name;
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            if (!value(depth)) return false;
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == '}') return ++pos_, true;
            if (text_[pos_] != ',') return false;
            ++pos_;
        }
    }

    bool array(std::size_t depth) {
        if (depth > kJsonScanMaxDepth) return false;
        ++pos_;  // '['
        if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
        for (;;) {
            if (!value(depth)) return false;
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ']') return ++pos_, true;
            if (text_[pos_] != ',') return false;
            ++pos_;
        }
    }

    // A string as the serializer writes it; `name`, when given, gets its
    // bytes, and then it must hold no escape (so they are the name's own).
    bool string(std::string_view* name) {
        const std::size_t start = ++pos_;  // after '"'
        while (pos_ < text_.size()) {
            pos_ = static_cast<std::size_t>(json_string_stop(text_.data() + pos_, text_.data() + text_.size()) - text_.data());
            if (pos_ == text_.size()) break;
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                if (name != nullptr) *name = text_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (name != nullptr || !escape()) return false;
                continue;
            }
            if (!utf8_sequence()) return false;
        }
        return false;
    }

    // \" \\ \b \f \n \r \t, and \u00xx (lower-case hex) for the other
    // control characters: what the serializer writes, and all it escapes.
    bool escape() {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            pos_ += 2;
            return true;
        }
        if (e != 'u' || pos_ + 6 > text_.size() || text_.compare(pos_ + 2, 2, "00") != 0) return false;
        const auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            return -1;
        };
        const int high = hex(text_[pos_ + 4]);
        const int low = hex(text_[pos_ + 5]);
        if (high < 0 || high > 1 || low < 0) return false;
        const int code = high * 16 + low;
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
        pos_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong form,
    // no surrogate, nothing above U+10FFFF).
    bool utf8_sequence() {
        const auto at = [this](std::size_t i) -> unsigned {
            return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
        };
        const unsigned lead = at(0);
        const auto continuation = [&](std::size_t i) { return (at(i) & 0xC0u) == 0x80u; };
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (at(1) < low || at(1) > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (!continuation(i)) return false;
        }
        pos_ += length;
        return true;
    }

    bool literal(std::string_view word) {
        if (text_.compare(pos_, word.size(), word) != 0) return false;
        pos_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*), not -0, at most 18 digits: an integer the parser
    // keeps as one and the serializer writes back the same.
    bool integer() {
        std::size_t at = pos_;
        if (text_[at] == '-') ++at;
        const std::size_t digits = at;
        while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
        const std::size_t count = at - digits;
        if (count == 0 || count > 18) return false;
        if (text_[digits] == '0' && (count > 1 || digits != pos_)) return false;  // a leading zero, or -0
        if (at < text_.size() && (text_[at] == '.' || text_[at] == 'e' || text_[at] == 'E')) return false;
        pos_ = at;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

namespace {

// What was found of the longer texts checked lately. Tool schemas are checked
// again and again (the catalogue, the selection for a prompt, the request)
// while their texts stay the same; a lookup costs a hash and a compare of the
// text, far less than its check. Shorter texts are checked each time.
struct TextFacts {
    std::optional<bool> dump_form;
    std::optional<SchemaHead> head;
};

struct TextHash {
    using is_transparent = void;
    // XXH3 reads a schema's text at a fraction of an instruction per byte,
    // several times faster than the standard library's string hash.
    std::size_t operator()(std::string_view s) const noexcept {
        return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
    }
};

class FactCache {
public:
    static constexpr std::size_t kMinText = 256;
    static constexpr std::size_t kMaxEntries = 512;

    template <typename Get, typename Compute>
    auto fact(std::string_view text, Get get, Compute compute) {
        if (text.size() < kMinText) return compute();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = facts_.find(text);
            if (it != facts_.end() && get(it->second)) return *get(it->second);
        }
        auto value = compute();
        std::lock_guard<std::mutex> lock(mutex_);
        get(slot_of(text)) = value;
        return value;
    }

    // Records facts known without a check (texts of at least kMinText).
    void note(std::string_view text, const TextFacts& known) {
        if (text.size() < kMinText) return;
        std::lock_guard<std::mutex> lock(mutex_);
        slot_of(text) = known;
    }

private:
    TextFacts& slot_of(std::string_view text) {
        const auto it = facts_.find(text);
        if (it != facts_.end()) return it->second;
        if (facts_.size() >= kMaxEntries) facts_.clear();
        return facts_[std::string(text)];
    }

    std::mutex mutex_;
    std::unordered_map<std::string, TextFacts, TextHash, std::equal_to<>> facts_;
};

FactCache& fact_cache() {
    static FactCache cache;
    return cache;
}

bool dump_form_now(std::string_view text) noexcept {
    try {
        return DumpFormChecker(text).run();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool json_is_dump_form(std::string_view text) noexcept {
    try {
        return fact_cache().fact(text, [](TextFacts& f) -> std::optional<bool>& { return f.dump_form; },
                                 [text] { return dump_form_now(text); });
    } catch (...) {
        return dump_form_now(text);  // no memory for the cache
    }
}

bool json_scan_strict(std::string_view text) noexcept { return Checker(text).run(); }

namespace {

// Builds the value of a text that passed the strict check, the same value the
// library's parser builds: members in the order of the text with the last of
// a repeated name kept, non-negative integers unsigned and negative ones
// signed, other numbers as the nearest double. False (and the caller parses)
// for an integer beyond 64 bits, which the parser turns into a double.
class Builder {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    bool build(nlohmann::json& out) {
        skip_space();
        return value(out);
    }

private:
    void skip_space() noexcept {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    void string(std::string& out) {
        const std::size_t end = string_end(text_, pos_);
        decode_string(text_.substr(pos_, end - pos_), out);
        pos_ = end;
    }

    bool number(nlohmann::json& out) {
        const std::size_t start = pos_;
        bool integer = true;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '.' || c == 'e' || c == 'E') {
                integer = false;
            } else if (!is_digit(c) && c != '-' && c != '+') {
                break;
            }
            ++pos_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!integer) {
            double v = 0;
            if (std::from_chars(first, last, v).ec != std::errc()) return false;
            out = v;
            return true;
        }
        if (*first == '-') {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec != std::errc()) return false;
            out = v;
            return true;
        }
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec != std::errc()) return false;
        out = v;
        return true;
    }

    bool value(nlohmann::json& out) {
        switch (text_[pos_]) {
            case '{': {
                out = nlohmann::json::object();
                auto& members = out.get_ref<nlohmann::json::object_t&>();
                ++pos_;
                skip_space();
                if (text_[pos_] == '}') return ++pos_, true;
                std::string key;
                for (;;) {
                    string(key);
                    skip_space();
                    ++pos_;  // ':'
                    skip_space();
                    if (!value(members[key])) return false;
                    skip_space();
                    if (text_[pos_++] == '}') return true;
                    skip_space();  // after ','
                }
            }
            case '[': {
                out = nlohmann::json::array();
                auto& items = out.get_ref<nlohmann::json::array_t&>();
                ++pos_;
                skip_space();
                if (text_[pos_] == ']') return ++pos_, true;
                for (;;) {
                    if (!value(items.emplace_back())) return false;
                    skip_space();
                    if (text_[pos_++] == ']') return true;
                    skip_space();
                }
            }
            case '"': {
                std::string s;
                string(s);
                out = std::move(s);
                return true;
            }
            case 't': pos_ += 4; out = true; return true;
            case 'f': pos_ += 5; out = false; return true;
            case 'n': pos_ += 4; out = nullptr; return true;
            default: return number(out);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<nlohmann::json> json_parse_strict(std::string_view text) {
    if (!json_scan_strict(text)) return std::nullopt;
    return json_build_strict(text);
}

std::optional<nlohmann::json> json_build_strict(std::string_view text) {
    nlohmann::json out;
    if (!Builder(text).build(out)) return std::nullopt;
    return out;
}



std::string_view json_member(std::string_view object, std::string_view key) {
    object = trimmed(object);
    if (object.size() < 2 || object.front() != '{') return {};
    std::string_view found;
    std::string decoded;
    std::size_t i = skip_space_at(object, 1);
    while (i < object.size() && object[i] == '"') {
        const std::size_t key_end = string_end(object, i);
        const std::string_view literal = object.substr(i, key_end - i);
        bool same = false;
        if (literal.find('\\') == std::string_view::npos) {
            same = literal.substr(1, literal.size() - 2) == key;
        } else {
            decode_string(literal, decoded);
            same = decoded == key;
        }
        i = skip_space_at(object, key_end);
        i = skip_space_at(object, i + 1);  // past ':'
        const std::size_t end = value_end(object, i);
        if (same) found = object.substr(i, end - i);
        i = skip_space_at(object, end);
        if (i >= object.size() || object[i] != ',') break;
        i = skip_space_at(object, i + 1);
    }
    return found;
}

bool json_string(std::string_view value, std::string& out) {
    value = trimmed(value);
    if (value.size() < 2 || value.front() != '"') return false;
    decode_string(value, out);
    return true;
}

bool json_integer(std::string_view value, std::int64_t& out) noexcept {
    value = trimmed(value);
    if (value.empty()) return false;
    const bool negative = value.front() == '-';
    const std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty()) return false;
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;  // a fraction, an exponent or no number
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return false;
        out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
        return true;
    }
    out = magnitude > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
    return true;
}

namespace {

SchemaHead schema_head_now(std::string_view schema) {
    SchemaHead head;
    if (json_scan_strict(schema)) {
        const std::size_t first = schema.find_first_not_of(" \t\r\n");
        head.object = first != std::string_view::npos && schema[first] == '{';
        if (head.object) json_string(json_member(schema, "name"), head.name);
        return head;
    }
    const nlohmann::json v = nlohmann::json::parse(schema.begin(), schema.end(), nullptr, false);
    head.object = v.is_object();
    if (!head.object) return head;
    const auto it = v.find("name");
    if (it != v.end() && it->is_string()) head.name = it->get<std::string>();
    return head;
}

}  // namespace

SchemaHead schema_head(std::string_view schema) {
    return fact_cache().fact(schema, [](TextFacts& f) -> std::optional<SchemaHead>& { return f.head; },
                             [schema] { return schema_head_now(schema); });
}

void note_dump_form_schema(std::string_view schema, std::string name) {
    try {
        fact_cache().note(schema, TextFacts{true, SchemaHead{true, std::move(name)}});
    } catch (...) {
        // no memory for the cache: the checks run when asked
    }
}

}  // namespace vesko::text
