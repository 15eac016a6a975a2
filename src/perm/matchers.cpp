/*
 * Implements the matching primitives declared in the header. glob_matches turns a path glob into
 * 16-bit tokens and fills one boolean row per token, from the last token back to the first, over
 * the text. wildcard_matches walks pattern and text together and keeps only the most recent "*" as
 * a point to return to. url_host hands the URL to libcurl's parser and then normalises the host it
 * gets back. The path helpers produce the "/"-separated UTF-8 text that the globs are matched
 * against. fold supplies the ASCII-only case folding that both matchers use.
 */
#include "perm/matchers.hpp"

#include <cstdint>
#include <vector>

#include <curl/curl.h>

#include "base/path_text.hpp"

namespace vesko {

// When weakly_canonical fails, the input comes back exactly as given, not normalised, which is
// where this differs from canonical_or_normal.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return path;
    return resolved;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return utf8_path(text);
}

}  // namespace vesko

namespace vesko::perm {
namespace {

// Folds only ASCII letters, so the bytes of a multi-byte UTF-8 character never change.
char fold(char c, bool case_insensitive) {
    if (case_insensitive && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

// These values occupy the low byte of a token; literal is 0 so that a literal token is just its
// byte shifted into the high byte.
enum GlobKind : std::uint8_t {
    literal = 0,
    one_char = 1,
    any_segment = 2,
    any_deep = 3,
    any_dirs = 4,
    tail_dirs = 5,
};

// Token: kind in the low byte, the literal byte in the high byte.
std::vector<std::uint16_t> tokenize_glob(std::string_view pattern) {
    std::vector<std::uint16_t> tokens;
    tokens.reserve(pattern.size());
    std::size_t i = 0;
    while (i < pattern.size()) {
        const std::size_t r = pattern.size() - i;
        if (r >= 4 && pattern.compare(i, 4, "/**/") == 0) {
            tokens.push_back(any_dirs);
            i += 4;
        } else if (r == 3 && pattern.compare(i, 3, "/**") == 0) {
            tokens.push_back(tail_dirs);
            i += 3;
        } else if (r >= 2 && pattern.compare(i, 2, "**") == 0) {
            tokens.push_back(any_deep);
            i += 2;
            while (i < pattern.size() && pattern[i] == '*') ++i;
        } else if (pattern[i] == '*') {
            tokens.push_back(any_segment);
            ++i;
        } else if (pattern[i] == '?') {
            tokens.push_back(one_char);
            ++i;
        } else {
            const auto byte = static_cast<unsigned char>(pattern[i]);
            tokens.push_back(static_cast<std::uint16_t>(literal | (byte << 8)));
            ++i;
        }
    }
    return tokens;
}

}  // namespace

// The lead check only rejects early; the token rows below still cover the whole pattern, lead
// included.
bool glob_matches(std::string_view pattern, std::string_view text, bool case_insensitive) {
    // Every match begins with the pattern's literal lead (the text before its
    // first wildcard); the "/" in front of a final "/**" is optional. Testing
    // it first spares the row work for the common miss.
    std::size_t lead = pattern.find_first_of("*?");
    if (lead == std::string_view::npos) lead = pattern.size();
    if (lead > 0 && pattern.substr(lead - 1) == "/**") --lead;
    if (text.size() < lead) return false;
    for (std::size_t i = 0; i < lead; ++i) {
        if (fold(text[i], case_insensitive) != fold(pattern[i], case_insensitive)) return false;
    }
    // A pattern with no wildcard matches only a text of exactly its length, compared with folding.
    if (lead == pattern.size()) return text.size() == lead;

    const std::vector<std::uint16_t> tokens = tokenize_glob(pattern);
    const std::size_t n = text.size();
    // after[j]: the tokens after the current one match text[j..n).
    std::vector<char> after(n + 1, 0);
    std::vector<char> now(n + 1, 0);
    // reach[i] is set when some "/" at position k ≥ i has after[k+1] set, meaning a slash at or
    // beyond i from which the rest of the pattern matches.
    std::vector<char> reach(n + 2, 0);
    after[n] = 1;
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const auto kind = static_cast<GlobKind>(tokens[t] & 0xff);
        const char lit = static_cast<char>(tokens[t] >> 8);
        if (kind == any_dirs) {
            reach[n] = 0;
            for (std::size_t i = n; i-- > 0;) {
                reach[i] = (text[i] == '/' && after[i + 1]) || reach[i + 1];
            }
        }
        for (std::size_t j = n + 1; j-- > 0;) {
            const bool in = j < n;
            bool v = false;
            switch (kind) {
                case literal:
                    v = in && fold(text[j], case_insensitive) == fold(lit, case_insensitive) && after[j + 1];
                    break;
                case one_char:
                    v = in && text[j] != '/' && after[j + 1];
                    break;
                case any_segment:
                    // Either the token matches nothing (after[j]) or it takes one non-"/" byte and
                    // stays the same token (now[j+1]). Because j descends, now[j+1] is already
                    // filled.
                    v = after[j] || (in && text[j] != '/' && now[j + 1]);
                    break;
                case any_deep:
                    v = after[j] || (in && now[j + 1]);
                    break;
                case any_dirs:
                    v = in && text[j] == '/' && (after[j + 1] || (j + 1 < n && reach[j + 1]));
                    break;
                case tail_dirs:
                    v = !in || text[j] == '/';
                    break;
            }
            now[j] = v ? 1 : 0;
        }
        after.swap(now);
    }
    // After the final swap, after holds the row of the first token.
    return after[0] != 0;
}

bool wildcard_matches(std::string_view pattern, std::string_view text, bool case_insensitive) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p;
            mark = t;
            ++p;
        } else if (p < pattern.size() &&
                   fold(pattern[p], case_insensitive) == fold(text[t], case_insensitive)) {
            ++p;
            ++t;
        } else if (star == std::string_view::npos) {
            return false;
        } else {
            // On a mismatch, the last "*" absorbs one more byte and matching resumes just after
            // it. For "a*c" against "abc", the c first meets b, mark moves to 2, and c then
            // matches.
            ++mark;
            t = mark;
            p = star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> url_host(std::string_view url) {
    // A bare "host/path" without "://" yields no host.
    if (url.size() < 3 || url.find("://") == std::string_view::npos) return std::nullopt;
    // A NUL would end the text for libcurl before the end we were given.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    // libcurl's own parser: the host a rule is judged on is the host the
    // request goes to. Its reading differs from a browser's: a backslash is
    // not a separator, so in "http://a\\@b/" the host is "b" ("a\\" is user
    // information); an authority with two "@", a backslash in the host or a
    // bad port is refused, and then there is no host.
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    const std::string text(url);
    char* host = nullptr;
    // CURLU_NON_SUPPORT_SCHEME makes libcurl also parse schemes it cannot fetch itself, so those
    // URLs still give a host.
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) rc = curl_url_get(handle, CURLUPART_HOST, &host, 0);
    std::string out;
    if (rc == CURLUE_OK && host != nullptr) out = host;
    curl_free(host);
    curl_url_cleanup(handle);
    // "[::1]" becomes "::1".
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
    out = ascii_lower(out);
    // "example.com." becomes "example.com".
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

std::filesystem::path canonical_or_normal(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return path.lexically_normal();
    return resolved;
}

bool is_absolute_path_text(std::string_view text, bool windows) noexcept {
    if (!text.empty() && text.front() == '/') return true;
    if (windows) {
        if (!text.empty() && text.front() == '\\') return true;
        // A drive-relative "C:x" is not absolute here, so join_if_relative joins it to the base.
        if (text.size() >= 3 &&
            ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
            text[1] == ':' && (text[2] == '/' || text[2] == '\\')) {
            return true;
        }
    }
    return false;
}

std::filesystem::path join_if_relative(const std::filesystem::path& base, std::string_view text,
                                       bool windows) {
    std::filesystem::path p = path_from_utf8(text);
    // The text test catches "C:\x" on POSIX and "/x" where std::filesystem requires a root name;
    // p.is_absolute() covers this platform's own forms.
    if (is_absolute_path_text(text, windows) || p.is_absolute()) return p;
    // With an empty base, a relative text stays relative.
    if (base.empty()) return p;
    return base / p;
}

std::string path_match_text(const std::filesystem::path& path) {
    std::string text = generic_utf8(path);
    // "/" stays "/", and "a/b/" becomes "a/b".
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace vesko::perm
