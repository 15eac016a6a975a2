#include "base/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/text.hpp"

namespace vesko::secrets {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------
// The table.

enum class Body : std::uint8_t { key, alnum, upper_alnum };

// A token format known by its prefix: at least `min_body` characters of
// `body` after it. For the bare "sk-" the body must also hold a digit or a
// capital, so hyphenated words ("sk-learn-compatible-models") stay.
struct KeyShape {
    std::string_view prefix;
    std::string_view kind;
    std::size_t min_body;
    Body body;
    bool needs_digit_or_capital;
};

// Longer prefixes first: the first row that matches names the kind.
constexpr std::array<KeyShape, 26> kKeyShapes = {{
    {"sk-ant-", "anthropic_key", 20, Body::key, false},
    {"sk-proj-", "openai_key", 20, Body::key, false},
    {"sk-", "openai_key", 16, Body::key, true},
    {"sk_live_", "stripe_key", 16, Body::alnum, false},
    {"sk_test_", "stripe_key", 16, Body::alnum, false},
    {"rk_live_", "stripe_key", 16, Body::alnum, false},
    {"rk_test_", "stripe_key", 16, Body::alnum, false},
    {"whsec_", "stripe_key", 24, Body::alnum, false},
    {"github_pat_", "github_token", 20, Body::key, false},
    {"ghp_", "github_token", 20, Body::key, false},
    {"gho_", "github_token", 20, Body::key, false},
    {"ghs_", "github_token", 20, Body::key, false},
    {"ghu_", "github_token", 20, Body::key, false},
    {"ghr_", "github_token", 20, Body::key, false},
    {"glpat-", "gitlab_token", 20, Body::key, false},
    {"xoxb-", "slack_token", 20, Body::key, false},
    {"xoxp-", "slack_token", 20, Body::key, false},
    {"xoxa-", "slack_token", 20, Body::key, false},
    {"xoxr-", "slack_token", 20, Body::key, false},
    {"xoxs-", "slack_token", 20, Body::key, false},
    {"AIza", "google_api_key", 20, Body::key, false},
    {"hf_", "huggingface_token", 30, Body::alnum, false},
    {"npm_", "npm_token", 30, Body::alnum, false},
    {"pypi-", "pypi_token", 40, Body::key, false},
    {"AKIA", "aws_access_key", 16, Body::upper_alnum, false},
    {"ASIA", "aws_access_key", 16, Body::upper_alnum, false},
}};

// Names whose value is a secret, lower-cased with "-" and "." read as "_".
// A name counts when it ends with one of them ("aws_secret_access_key",
// "GITHUB_TOKEN", "x-api-key", "apitoken"); `whole_part` ones only as a whole
// name or after "_" ("DB_PASS", not "bypass").
struct CredentialName {
    std::string_view word;
    bool whole_part;
};
constexpr std::array<CredentialName, 19> kCredentialNames = {{
    {"password", false},   {"passwd", false},      {"passphrase", false},    {"passcode", false},
    {"secret", false},     {"token", false},       {"apikey", false},        {"api_key", false},
    {"accesskey", false},  {"access_key", false},  {"secretkey", false},     {"secret_key", false},
    {"privatekey", false}, {"private_key", false}, {"authorization", false}, {"credential", false},
    {"credentials", false}, {"pass", true},        {"auth", true},
}};

// Words that open a statement "<word> is <value>".
constexpr std::array<std::string_view, 9> kStatementNames = {
    "password", "passwd", "passphrase", "passcode", "secret", "token", "api key", "access key", "secret key"};

// Scheme words of an authorization value: the secret is the word after.
constexpr std::array<std::string_view, 5> kAuthSchemes = {"bearer", "basic", "token", "digest", "negotiate"};

// curl's options that take "user:password".
constexpr std::array<std::string_view, 4> kCurlUserOptions = {"--proxy-user", "--user", "-U", "-u"};

// Ordinary words that, after "password is" or "password: ", say something
// about the password instead of being it.
constexpr std::string_view kProseWords[] = {
    "a", "above", "all", "also", "always", "an", "and", "any", "argument", "as", "at", "available", "bad",
    "below", "blank", "bool", "both", "but", "by", "bytes", "case", "changed", "correct", "current",
    "default", "different", "disabled", "each", "empty", "enabled", "every", "false", "field", "fine", "flag",
    "for", "from", "gone", "good", "hashed", "header", "her", "here", "hidden", "his", "how", "if", "in",
    "incorrect", "inside", "int", "into", "invalid", "it", "its", "just", "kept", "known", "less", "long",
    "mine", "missing", "more", "my", "needed", "never", "new", "nil", "no", "none", "not", "now", "null",
    "number", "object", "of", "ok", "old", "on", "one", "only", "option", "optional", "or", "our", "out",
    "required", "reset", "safe", "same", "secure", "see", "set", "short", "shown", "so", "some", "still",
    "str", "string", "strong", "text", "that", "the", "their", "then", "there", "this", "to", "too", "true",
    "type", "undefined", "under", "unknown", "unset", "valid", "value", "very", "weak", "what", "when",
    "where", "which", "who", "why", "with", "without", "yours",
};
constexpr std::array<std::string_view, 12> kProseEndings = {"ed",   "ing",  "ly",  "able", "ible", "tion",
                                                            "sion", "ment", "ness", "ful", "less", "ive"};

// Words before "token:" in the messages of parsers and tokenizers.
constexpr std::string_view kParserTokenWords[] = {"bad",     "current", "end",   "expected", "first", "illegal",
                                                  "invalid", "last",    "next",  "path",     "stray", "unexpected",
                                                  "unknown", "unrecognized"};

// Kinds of the rules that are not rows of kKeyShapes.
constexpr std::string_view kPemPrivateKey = "pem_private_key";
constexpr std::string_view kPemBlock = "pem_block";
constexpr std::string_view kJwt = "jwt";
constexpr std::string_view kBearer = "bearer_token";
constexpr std::string_view kAssignment = "credential_assignment";
constexpr std::string_view kStatement = "credential_statement";
constexpr std::string_view kUrlPassword = "url_password";
constexpr std::string_view kCurlPassword = "curl_password";
constexpr std::string_view kHexKey = "hex_key";
constexpr std::string_view kEmail = "email";
constexpr std::array<std::string_view, 10> kRuleKinds = {kPemPrivateKey, kPemBlock,  kJwt,        kBearer,
                                                         kAssignment,    kStatement, kUrlPassword, kCurlPassword,
                                                         kHexKey,        kEmail};

// Bounds of the looks back and ahead around a candidate.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxPemLabel = 64;
constexpr std::size_t kMaxQuoted = 1024;
constexpr std::size_t kMaxAuthority = 2048;
constexpr std::size_t kMinHexKey = 32;
constexpr std::size_t kMinBearer = 8;
constexpr std::size_t kMinJwtHeader = 13;  // "eyJ" and ten more

// ---------------------------------------------------------------------------
// Characters.

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return is_lower(c) || is_upper(c); }
bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }
bool is_key_char(char c) noexcept { return is_alnum(c) || c == '_' || c == '-'; }
bool is_name_char(char c) noexcept { return is_key_char(c) || c == '.'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_space(char c) noexcept { return is_blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) noexcept { return c == '"' || c == '\''; }
bool is_bearer_char(char c) noexcept {
    return is_key_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}
bool fits(Body body, char c) noexcept {
    switch (body) {
        case Body::key: return is_key_char(c);
        case Body::alnum: return is_alnum(c);
        case Body::upper_alnum: return is_upper(c) || is_digit(c);
    }
    return false;
}

// Where an unquoted value ends.
bool ends_value(char c) noexcept {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`':
        case ',': case ';': case '&': case '<': case '>': case ')': case ']': case '}':
            return true;
        default:
            return false;
    }
}

char normalized(char c) noexcept {
    if (is_upper(c)) return static_cast<char>(c - 'A' + 'a');
    return c == '-' || c == '.' ? '_' : c;
}

// ---------------------------------------------------------------------------
// The scan of one text.

class Scan {
public:
    explicit Scan(std::string_view text) : text_(text), lower_(text::ascii_lower(text)) {}

    std::vector<Finding> take() {
        // Stable: of two pieces that cover the same bytes, the rule run first
        // (the more specific one) names the kind.
        std::stable_sort(out_.begin(), out_.end(), [](const Finding& a, const Finding& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
        });
        return std::move(out_);
    }

    void pem_blocks();
    void key_shapes();
    void jwts();
    void bearer_tokens();
    void assignments();
    void statements();
    void url_passwords();
    void curl_passwords();
    void hex_keys();
    void emails();

private:
    std::string_view text_;
    std::string lower_;
    std::vector<Finding> out_;
    bool bare_seen_ = false;

    std::size_t size() const noexcept { return text_.size(); }
    char char_at(std::size_t i) const noexcept { return i < text_.size() ? text_[i] : '\0'; }

    void add(std::size_t begin, std::size_t end, std::size_t value_begin, std::size_t value_end,
             std::string_view kind) {
        if (masked_already(value_begin)) {
            add_bare(begin, end, kind);
        } else {
            out_.push_back({begin, end, value_begin, value_end, kind});
        }
    }
    // Only the first bare marker is kept: one is all a caller can use.
    void add_bare(std::size_t begin, std::size_t end, std::string_view kind) {
        if (bare_seen_) return;
        bare_seen_ = true;
        out_.push_back({begin, end, end, end, kind});
    }

    // A marker of an earlier pass ("[REDACTED", "«REDACTED»") is no secret.
    bool masked_already(std::size_t at) const noexcept {
        const std::string_view rest = text_.substr(std::min(at, size()));
        return rest.rfind("[REDACTED", 0) == 0 || rest.rfind("\u00abREDACTED\u00bb", 0) == 0;
    }

    std::size_t run(std::size_t from, bool (*fits_char)(char) noexcept) const noexcept {
        while (from < size() && fits_char(text_[from])) ++from;
        return from;
    }
    std::size_t skip_blanks(std::size_t from, std::size_t limit = npos) const noexcept {
        for (std::size_t n = 0; from < size() && is_blank(text_[from]) && n < limit; ++n) ++from;
        return from;
    }
    std::size_t skip_blanks_back(std::size_t from, std::size_t limit) const noexcept {
        for (std::size_t n = 0; from > 0 && is_blank(text_[from - 1]) && n < limit; ++n) --from;
        return from;
    }
    // Whether the name that ends at `end` is a long option ("--password").
    bool option_before(std::size_t end) const noexcept {
        std::size_t begin = end;
        while (begin > 0 && end - begin < kMaxNameLength && is_name_char(text_[begin - 1])) --begin;
        return (begin == 0 || !is_name_char(text_[begin - 1])) && text_.compare(begin, 2, "--") == 0;
    }
    bool word_start(std::size_t i) const noexcept { return i == 0 || !is_alnum(text_[i - 1]); }
    bool word_end(std::size_t i) const noexcept { return i >= size() || !is_alnum(text_[i]); }
    bool lower_has(std::size_t at, std::string_view word) const noexcept {
        return lower_.compare(at, word.size(), word) == 0;
    }

    bool parser_token(std::size_t word, std::size_t name_end) const;
    bool is_reference(std::size_t begin, std::size_t end) const noexcept;
    // The name that ends at `name_end`: where its credential word begins, or
    // npos when it ends with none.
    std::size_t credential_word_start(std::size_t name_end, bool also_key) const noexcept;
    // [begin, end) of the value at `from`, quotes left out; `quoted` says
    // whether quotes enclosed it.
    struct Value {
        std::size_t begin, end;
        bool quoted;
    };
    Value value_at(std::size_t from) const noexcept;
};

std::size_t Scan::credential_word_start(std::size_t name_end, bool also_key) const noexcept {
    std::size_t name_begin = name_end;
    while (name_begin > 0 && name_end - name_begin < kMaxNameLength && is_name_char(text_[name_begin - 1])) --name_begin;
    if (name_begin == name_end) return npos;
    auto ends_with = [&](std::string_view word, bool whole_part) -> std::size_t {
        if (name_end - name_begin < word.size()) return npos;
        const std::size_t start = name_end - word.size();
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (normalized(text_[start + k]) != word[k]) return npos;
        }
        if (whole_part && start > name_begin && normalized(text_[start - 1]) != '_') return npos;
        return start;
    };
    for (const CredentialName& name : kCredentialNames) {
        if (const std::size_t start = ends_with(name.word, name.whole_part); start != npos) return start;
    }
    return also_key ? ends_with("key", true) : npos;
}

Scan::Value Scan::value_at(std::size_t from) const noexcept {
    if (from < size() && is_quote(text_[from])) {
        const char quote = text_[from];
        for (std::size_t k = from + 1; k < size() && k - from <= kMaxQuoted && text_[k] != '\n'; ++k) {
            if (text_[k] == quote) return {from + 1, k, true};
        }
        ++from;  // no closing quote: read on as unquoted
    }
    std::size_t end = from;
    while (end < size() && !ends_value(text_[end])) ++end;
    return {from, end, false};
}

// Whether an unquoted word after "password is" or "password: " is a secret
// rather than prose: anything with a digit, a symbol or a capital after its
// first letter is; a plain word is unless it is a common one or has a common
// English ending. A hyphenated word is judged by its last part.
bool looks_like_secret(std::string_view word) {
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == '!' || word.back() == '?' ||
                             word.back() == ':')) {
        word.remove_suffix(1);
    }
    if (word.empty()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        const char c = word[k];
        const bool letter = is_alpha(c) || static_cast<unsigned char>(c) >= 0x80 || (c == '-' && k > 0);
        if (!letter || (k > 0 && is_upper(c))) return true;
    }
    std::string lower = text::ascii_lower(word);
    if (const std::size_t dash = lower.rfind('-'); dash != std::string::npos) lower.erase(0, dash + 1);
    if (std::find(std::begin(kProseWords), std::end(kProseWords), lower) != std::end(kProseWords)) return false;
    for (std::string_view ending : kProseEndings) {
        if (lower.size() > ending.size() + 2 && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The rules.

void Scan::pem_blocks() {
    static constexpr std::string_view kBegin = "-----begin ";
    static constexpr std::string_view kEnd = "-----end";
    static constexpr std::string_view kDashes = "-----";
    for (std::size_t at = lower_.find(kBegin); at != npos; at = lower_.find(kBegin, at)) {
        const std::size_t label = at + kBegin.size();
        std::size_t label_end = label;
        while (label_end < size() && label_end - label < kMaxPemLabel && text_[label_end] != '-' &&
               text_[label_end] != '\n') {
            ++label_end;
        }
        if (!lower_has(label_end, kDashes)) {
            at = label;
            continue;
        }
        const std::string_view kind =
            std::string_view(lower_).substr(label, label_end - label).find("private key") != npos ? kPemPrivateKey
                                                                                                  : kPemBlock;
        const std::size_t body = label_end + kDashes.size();
        const std::size_t end_line = lower_.find(kEnd, body);
        std::size_t body_end = size(), end = size();
        if (end_line != npos) {
            body_end = end_line;
            end = end_line + kEnd.size();
            for (std::size_t k = end; k < size() && k - end < kMaxPemLabel && text_[k] != '\n'; ++k) {
                if (lower_has(k, kDashes)) {
                    end = k + kDashes.size();
                    break;
                }
            }
        }
        add(at, end, body, body_end, kind);
        at = end;
    }
}

// Whether some row of kKeyShapes begins with the byte.
constexpr std::array<bool, 256> key_shape_starts() {
    std::array<bool, 256> starts{};
    for (const KeyShape& shape : kKeyShapes) starts[static_cast<unsigned char>(shape.prefix[0])] = true;
    return starts;
}
constexpr std::array<bool, 256> kKeyShapeStarts = key_shape_starts();

void Scan::key_shapes() {
    for (std::size_t i = 0; i < size(); ++i) {
        if (!kKeyShapeStarts[static_cast<unsigned char>(text_[i])] || (i > 0 && is_key_char(text_[i - 1]))) continue;
        for (const KeyShape& shape : kKeyShapes) {
            if (shape.prefix[0] != text_[i] || text_.compare(i, shape.prefix.size(), shape.prefix) != 0) continue;
            const std::size_t body = i + shape.prefix.size();
            std::size_t end = body;
            bool digit_or_capital = false;
            while (end < size() && fits(shape.body, text_[end])) {
                digit_or_capital = digit_or_capital || is_digit(text_[end]) || is_upper(text_[end]);
                ++end;
            }
            if (end - body < shape.min_body || (shape.needs_digit_or_capital && !digit_or_capital)) continue;
            add(i, end, i, end, shape.kind);
            i = end - 1;
            break;
        }
    }
}

void Scan::jwts() {
    for (std::size_t at = text_.find("eyJ"); at != npos; at = text_.find("eyJ", at + 1)) {
        if (at > 0 && is_key_char(text_[at - 1])) continue;
        const std::size_t header_end = run(at, is_key_char);
        if (header_end - at < kMinJwtHeader || char_at(header_end) != '.') {
            at = header_end;
            continue;
        }
        const std::size_t payload_end = run(header_end + 1, is_key_char);
        if (payload_end == header_end + 1 || char_at(payload_end) != '.') {
            at = payload_end;
            continue;
        }
        const std::size_t end = run(payload_end + 1, is_key_char);
        add(at, end, at, end, kJwt);
        at = end;
    }
}

void Scan::bearer_tokens() {
    static constexpr std::string_view kWord = "bearer";
    for (std::size_t at = lower_.find(kWord); at != npos; at = lower_.find(kWord, at + 1)) {
        const std::size_t after = at + kWord.size();
        if (!word_start(at) || char_at(after) != ' ') continue;
        const std::size_t token = skip_blanks(after);
        const std::size_t end = run(token, is_bearer_char);
        bool all_lower = true;
        for (std::size_t k = token; k < end && all_lower; ++k) all_lower = is_lower(text_[k]);
        if (end - token >= kMinBearer && !all_lower) {
            add(at, end, token, end, kBearer);
            at = end;
        } else {
            add_bare(at, after, kBearer);
        }
    }
}

// "name=value", "name: value", "\"name\": \"value\"", "--name value".
void Scan::assignments() {
    for (std::size_t i = 0; i < size(); ++i) {
        const char c = text_[i];
        const bool option_gap = is_blank(c) && i >= 3 && is_name_char(text_[i - 1]) && option_before(i);
        if (c != '=' && c != ':' && !option_gap) continue;
        if (c == ':' && (char_at(i + 1) == ':' || char_at(i + 1) == '/' || (i > 0 && text_[i - 1] == ':'))) continue;
        // The name before the separator, past blanks and a closing quote.
        std::size_t name_end = i;
        if (!option_gap) {
            name_end = skip_blanks_back(i, 4);
            if (name_end > 0 && is_quote(text_[name_end - 1])) --name_end;
        }
        const std::size_t word = credential_word_start(name_end, false);
        if (word == npos) continue;
        // The value after it, past a second "=" (":=", "=="), blanks and an
        // authorization scheme word.
        std::size_t from = i + 1;
        if (!option_gap && char_at(from) == '=') ++from;
        const std::size_t gap_begin = from;
        from = skip_blanks(from);
        const bool spaced = option_gap || from > gap_begin;
        Value value = value_at(from);
        if (!value.quoted) {
            for (std::string_view scheme : kAuthSchemes) {
                if (value.end - value.begin == scheme.size() && lower_has(value.begin, scheme) &&
                    is_blank(char_at(value.end))) {
                    value = value_at(skip_blanks(value.end));
                    break;
                }
            }
        }
        const bool empty = value.end == value.begin || (option_gap && char_at(value.begin) == '-') ||
                           (!value.quoted && is_reference(value.begin, value.end));
        const bool prose = spaced && (c == ':' || option_gap) && !value.quoted &&
                           (!looks_like_secret(text_.substr(value.begin, value.end - value.begin)) ||
                            (c == ':' && parser_token(word, name_end)));
        if (empty || prose) {
            if (!option_gap) add_bare(word, i + 1, kAssignment);
            continue;
        }
        const std::size_t end = value.end + (value.quoted ? 1 : 0);
        add(word, end, value.begin, value.end, kAssignment);
        i = end - 1;
    }
}

// Whether the unquoted value [begin, end) names a secret kept elsewhere
// rather than being one: a variable or a structure ("$DB_PASSWORD",
// "${{ secrets.X }}", "{\"type\": ...", "%s"), a call or subscript
// ("getpass()", "os.environ[...]"), or a credential word alone or as the
// last member of a dotted name ("password=password", "token=self.token";
// not "password=mysecret").
bool Scan::is_reference(std::size_t begin, std::size_t end) const noexcept {
    if (begin == end) return false;
    const char first = text_[begin];
    if (first == '$' || first == '{' || first == '[' || first == '(' || first == '<' || first == '%') return true;
    const std::string_view value = text_.substr(begin, end - begin);
    if (value.find_first_of("([") != npos) return true;
    if (run(begin, is_name_char) != end) return false;
    const std::size_t word = credential_word_start(end, false);
    return word == begin || (word != npos && text_[word - 1] == '.');
}

// Whether the name [word, name_end) is the word "token" of a parser's or
// tokenizer's message ("unexpected token: foo", "path token: a/b").
bool Scan::parser_token(std::size_t word, std::size_t name_end) const {
    if (name_end - word != 5 || !lower_has(word, "token")) return false;
    const std::size_t before_end = skip_blanks_back(word, 4);
    if (before_end == word) return false;
    std::size_t before = before_end;
    while (before > 0 && before_end - before < kMaxNameLength && is_alpha(text_[before - 1])) --before;
    const std::string_view previous = std::string_view(lower_).substr(before, before_end - before);
    return std::find(std::begin(kParserTokenWords), std::end(kParserTokenWords), previous) != std::end(kParserTokenWords);
}

// "the admin password is hunter2", "the token for staging was 'x y'".
void Scan::statements() {
    for (std::string_view name : kStatementNames) {
        for (std::size_t at = lower_.find(name); at != npos; at = lower_.find(name, at + 1)) {
            std::size_t p = at + name.size();
            if (char_at(p) == 's') ++p;
            if (!word_start(at) || !word_end(p)) continue;
            auto next_word = [&](std::size_t from, std::string_view word) {
                const std::size_t w = skip_blanks(from, 4);
                return w > from && lower_has(w, word) && word_end(w + word.size()) ? w + word.size() : npos;
            };
            // An optional "for <word>" or "of <word>".
            for (std::string_view link : {std::string_view("for"), std::string_view("of")}) {
                if (const std::size_t l = next_word(p, link); l != npos) {
                    const std::size_t w = skip_blanks(l, 4);
                    const std::size_t w_end = run(w, is_name_char);
                    if (w > l && w_end > w) p = w_end;
                    break;
                }
            }
            std::size_t verb = next_word(p, "is");
            if (verb == npos) verb = next_word(p, "was");
            if (verb == npos) continue;
            for (std::string_view filler : {std::string_view("now"), std::string_view("still")}) {
                if (const std::size_t f = next_word(verb, filler); f != npos) verb = f;
            }
            if (const std::size_t f = next_word(verb, "set"); f != npos) {
                if (const std::size_t t = next_word(f, "to"); t != npos) verb = t;
            }
            const std::size_t from = skip_blanks(verb, 4);
            if (from == verb) continue;
            Value value = value_at(from);
            if (!value.quoted) {
                // Prose names one word as the secret: it runs to the next
                // blank or quote, so a password holding '&', ',' or ';' is
                // masked whole, and loses only the sentence's punctuation.
                while (value.end < size() && !is_space(text_[value.end]) && !is_quote(text_[value.end]) &&
                       text_[value.end] != '`') {
                    ++value.end;
                }
                while (value.end > value.begin && std::string_view(".,;:!?)]}>").find(text_[value.end - 1]) != npos) {
                    --value.end;
                }
            }
            if (value.end == value.begin) continue;
            if (!value.quoted && (is_reference(value.begin, value.end) ||
                                  !looks_like_secret(text_.substr(value.begin, value.end - value.begin)))) {
                continue;
            }
            add(value.begin, value.end, value.begin, value.end, kStatement);
            at = value.end;
        }
    }
}

// "scheme://user:password@host...": the password, whatever the host.
void Scan::url_passwords() {
    for (std::size_t at = text_.find("://"); at != npos; at = text_.find("://", at + 3)) {
        if (at == 0 || !is_alpha(text_[at - 1])) continue;
        const std::size_t start = at + 3;
        std::size_t end = start;
        std::size_t last_at = npos;
        while (end < size() && end - start < kMaxAuthority) {
            const char c = text_[end];
            if (c == '/' || c == '?' || c == '#' || is_space(c) || is_quote(c) || c == '<' || c == '>' || c == '`') break;
            if (c == '@') last_at = end;
            ++end;
        }
        if (last_at == npos) continue;
        const std::size_t colon = text_.substr(start, last_at - start).find(':');
        if (colon == npos || start + colon + 1 == last_at) continue;
        add(start + colon + 1, last_at, start + colon + 1, last_at, kUrlPassword);
        at = end - 3;  // the next search starts after the authority
    }
}

// "curl -u user:password", also across "\" line continuations.
void Scan::curl_passwords() {
    static constexpr std::string_view kCurl = "curl";
    for (std::size_t at = lower_.find(kCurl); at != npos; at = lower_.find(kCurl, at + 1)) {
        if ((at > 0 && is_key_char(text_[at - 1])) || !is_blank(char_at(at + kCurl.size()))) continue;
        // The command: to the end of its line, continuations included.
        std::size_t end = at;
        for (;;) {
            end = text_.find('\n', end);
            if (end == npos) {
                end = size();
                break;
            }
            std::size_t back = end;
            if (back > 0 && text_[back - 1] == '\r') --back;
            if (back == 0 || text_[back - 1] != '\\') break;
            ++end;
        }
        for (std::size_t i = at + kCurl.size(); i < end; ++i) {
            if (!is_space(text_[i - 1]) || text_[i] != '-') continue;
            for (std::string_view option : kCurlUserOptions) {
                if (text_.compare(i, option.size(), option) != 0) continue;
                std::size_t from = i + option.size();
                const bool long_option = option[1] == '-';
                if (long_option && char_at(from) == '=') {
                    ++from;
                } else if (is_blank(char_at(from))) {
                    from = skip_blanks(from);
                } else if (long_option || from >= end) {
                    continue;  // "--username", "--users": another option
                }
                Value value = value_at(from);
                if (!value.quoted) value.end = std::min(value.end, end);
                const std::size_t colon = text_.substr(value.begin, value.end - value.begin).find(':');
                if (colon != npos && value.begin + colon + 1 < value.end) {
                    add(value.begin + colon + 1, value.end, value.begin + colon + 1, value.end, kCurlPassword);
                }
                i = std::max(i, value.end);
                break;
            }
        }
        at = end;
    }
}

// 32 or more hex digits after a key-like name: "api key 3f9a...", "token:
// \"3f9a...\"", "the secret key is 3f9a...".
void Scan::hex_keys() {
    for (std::size_t i = 0; i < size(); ++i) {
        if (!is_hex(text_[i]) || (i > 0 && is_alnum(text_[i - 1]))) continue;
        const std::size_t end = run(i, is_hex);
        if (end - i < kMinHexKey || (end < size() && is_alnum(text_[end]))) {
            i = end;
            continue;
        }
        // Back over a quote, blanks, a separator or "is"/"was", blanks, a quote.
        std::size_t p = i;
        if (p > 0 && is_quote(text_[p - 1])) --p;
        p = skip_blanks_back(p, 4);
        if (p > 0 && (text_[p - 1] == '=' || text_[p - 1] == ':')) {
            --p;
        } else {
            for (std::string_view verb : {std::string_view("is"), std::string_view("was")}) {
                if (p > verb.size() && lower_.compare(p - verb.size(), verb.size(), verb) == 0 &&
                    is_blank(text_[p - verb.size() - 1])) {
                    p -= verb.size();
                    break;
                }
            }
        }
        p = skip_blanks_back(p, 4);
        if (p > 0 && is_quote(text_[p - 1])) --p;
        if (credential_word_start(p, true) != npos) add(i, end, i, end, kHexKey);
        i = end;
    }
}

void Scan::emails() {
    static constexpr std::size_t kMaxLocal = 64;
    auto local_char = [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; };
    auto domain_char = [](char c) { return is_alnum(c) || c == '.' || c == '-'; };
    for (std::size_t at = text_.find('@'); at != npos; at = text_.find('@', at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && at - begin < kMaxLocal && local_char(text_[begin - 1])) --begin;
        if (begin == at) continue;
        std::size_t end = at + 1;
        while (end < size() && domain_char(text_[end])) ++end;
        // The last label is the top-level domain: two or more letters.
        while (end > at + 1 && (text_[end - 1] == '.' || text_[end - 1] == '-')) --end;
        std::size_t dot = end;
        while (dot > at + 1 && text_[dot - 1] != '.') --dot;
        if (dot <= at + 2 || end - dot < 2) continue;
        bool letters = true;
        for (std::size_t k = dot; k < end && letters; ++k) letters = is_alpha(text_[k]);
        if (!letters) continue;
        add(begin, end, begin, end, kEmail);
        at = end - 1;
    }
}

}  // namespace

std::vector<Finding> find(std::string_view text, Scope scope) {
    Scan scan(text);
    scan.pem_blocks();
    scan.key_shapes();
    scan.jwts();
    scan.bearer_tokens();
    scan.assignments();
    scan.statements();
    scan.url_passwords();
    scan.curl_passwords();
    scan.hex_keys();
    if (scope == Scope::personal) scan.emails();
    return scan.take();
}

bool carries_credential(std::string_view text) { return !find(text).empty(); }

bool is_kind(std::string_view name) noexcept {
    for (const KeyShape& shape : kKeyShapes) {
        if (shape.kind == name) return true;
    }
    return std::find(kRuleKinds.begin(), kRuleKinds.end(), name) != kRuleKinds.end();
}

std::string mask(std::string_view text, const std::vector<Finding>& findings, Cut cut,
                 const std::function<std::string(std::string_view kind)>& marker) {
    struct Span {
        std::size_t begin, end;
        std::string_view kind;
    };
    std::vector<Span> spans;
    spans.reserve(findings.size());
    for (const Finding& f : findings) {
        if (f.bare()) continue;
        if (cut == Cut::whole) {
            spans.push_back({f.begin, f.end, f.kind});
        } else {
            spans.push_back({f.value_begin, f.value_end, f.kind});
        }
    }
    if (spans.empty()) return std::string(text);
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t k = 0; k < spans.size();) {
        const Span first = spans[k];
        std::size_t end = first.end;
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
        out.append(text.substr(copied, first.begin - copied));
        out.append(marker(first.kind));
        copied = std::min(end, text.size());
    }
    out.append(text.substr(copied));
    return out;
}

std::string mask(std::string_view text, const std::vector<Finding>& findings, Cut cut, std::string_view marker) {
    return mask(text, findings, cut, [marker](std::string_view) { return std::string(marker); });
}

}  // namespace vesko::secrets
