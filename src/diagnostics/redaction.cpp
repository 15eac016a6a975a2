#include "diagnostics/redaction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.hpp"

namespace vesko::redaction {
namespace {

using vesko::text::ascii_lower;

// Matched anywhere in the lower-cased text; the value that follows is masked.
// "private key-----" ends every PEM private key header (RSA, EC, OPENSSH,
// PKCS#8); there the whole key body up to its "-----END" line is masked.
constexpr std::array<std::string_view, 12> kCredentialTextFragments = {
    "bearer ", "x-api-key:", "api-key:", "api_key:", "authorization:", "api_key=", "apikey=",
    "password=", "passwd=", "secret=", "token=", "private key-----"};
constexpr std::string_view kPemFragment = "private key-----";
constexpr std::string_view kPemEnd = "-----end";

// Prefixes of well-known API key formats; a match needs a word boundary
// before the prefix and at least kKeyBodyMin key characters after it.
constexpr std::array<std::string_view, 10> kKeyPrefixes = {
    "sk-", "ghp_", "gho_", "ghs_", "ghu_", "github_pat_", "xoxb-", "xoxp-", "glpat-", "AIza"};
constexpr std::size_t kKeyBodyMin = 20;

// Words of an authorization value that name its scheme, not its secret.
constexpr std::array<std::string_view, 3> kAuthSchemes = {"bearer", "basic", "token"};

bool is_key_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

std::size_t key_run_length(std::string_view text, std::size_t from) noexcept {
    std::size_t n = 0;
    while (from + n < text.size() && is_key_char(text[from + n])) ++n;
    return n;
}

bool ends_value(char c) noexcept {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`':
        case ',': case ';': case '&': case '<': case '>': case ')': case ']': case '}':
            return true;
        default:
            return false;
    }
}

std::size_t skip_blanks(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

std::size_t value_end(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && !ends_value(text[at])) ++at;
    return at;
}

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end)

// The value after a credential fragment that ends at `at`.
void mark_value(std::string_view text, std::string_view lower, std::size_t at,
                std::vector<Span>& spans) {
    at = skip_blanks(text, at);
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
    std::size_t end = value_end(text, at);
    for (std::string_view scheme : kAuthSchemes) {
        if (end - at == scheme.size() && lower.substr(at, scheme.size()) == scheme) {
            at = skip_blanks(text, end);
            end = value_end(text, at);
            break;
        }
    }
    if (text.substr(at, kMask.size()) == kMask) return;  // masked already
    if (end > at) spans.emplace_back(at, end);
}

// Key-shaped tokens: [begin, end) of each.
void mark_key_shapes(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && is_key_char(text[i - 1])) continue;
        std::string_view rest = text.substr(i);
        for (std::string_view prefix : kKeyPrefixes) {
            if (rest.substr(0, prefix.size()) != prefix) continue;
            std::size_t body = key_run_length(text, i + prefix.size());
            if (body >= kKeyBodyMin) {
                spans.emplace_back(i, i + prefix.size() + body);
                i += prefix.size() + body - 1;
                break;
            }
        }
    }
}

std::vector<Span> credential_spans(std::string_view text) {
    std::vector<Span> spans;
    const std::string lower = ascii_lower(text);
    for (std::string_view fragment : kCredentialTextFragments) {
        for (std::size_t p = lower.find(fragment); p != std::string::npos;
             p = lower.find(fragment, p + fragment.size())) {
            const std::size_t after = p + fragment.size();
            if (fragment == kPemFragment) {
                std::size_t end = lower.find(kPemEnd, after);
                if (end == std::string::npos) end = text.size();
                if (end > after) spans.emplace_back(after, end);
            } else {
                mark_value(text, lower, after, spans);
            }
        }
    }
    mark_key_shapes(text, spans);
    return spans;
}

std::string apply_spans(std::string_view text, std::vector<Span> spans) {
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t k = 0; k < spans.size();) {
        std::size_t begin = spans[k].first;
        std::size_t end = spans[k].second;
        for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
        if (begin < copied) begin = copied;
        out.append(text.substr(copied, begin - copied));
        out.append(kMask);
        copied = std::max(copied, end);
    }
    out.append(text.substr(copied));
    return out;
}

// The registered secrets: counts by value, and a snapshot (longest first)
// that readers take without holding the lock while they mask.
struct Registry {
    std::mutex mutex;
    std::map<std::string, int, std::less<>> counts;
    std::shared_ptr<const std::vector<std::string>> snapshot =
        std::make_shared<const std::vector<std::string>>();
    std::atomic<bool> any{false};

    void rebuild() {
        auto values = std::make_shared<std::vector<std::string>>();
        for (const auto& [value, count] : counts) values->push_back(value);
        std::sort(values->begin(), values->end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        snapshot = std::move(values);
        any.store(!counts.empty(), std::memory_order_relaxed);
    }
};

Registry& registry() {
    // Never destroyed: trace records written from late static destructors
    // still find it.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

bool any_secret_registered() noexcept { return registry().any.load(std::memory_order_relaxed); }

std::string mask_registered_secrets(std::string_view text) {
    if (!any_secret_registered()) return std::string(text);
    std::shared_ptr<const std::vector<std::string>> values;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        values = r.snapshot;
    }
    std::string out(text);
    for (const std::string& secret : *values) {
        for (std::size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + kMask.size())) {
            out.replace(p, secret.size(), kMask);
        }
    }
    return out;
}

std::string mask_credentials(std::string_view text) { return apply_spans(text, credential_spans(text)); }

bool is_credential_bearing(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (std::string_view fragment : kCredentialTextFragments) {
        if (lower.find(fragment) != std::string::npos) return true;
    }
    std::vector<Span> spans;
    mark_key_shapes(text, spans);
    return !spans.empty();
}

std::string redact(std::string_view text) { return mask_registered_secrets(mask_credentials(text)); }

SecretScope::~SecretScope() {
    if (values_.empty()) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::string& value : values_) {
        auto it = r.counts.find(value);
        if (it != r.counts.end() && --it->second <= 0) r.counts.erase(it);
    }
    r.rebuild();
}

void SecretScope::add(std::string_view value) {
    if (value.size() < kMinSecretLength) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);  // also guards values_
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.emplace_back(value);
    auto [it, inserted] = r.counts.try_emplace(std::string(value), 0);
    ++it->second;
    if (inserted) r.rebuild();
}

}  // namespace vesko::redaction
