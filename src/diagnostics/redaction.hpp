// Redaction of secrets in text that came from outside (provider error
// bodies, stream error events, trace records) before it is logged, traced or
// shown.
//
// Two rules, applied by redact():
//  - the secrets of the system's one table (base/secret_scan.hpp: key and
//    token shapes, PEM blocks, "Bearer " values, credential assignments and
//    statements, URL and curl passwords, hex keys after key-like names) are
//    masked in place, the name or scheme before each and the text around
//    them kept;
//  - every secret value registered by a live SecretScope is masked wherever
//    it appears, whatever its shape. Sessions register their own credentials
//    (API keys, cloud tokens, proxy passwords) for as long as they run; the
//    trace log and the trace event file mask them in every record.
// Each masked piece becomes "[REDACTED]".
//
// Any thread may call anything here; the registry has its own lock. Nothing
// throws except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::redaction {

inline constexpr std::string_view kMask = "[REDACTED]";

// Values shorter than this are not registered: they would mask ordinary words.
inline constexpr std::size_t kMinSecretLength = 8;

// Both rules: the table's secrets, then registered secrets. Linear in the
// length of the text for each registered secret.
std::string redact(std::string_view text);

// Only the first rule.
std::string mask_credentials(std::string_view text);

// Only the second rule. Returns the text unchanged (one copy) when no secret
// is registered.
std::string mask_registered_secrets(std::string_view text);

// True when at least one secret is registered (a relaxed load: a cheap test
// before building a masked copy).
bool any_secret_registered() noexcept;

// True when the text carries a secret of the table, or a credential name or
// "Bearer " even with no value after it (secrets::carries_credential).
bool is_credential_bearing(std::string_view text);

// Registers secret values for its lifetime. Registrations are counted, so two
// scopes holding the same value keep it registered until both are gone.
class SecretScope {
public:
    SecretScope() = default;
    ~SecretScope();
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

    // Registers `value` (skipped when shorter than kMinSecretLength). Any
    // thread may add; destruction must not race with an add.
    void add(std::string_view value);

private:
    std::vector<std::string> values_;
};

}  // namespace vesko::redaction
