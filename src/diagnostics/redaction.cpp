/*
 * Masks secrets in text in two passes: the shared table of credential shapes, then each value
 * registered by a live SecretScope. One process-wide Registry counts registrations under its mutex
 * and, whenever the set of values changes, publishes a new length-sorted snapshot that maskers
 * copy under the lock and then scan without it.
 */
#include "diagnostics/redaction.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/secret_scan.hpp"

namespace vesko::redaction {
namespace {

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
        // Longest first, so a secret containing a shorter one is masked whole: with "password" and
        // "password123" registered, masking "password" first would leave "[REDACTED]123" and the
        // longer value would no longer match.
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

// Every occurrence of `secret` in `text` replaced by the mask, in one pass.
std::string replace_all(std::string text, std::string_view secret) {
    std::size_t p = text.find(secret);
    if (p == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // Each search restarts after the previous match, so matches never overlap: "abcabc" with
    // secret "abc" becomes two masks.
    for (; p != std::string::npos; p = text.find(secret, copied)) {
        out.append(text, copied, p - copied);
        out.append(kMask);
        copied = p + secret.size();
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

bool any_secret_registered() noexcept { return registry().any.load(std::memory_order_relaxed); }

std::string mask_registered_secrets(std::string_view text) {
    if (!any_secret_registered()) return std::string(text);
    std::shared_ptr<const std::vector<std::string>> values;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Holding the shared pointer keeps this snapshot alive even if a scope rebuilds the
        // registry while the text is being masked.
        values = r.snapshot;
    }
    std::string out(text);
    for (const std::string& secret : *values) out = replace_all(std::move(out), secret);
    return out;
}

std::string mask_credentials(std::string_view text) {
    return secrets::mask(text, secrets::find(text), secrets::Cut::value, kMask);
}

bool is_credential_bearing(std::string_view text) { return secrets::carries_credential(text); }

std::string redact(std::string_view text) { return mask_registered_secrets(mask_credentials(text)); }

SecretScope::~SecretScope() {
    if (values_.empty()) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::string& value : values_) {
        auto it = r.counts.find(value);
        // A count that reaches zero removes the value; while another scope still holds it, the
        // value stays registered.
        if (it != r.counts.end() && --it->second <= 0) r.counts.erase(it);
    }
    r.rebuild();
}

void SecretScope::add(std::string_view value) {
    if (value.size() < kMinSecretLength) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);  // also guards values_
    // A value added twice to one scope counts once, so the destructor decrements it once.
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.emplace_back(value);
    auto [it, inserted] = r.counts.try_emplace(std::string(value), 0);
    ++it->second;
    // The snapshot lists values, not counts, so only a value new to the registry needs a rebuild.
    if (inserted) r.rebuild();
}

}  // namespace vesko::redaction
