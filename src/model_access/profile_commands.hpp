// The model profile commands: the one place where model profiles and their
// secrets are created, changed and removed.
//
// A CommandRunner binds the path of model-profiles.json and a credential
// store. Each run_command call takes an operation name and a JSON input
// object, loads the store file afresh, performs the one operation and, when
// the operation changed the store, writes it back. Operations that change the
// store run under the store's lock file (update_store), so a runner in another
// process or thread never loses this change, nor this one its change. The
// result is a CommandResult: a success flag, a one-line message for people and
// a JSON value for programs.
//
// Secrets: the "secret" member of "set-secret" goes only to the credential
// store. No result, message or trace record ever holds a secret; profiles are
// shown only in their redacted form (secret states instead of references,
// secret-looking header values and URL user information hidden).
//
// Operations: "list", "show", "add", "edit", "clone", "reorder", "set-role",
// "set-role-profile", "export-redacted", "remove", "activate", "rollback",
// "set-secret", "set-failover", "test", "discover". "test" and "discover"
// with "live" true send a request to the profile's endpoint on the calling
// thread (up to 20 s).
//
// Failures are results with ok false. The one exception: an input that is not
// a JSON object where members are read, or a member of the wrong JSON type,
// raises the JSON library's type error out of run_command; nothing has been
// saved and the runner stays usable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model_access/credentials.hpp"
#include "model_access/model_profile.hpp"

namespace vesko::model_profiles {

struct CommandResult {
    bool ok = false;
    std::string message;  // one line; on failure the error text
    nlohmann::json data;  // null unless the operation names data
};

class CommandRunner {
public:
    // `credentials` may be empty: "set-secret" is then refused and the other
    // operations skip their credential steps.
    CommandRunner(std::string store_path, std::shared_ptr<vesko::credentials::Store> credentials);
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Runs one operation; calls on one runner never interleave.
    CommandResult run_command(std::string_view operation, const nlohmann::json& input);

    const std::string& path() const { return store_path; }

    // Where "test" and "discover" read the variable that a profile's
    // "env:<NAME>" primary secret reference names (the environment, a
    // project's .env.local); nothing else of the environment reaches them.
    // Unset, such a profile has no secret there and fails the check.
    void set_secret_environment(LookupFn lookup) { secret_environment = std::move(lookup); }

private:
    std::string store_path;
    std::shared_ptr<vesko::credentials::Store> credentials;
    LookupFn secret_environment;
    std::mutex mutex;
};

// The profile described by the input of "add" and "edit"; absent members take
// their defaults (title: the id; transport: "anthropic"; primary_model: the
// member "model"). State fields (active, usage and health) are never read.
// Throws the JSON library's type error for a wrong-typed member.
Profile profile_from_input(const nlohmann::json& input);

// The profile as "list", "show" and "export-redacted" show it: every setting
// except the secret references (replaced by "unset", "environment" or
// "stored") and the usage and health fields. Header values whose names look
// like credentials and user information in the base URL are replaced by
// "[redacted]".
nlohmann::json profile_to_redacted_json(const Profile& profile);

// The text that replaces a hidden value in redacted output.
inline constexpr std::string_view kRedactedValue = "[redacted]";

// "scheme://user:pass@host/..." becomes "scheme://[redacted]@host/...": a
// password in a base URL is never shown.
std::string redact_url_userinfo(const std::string& url);

}  // namespace vesko::model_profiles
