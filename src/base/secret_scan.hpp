// The one table of secret shapes. Everything that keeps or sends out text
// which may hold a credential masks what find() reports: memory capture, the
// trace log, the trace event file, telemetry, provider error texts and
// trajectories. Each caller picks its own marker and whether the name or
// armour around a value goes too (Cut).
//
// A row of the table names its kind:
//  - tokens of well-known formats, found by their prefix at a word start and
//    a body long enough for a real one: Anthropic and OpenAI keys (sk-ant-,
//    sk-proj-, sk-), Stripe keys (sk_live_, sk_test_, rk_live_, rk_test_),
//    GitHub, GitLab and Slack tokens, Google API keys (AIza), Hugging Face
//    (hf_) and npm (npm_) tokens, AWS access key ids (AKIA, ASIA);
//  - JSON Web Tokens (eyJ<header>.<payload>.<signature>);
//  - PEM blocks, "-----BEGIN ...-----" to the end of its "-----END ...-----"
//    line, or to the end of the text when the end line is missing;
//  - the token after "Bearer ";
//  - the value given to a credential name: "password=x",
//    "aws_secret_access_key = x", "AWS_SECRET_ACCESS_KEY=x", "\"token\": \"x\"",
//    "x-api-key: x", "Authorization: Basic x", "--password x";
//  - the value of a statement "the admin password is hunter2" (also for
//    passphrase, passcode, secret, token, api key, access key, secret key);
//  - the password of a URL's user part ("postgres://admin:PW@db:5432/app"),
//    whatever the host;
//  - the password of curl's -u/--user/-U/--proxy-user "user:password";
//  - a run of 32 or more hex digits after a key-like name ("api key 3f9a...",
//    "token: <hex>");
// and, with Scope::personal, e-mail addresses.
//
// Near misses left alone: a git SHA (40 hex digits) or any hex run with no
// key-like name before it; "password reset flow"; "the password is required"
// and other prose where the word after "is" or after "password: " is an
// ordinary word (a short list of common words and English word endings
// decides; quoted values and values with digits, symbols or inner capitals
// are always taken); "max_tokens=4096" (only names ending in a credential
// word count); "-u 1000:1000" outside a curl command; prefixes with a short
// or (for "sk-") all-lower-case body; values that only name a secret kept
// elsewhere ("password=$DB_PASSWORD", "token=self.token", "getpass()",
// "\"password\": {\"type\": ...}"); "unexpected token: foo" and other
// parser messages.
//
// Cost: linear in the length of the text (each rule looks back and ahead a
// bounded number of bytes from a candidate and resumes after what it took),
// plus one lower-cased copy. Pure functions; any thread; nothing throws
// except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::secrets {

enum class Scope : std::uint8_t {
    credentials,  // keys, tokens, passwords
    personal,     // credentials and e-mail addresses
};

struct Finding {
    // The whole piece: the credential name, "Bearer " or the PEM armour
    // included where the rule has one.
    std::size_t begin = 0;
    std::size_t end = 0;
    // The secret itself, inside [begin, end). Empty for a bare marker: a
    // credential name or "Bearer " with no value after it, or a value that
    // is masked already.
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    std::string_view kind;  // the row's name, e.g. "stripe_key"; static storage

    bool bare() const noexcept { return value_begin == value_end; }
};

// Every secret in `text` and the first bare marker, sorted by begin and
// end. Findings of two rules may overlap (a key shape inside an assignment);
// of two that cover the same bytes, the more specific rule's comes first.
std::vector<Finding> find(std::string_view text, Scope scope = Scope::credentials);

// True when `text` holds a secret or a bare marker (the trace event file
// drops such a string whole).
bool carries_credential(std::string_view text);

// True when `name` is the kind of some row of the table.
bool is_kind(std::string_view name) noexcept;

enum class Cut : std::uint8_t {
    value,  // only the secret: "password=[M]", "Bearer [M]"
    whole,  // the whole piece: "[M]"
};

// `text` with each non-bare finding replaced by marker(kind); overlapping
// or touching pieces become one marker (with the kind of the first).
std::string mask(std::string_view text, const std::vector<Finding>& findings, Cut cut,
                 const std::function<std::string(std::string_view kind)>& marker);

// The same with one fixed marker.
std::string mask(std::string_view text, const std::vector<Finding>& findings, Cut cut, std::string_view marker);

}  // namespace vesko::secrets
