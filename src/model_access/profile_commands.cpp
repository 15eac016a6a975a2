/*
 * Runs named commands against the stored model profiles. run_command looks the name up in a fixed
 * operation table. A read-only operation works on a freshly loaded copy of the store. An operation
 * that changes the store runs inside update_store, so loading, changing and saving happen
 * together. Each operation turns its JSON input into a CommandResult and may return an after_save
 * callback, which run_command calls with whether the write succeeded; credential-store side
 * effects (deleting secrets, undoing a secret write) therefore follow the fate of the profile
 * store. Anything returned is redacted: secret references become a state word, and credential-like
 * header values and URL userinfo are replaced.
 */
#include "model_access/profile_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "diagnostics/trace.hpp"
#include "model_access/model_catalogue.hpp"
#include "model_access/profile_resolution.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/snapshot.hpp"
#include "base/text.hpp"

namespace vesko::model_profiles {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Reading input members. A missing member takes the default; a member of the
// wrong JSON type, or an input that is not an object, is the JSON library's
// type error (the caller's mistake, raised out of run_command).

const json* member(const json& input, const char* key) {
    // Every typed reader goes through this check. Without it, find on a non-object returns end()
    // and every member would silently take its default instead of raising an error.
    if (!input.is_object()) {
        throw json::type_error::create(306, std::string("cannot read member '") + key + "' of " +
                                                input.type_name(),
                                       &input);
    }
    auto it = input.find(key);
    // nullptr means absent. The pointer refers into `input`, so it is only valid while `input`
    // lives.
    return it == input.end() ? nullptr : &*it;
}

std::string text_member(const json& input, const char* key, std::string fallback) {
    const json* value = member(input, key);
    // A present JSON null counts as present, so get<std::string> throws for it. So does a
    // non-string such as {"id": 5}. Only an absent member yields the fallback.
    return value != nullptr ? value->get<std::string>() : std::move(fallback);
}

bool flag_member(const json& input, const char* key, bool fallback) {
    const json* value = member(input, key);
    // A null or a number such as 1 is not a bool and throws the library's type error.
    return value != nullptr ? value->get<bool>() : fallback;
}

// A 32-bit member from any JSON number, held to the 32-bit range so that an
// out-of-range number never wraps into a plausible value.
std::int32_t int32_member(const json& input, const char* key, std::int32_t fallback) {
    const json* value = member(input, key);
    if (value == nullptr) return fallback;
    // A string such as "5" is rejected rather than parsed.
    if (!value->is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value->type_name(),
                                       value);
    }
    using Limits = std::numeric_limits<std::int32_t>;
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // NaN fails d == d and maps to 0, because casting NaN to an integer is undefined
        // behaviour.
        if (!(d == d)) return 0;
        // Clamped before the cast, which truncates toward zero: 3.9 gives 3, 1e12 gives
        // 2147483647, -1e12 gives -2147483648.
        return static_cast<std::int32_t>(std::clamp(d, double(Limits::min()), double(Limits::max())));
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // An unsigned number can only overflow upward, e.g. 4294967296 gives 2147483647.
        return u > std::uint64_t(Limits::max()) ? Limits::max() : static_cast<std::int32_t>(u);
    }
    // The remaining case is a signed integer, e.g. -5000000000 clamps to -2147483648.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value->get<std::int64_t>(), Limits::min(), Limits::max()));
}

// ---------------------------------------------------------------------------
// Results.

CommandResult success(std::string message, json data = nullptr) {
    // data defaults to JSON null, so an operation with no payload returns null data.
    return CommandResult{true, std::move(message), std::move(data)};
}

CommandResult failure(std::string message) { return CommandResult{false, std::move(message), nullptr}; }

// Only the status's error text is kept.
CommandResult failure(const Status& status) { return failure(status.error); }

// What one operation did with the store it was given.
struct Outcome {
    // For an operation that changes the store, its ok also decides in run_command whether
    // update_store is told to succeed.
    CommandResult result;
    // Runs once the changed store has been written (true) or the write failed
    // (false); only for successful operations that change the store.
    std::function<void(bool saved)> after_save;
};

// An outcome with no callback, for operations whose only effect is on the store itself.
Outcome done(CommandResult result) { return Outcome{std::move(result), {}}; }

// ---------------------------------------------------------------------------
// Redaction.

std::string secret_state(const std::string& reference) {
    // Maps a reference to a word so neither the reference nor the secret is shown: "" gives unset,
    // "env:KEY" gives environment, anything else gives stored.
    if (reference.empty()) return "unset";
    // rfind starting at position 0 is a prefix test.
    if (reference.rfind("env:", 0) == 0) return "environment";
    return "stored";
}

// Header names that carry credentials: their values never appear in redacted
// output.
bool is_secret_header(std::string_view name) {
    // Matching is case-insensitive and by substring, so "X-Api-Key" and "Proxy-Authorization" both
    // match.
    const std::string lower = vesko::text::ascii_lower(name);
    for (std::string_view word : {"auth", "token", "secret", "key", "password", "passwd", "cookie",
                                  "credential", "session", "signature"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}


json string_map_json(const std::map<std::string, std::string>& map) {
    json out = json::object();
    // std::map iterates in key order, so the JSON object is built in sorted key order.
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

json redacted_headers(const std::map<std::string, std::string>& headers) {
    json out = json::object();
    for (const auto& [name, value] : headers) {
        // Only the value is replaced; the header name stays visible.
        out[name] = is_secret_header(name) ? std::string(kRedactedValue) : value;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Lookups shared by the operations.

// Which profile an absent "id" names: the active one, or none.
enum class IdDefault { active, none };

std::string profile_id_of(const json& input, const Store& store, IdDefault fallback) {
    // With IdDefault::active, an absent "id" yields store.active_id, which may itself be empty. An
    // explicit "id" is used even when it is an empty string.
    return text_member(input, "id", fallback == IdDefault::active ? store.active_id : std::string());
}

// The model field of a role, or nullptr for a name that is not a role.
std::string* role_model_field(Profile& p, const std::string& role) {
    // The pointer refers into `p`, so it stays valid only while that profile is neither moved nor
    // erased.
    if (role == "primary") return &p.primary_model;
    if (role == "fast") return &p.fast_model;
    if (role == "strong") return &p.strong_model;
    if (role == "fallback") return &p.fallback_model;
    if (role == "agent") return &p.agent_model;
    if (role == "judge") return &p.judge_model;
    if (role == "completion") return &p.completion_model;
    return nullptr;
}

bool is_bindable_role(const std::string& role) {
    // The same names as role_model_field except "primary", which cannot be bound to another
    // profile.
    return role == "fast" || role == "strong" || role == "fallback" || role == "agent" ||
           role == "judge" || role == "completion";
}

// The first profile other than `id` that holds `reference`, or nullptr.
const Profile* other_holder(const Store& store, const std::string& reference, std::string_view id) {
    for (const Profile& p : store.profiles) {
        // The profile `id` itself is skipped, so a profile never counts as sharing a reference
        // with itself.
        if (p.id == id) continue;
        // Either secret slot of another profile counts as holding the reference.
        if (p.primary_secret_ref == reference || p.secondary_secret_ref == reference) return &p;
    }
    return nullptr;
}

json entry_json(const vesko::model_catalog::CatalogEntry& e) {
    return json{{"id", e.id},
                {"provider", e.provider},
                {"source", e.source},
                {"supports_tools", e.supports_tools},
                {"context_tokens", e.context_tokens}};
}

// The noun carries its own leading space: count_message(3, " model(s)") gives "3 model(s)".
std::string count_message(std::size_t count, const char* noun) { return std::to_string(count) + noun; }

void trace_record(int level, const char* area, const std::string& message) {
    // Nothing is logged unless tracing is enabled at `level`.
    if (vesko::trace::enabled(level)) vesko::trace::log(level, area, message);
}

// Context of one operation call.
struct Context {
    // Both members are references to the runner's members, so a Context must not outlive the
    // run_command call that builds it.
    const std::shared_ptr<vesko::credentials::Store>& credentials;
    const LookupFn& secret_environment;
};

// The profile resolved for "test" and "discover": only the profile id set, no
// environment but the variable an "env:" primary reference names (without it
// such a profile, which a run resolves, would always fail its check), a
// credential demanded; with a credential store the primary secret of the
// snapshot becomes the key. Returns the failure text of the snapshot when it
// cannot be built.
std::optional<std::string> resolve_for_check(const Context& ctx, const Store& store, const std::string& id,
                                             ResolvedProfile& resolved) {
    // A non-empty id bypasses session and project choice in resolve. An empty id still falls
    // through to store.active_id, and an empty active id leads to the environment path with an
    // empty lookup.
    ResolveOverrides overrides;
    overrides.profile_id = id;
    // Starts empty, so unless it is filled below, resolve sees no environment variables at all.
    LookupFn secret_only;
    const Profile* profile = find_profile(store, id);
    // size() > 4 requires a non-empty variable name after "env:".
    if (ctx.secret_environment && profile != nullptr && profile->primary_secret_ref.size() > 4 &&
        profile->primary_secret_ref.starts_with("env:")) {
        const std::string name = profile->primary_secret_ref.substr(4);
        // name is captured by value and ctx by reference; the lambda is used only within this
        // call. Any other variable reads as empty, so a profile with "env:MY_KEY" can see only
        // MY_KEY.
        secret_only = [&ctx, name](std::string_view asked) {
            return asked == name ? ctx.secret_environment(asked) : std::string();
        };
    }
    // With the credential demanded, resolution fails when there is no key and no reference and the
    // transport requires an API key.
    resolved = resolve(store, overrides, secret_only, /*require_credential=*/true);
    // Only a resolved profile with a credential store present gets its key from the snapshot. An
    // unresolved profile returns nullopt and is reported by the caller.
    if (resolved.ok && ctx.credentials) {
        vesko::model_runtime::SnapshotResult snapshot = vesko::model_runtime::build_snapshot(resolved, ctx.credentials);
        // A snapshot failure is the only case that returns text. A resolution error stays in
        // `resolved`.
        if (!snapshot.ok) return snapshot.error;
        // Replaces any key the environment view produced with the snapshot's primary secret.
        resolved.selection.api_key = snapshot.snapshot->primary_secret;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operations that only read the store.

Outcome op_list(const Context&, Store& store, const json&) {
    // Sorts pointers, so the order of the store's own profile list is left untouched.
    std::vector<const Profile*> order;
    for (const Profile& p : store.profiles) order.push_back(&p);
    // Favorites come first, then ascending sort_order, then the most recently updated. stable_sort
    // keeps store order for full ties.
    std::stable_sort(order.begin(), order.end(), [](const Profile* a, const Profile* b) {
        // For a favorite against a non-favorite, this returns true exactly when a is the favorite.
        if (a->favorite != b->favorite) return a->favorite;
        if (a->sort_order != b->sort_order) return a->sort_order < b->sort_order;
        return a->updated_ms > b->updated_ms;
    });
    json list = json::array();
    for (const Profile* p : order) list.push_back(profile_to_redacted_json(*p));
    return done(success(count_message(order.size(), " profile(s)"), std::move(list)));
}

Outcome op_show(const Context&, Store& store, const json& input) {
    const std::string id = profile_id_of(input, store, IdDefault::active);
    const Profile* p = find_profile(store, id);
    // Also reached when there is no active profile and no "id" is given.
    if (p == nullptr) return done(failure("profile not found"));
    return done(success("profile " + id, profile_to_redacted_json(*p)));
}

Outcome op_export_redacted(const Context&, Store& store, const json&) {
    json profiles = json::array();
    for (const Profile& p : store.profiles) profiles.push_back(profile_to_redacted_json(p));
    // Every profile is included, passed through the same redaction as list and show.
    return done(success("redacted profile export", json{{"schema", "vesko.model-profiles.redacted"},
                                                         {"version", 2},
                                                         {"active_id", store.active_id},
                                                         {"profiles", std::move(profiles)}}));
}

Outcome op_test(const Context& ctx, Store& store, const json& input) {
    const std::string id = profile_id_of(input, store, IdDefault::active);
    // Without "live" the report comes from check_configuration; with it, from probe_http.
    const bool live = flag_member(input, "live", false);
    ResolvedProfile resolved;
    // A snapshot failure ends the test before either check runs.
    if (auto snapshot_error = resolve_for_check(ctx, store, id, resolved)) return done(failure(*snapshot_error));
    // A profile that did not resolve reaches the check too: its report says so.
    const vesko::model_catalog::HealthReport report = live ? vesko::model_catalog::probe_http(resolved)
                                                           : vesko::model_catalog::check_configuration(resolved);
    // The trace records only the outcome, the live flag and the latency.
    if (vesko::trace::enabled(2)) {
        vesko::trace::log(2, report.ok ? "model.test.completed" : "model.test.failed",
                          std::string("live=") + (live ? "true" : "false") +
                              " latency_ms=" + std::to_string(report.latency_ms));
    }
    json data{{"stage", report.stage},
              {"provider", report.provider},
              {"model", report.model},
              {"latency_ms", report.latency_ms},
              {"live", live}};
    // ok follows the report; a failed check returns the report's detail together with the same
    // data.
    return done(CommandResult{report.ok, report.ok ? "configuration valid" : report.detail, std::move(data)});
}

Outcome op_discover(const Context& ctx, Store& store, const json& input) {
    const std::string provider = text_member(input, "provider", std::string());
    const bool live = flag_member(input, "live", false);
    const std::string id = profile_id_of(input, store, IdDefault::active);
    json list = json::array();
    // The offline listing filters the built-in catalogue by provider, and an empty provider keeps
    // every entry. No profile is resolved on this path.
    if (!live) {
        for (const auto& entry : vesko::model_catalog::builtin_catalog()) {
            if (provider.empty() || entry.provider == provider) list.push_back(entry_json(entry));
        }
        const std::size_t count = list.size();
        return done(success(count_message(count, " model(s)"), std::move(list)));
    }
    ResolvedProfile resolved;
    if (auto snapshot_error = resolve_for_check(ctx, store, id, resolved)) return done(failure(*snapshot_error));
    // Unlike op_test, live discovery requires the profile to have resolved.
    if (!resolved.ok) return done(failure(resolved.error));
    std::string error;
    const auto entries = vesko::model_catalog::discover_models(resolved, &error);
    // Failure is signalled by non-empty error text, not by an empty list: zero models with no
    // error is a success.
    if (!error.empty()) {
        // The trace carries no error text, only the mode.
        trace_record(3, "model.discovery.failed", "mode=live");
        return done(failure(error));
    }
    for (const auto& entry : entries) list.push_back(entry_json(entry));
    trace_record(2, "model.discovery.completed", "count=" + std::to_string(entries.size()) + " mode=live");
    return done(success(count_message(entries.size(), " model(s)"), std::move(list)));
}

// ---------------------------------------------------------------------------
// Operations that change the store.

// The members "add"/"edit" take from the stored profile when the input leaves
// them out.
void carry_over_unstated(const json& input, const Profile& stored, Profile& p) {
    // `field` is a pointer to member, so one generic lambda copies fields of any type. A member
    // present in the input, whatever its value, is not carried over.
    auto keep = [&](const char* key, auto field) {
        if (!input.contains(key)) p.*field = stored.*field;
    };
    // Fields not listed here, such as title, transport, base_url and primary_model, come only from
    // the input and profile_from_input's defaults, even on an edit.
    keep("revision", &Profile::revision);
    keep("scope", &Profile::scope);
    keep("project_id", &Profile::project_id);
    keep("session_id", &Profile::session_id);
    keep("tags", &Profile::tags);
    keep("favorite", &Profile::favorite);
    keep("sort_order", &Profile::sort_order);
    keep("primary_secret_ref", &Profile::primary_secret_ref);
    keep("secondary_secret_ref", &Profile::secondary_secret_ref);
    keep("failover", &Profile::failover);
    keep("fallback_model", &Profile::fallback_model);
    keep("fast_model", &Profile::fast_model);
    keep("strong_model", &Profile::strong_model);
    keep("agent_model", &Profile::agent_model);
    keep("judge_model", &Profile::judge_model);
    keep("completion_model", &Profile::completion_model);
    keep("role_profiles", &Profile::role_profiles);
    keep("custom_headers", &Profile::custom_headers);
    keep("timeout_ms", &Profile::timeout_ms);
    keep("max_stream_retries", &Profile::max_stream_retries);
}

Outcome op_add(const Context&, Store& store, const json& input) {
    // State fields are reset by profile_from_input. The listed settings of an existing profile
    // with the same id are then restored, which makes "edit" a partial update. For a new id
    // nothing is carried.
    Profile p = profile_from_input(input);
    if (const Profile* stored = find_profile(store, p.id)) carry_over_unstated(input, *stored, p);
    Status saved = upsert_profile(store, std::move(p));
    // A rejection from upsert_profile becomes a failed result, which run_command turns into a
    // failure status for update_store.
    if (!saved.ok) return done(failure(saved));
    return done(success("profile saved"));
}

Outcome op_clone(const Context&, Store& store, const json& input) {
    // The source id is required here; it does not default to the active profile.
    const std::string id = text_member(input, "id", std::string());
    const std::string new_id = text_member(input, "new_id", std::string());
    const json* title = member(input, "title");
    const std::optional<std::string> new_title =
        title != nullptr ? std::optional(title->get<std::string>()) : std::nullopt;
    const Profile* source = find_profile(store, id);
    if (source == nullptr) return done(failure("profile not found"));
    // Checked before copying, so upsert never replaces an existing profile with the clone.
    if (new_id.empty() || find_profile(store, new_id) != nullptr) {
        return done(failure("new profile id is empty or already exists"));
    }
    Profile copy = *source;
    copy.id = new_id;
    copy.title = new_title ? *new_title : source->title + " copy";
    // Secret references are cleared, so the clone never shares the source's credentials. The reply
    // tells the caller that secrets must be set.
    copy.primary_secret_ref.clear();
    copy.secondary_secret_ref.clear();
    // The clone starts inactive at revision 1, whatever the source's state.
    copy.active = false;
    copy.revision = 1;
    Status saved = upsert_profile(store, std::move(copy));
    if (!saved.ok) return done(failure(saved));
    return done(success("profile cloned", json{{"id", new_id}, {"secrets", "must-be-set"}}));
}

Outcome op_reorder(const Context&, Store& store, const json& input) {
    // The id is required; an absent id gives an empty string and fails the lookup.
    Profile* p = find_profile(store, text_member(input, "id", std::string()));
    if (p == nullptr) return done(failure("profile not found"));
    // An absent sort_order keeps the current value, and an out-of-range number is clamped. This
    // operation does not bump revision.
    p->sort_order = int32_member(input, "sort_order", p->sort_order);
    return done(success("profile order updated"));
}

Outcome op_set_role(const Context&, Store& store, const json& input) {
    const std::string id = profile_id_of(input, store, IdDefault::active);
    const std::string role = text_member(input, "role", std::string());
    const std::string model = text_member(input, "model", std::string());
    Profile* p = find_profile(store, id);
    if (p == nullptr) return done(failure("profile not found"));
    std::string* field = role_model_field(*p, role);
    // Checked after the profile lookup, so a missing profile is reported before an unknown role.
    if (field == nullptr) return done(failure("unknown model role"));
    *field = model;
    ++p->revision;
    return done(success("model role updated"));
}

Outcome op_set_role_profile(const Context&, Store& store, const json& input) {
    const std::string id = profile_id_of(input, store, IdDefault::active);
    const std::string role = text_member(input, "role", std::string());
    const std::string bound = text_member(input, "profile_id", std::string());
    // The role is checked first, so "primary" is refused even for a missing profile.
    if (!is_bindable_role(role)) return done(failure("unknown or non-bindable role: " + role));
    Profile* p = find_profile(store, id);
    if (p == nullptr) return done(failure("profile not found"));
    if (bound.empty()) {
        // An empty profile_id removes the binding. Erasing a role that was never bound changes
        // nothing, but revision is still bumped.
        p->role_profiles.erase(role);
    } else if (bound == p->id) {
        // A profile may not bind one of its roles to itself.
        return done(failure("a role cannot bind to its own profile"));
    } else if (find_profile(store, bound) == nullptr) {
        return done(failure("bound profile not found: " + bound));
    } else {
        p->role_profiles[role] = bound;
    }
    ++p->revision;
    return done(success("role connection binding updated"));
}

Outcome op_remove(const Context& ctx, Store& store, const json& input) {
    const std::string id = text_member(input, "id", std::string());
    const Profile* p = find_profile(store, id);
    if (p == nullptr) return done(failure("profile not found"));
    std::vector<std::string> references;
    // The references are copied before removal, because `p` points into the store and is not used
    // after remove_profile.
    for (const std::string& ref : {p->primary_secret_ref, p->secondary_secret_ref}) {
        if (!ref.empty()) references.push_back(ref);
    }
    Status removed = remove_profile(store, id);
    if (!removed.ok) return done(failure(removed));
    // A credential that another profile still names stays: removing it would
    // break that profile.
    std::erase_if(references, [&](const std::string& ref) { return other_holder(store, ref, id) != nullptr; });
    Outcome outcome = done(success("profile removed"));
    if (ctx.credentials && !references.empty()) {
        // The shared_ptr and the references are captured by value, since the callback runs after
        // this function returns. Secrets are deleted only once the profile store is saved, so a
        // failed save leaves the profile and its secrets together. The results of remove are
        // ignored.
        outcome.after_save = [credentials = ctx.credentials, references](bool saved) {
            if (!saved) return;
            for (const std::string& ref : references) (void)credentials->remove(ref);
        };
    }
    return outcome;
}

Outcome op_activate(const Context&, Store& store, const json& input) {
    // The id is required; whether it exists is left to activate_profile.
    const std::string id = text_member(input, "id", std::string());
    Status activated = activate_profile(store, id);
    if (!activated.ok) return done(failure(activated));
    return done(success("active profile: " + id, json{{"active_id", id}, {"effective", "next-turn"}}));
}

Outcome op_rollback(const Context&, Store& store, const json&) {
    Status rolled = rollback_active(store);
    if (!rolled.ok) return done(failure(rolled));
    // active_id is read after rollback_active has changed it, so the message names the profile now
    // active.
    return done(success("rolled back to profile: " + store.active_id,
                        json{{"active_id", store.active_id}, {"effective", "next-turn"}}));
}

Outcome op_set_secret(const Context& ctx, Store& store, const json& input) {
    const std::string id = text_member(input, "id", std::string());
    // The slot defaults to "primary" when absent.
    const std::string slot = text_member(input, "slot", "primary");
    const std::string secret = text_member(input, "secret", std::string());
    // Checked before the profile is looked up or changed.
    if (!ctx.credentials) return done(failure("credential store is unavailable"));
    Profile* p = find_profile(store, id);
    if (p == nullptr) return done(failure("profile not found"));
    if (slot != "primary" && slot != "secondary") return done(failure("slot must be primary or secondary"));
    // The reference depends only on the id and the slot, so repeated calls for one slot overwrite
    // the same secret.
    const std::string reference = vesko::credentials::profile_secret_ref(id, slot);
    // Distinct ids can share a reference ("my profile" and "my-profile"):
    // writing it would silently replace the other profile's secret.
    if (const Profile* holder = other_holder(store, reference, id)) {
        return done(failure("credential reference is used by another profile: " + holder->id));
    }
    // The secret this slot held before, put back when the store cannot be saved.
    std::optional<std::string> previous = ctx.credentials->get(reference);
    // The secret is written before the profile store is saved; the after_save callback is what
    // keeps the two consistent.
    vesko::credentials::Status put = ctx.credentials->put(reference, secret);
    if (!put.ok) return done(failure(put.error));
    (slot == "primary" ? p->primary_secret_ref : p->secondary_secret_ref) = reference;
    Outcome outcome = done(
        success(slot + " credential stored",
                json{{"slot", slot}, {"fingerprint", vesko::credentials::secret_fingerprint(secret)}}));
    // Runs only when the profile save failed. It puts back the previous value, or removes the new
    // one; a failed undo is only traced.
    outcome.after_save = [credentials = ctx.credentials, reference, previous = std::move(previous)](bool saved) {
        if (saved) return;
        const vesko::credentials::Status undo =
            previous ? credentials->put(reference, *previous) : credentials->remove(reference);
        if (!undo.ok) trace_record(4, "model.command.persist_failed", "store=credentials reason=restore_failed");
    };
    return outcome;
}

Outcome op_set_failover(const Context&, Store& store, const json& input) {
    const std::string id = profile_id_of(input, store, IdDefault::active);
    Profile* p = find_profile(store, id);
    if (p == nullptr) return done(failure("profile not found"));
    // Works on a copy, so a policy that fails validate_profile leaves the stored profile
    // unchanged.
    Profile changed = *p;
    FailoverPolicy& f = changed.failover;
    // enabled and the two use_ flags default to true and max_attempts to 2 when absent, replacing
    // the stored values. The two remaining limits default to their current values.
    f.enabled = flag_member(input, "enabled", true);
    f.use_secondary_secret = flag_member(input, "use_secondary_secret", true);
    f.use_fallback_model = flag_member(input, "use_fallback_model", true);
    f.max_attempts = int32_member(input, "max_attempts", 2);
    f.total_timeout_ms = int32_member(input, "total_timeout_ms", f.total_timeout_ms);
    f.circuit_breaker_failures = int32_member(input, "circuit_breaker_failures", f.circuit_breaker_failures);
    Status valid = validate_profile(changed);
    if (!valid.ok) return done(failure(valid));
    *p = std::move(changed);
    return done(success("failover policy updated"));
}

// ---------------------------------------------------------------------------
// The operation table.

using OperationFn = Outcome (*)(const Context&, Store&, const json&);

// changes_store sends an operation through update_store in run_command. When it is false, the
// operation runs on a loaded copy that is never saved.
struct Operation {
    std::string_view name;
    OperationFn run;
    bool changes_store;
};

// "add" and "edit" share op_add; the names are matched exactly and case-sensitively.
constexpr Operation kOperations[] = {
    {"list", op_list, false},
    {"show", op_show, false},
    {"add", op_add, true},
    {"edit", op_add, true},
    {"clone", op_clone, true},
    {"reorder", op_reorder, true},
    {"set-role", op_set_role, true},
    {"set-role-profile", op_set_role_profile, true},
    {"export-redacted", op_export_redacted, false},
    {"remove", op_remove, true},
    {"activate", op_activate, true},
    {"rollback", op_rollback, true},
    {"set-secret", op_set_secret, true},
    {"set-failover", op_set_failover, true},
    {"test", op_test, false},
    {"discover", op_discover, false},
};

const Operation* find_operation(std::string_view name) {
    for (const Operation& op : kOperations) {
        if (op.name == name) return &op;
    }
    return nullptr;
}

CommandResult load_failed(const Status& status) {
    // The trace carries no error text; the status's text goes to the caller.
    trace_record(4, "model.command.load_failed", "store=profiles");
    return failure(status);
}

}  // namespace

std::string redact_url_userinfo(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const std::size_t start = scheme_end + 3;
    // find_first_of gives npos when nothing follows the authority; min maps that to the end of the
    // URL.
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    // rfind, so with "u:p@x@host" everything up to the second '@' is redacted.
    const std::size_t at = std::string_view(url).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return url;
    return url.substr(0, start) + std::string(kRedactedValue) + url.substr(start + at);
}

CommandRunner::CommandRunner(std::string path, std::shared_ptr<vesko::credentials::Store> store)
    : store_path(std::move(path)), credentials(std::move(store)) {}

CommandResult CommandRunner::run_command(std::string_view operation, const json& input) {
    // One mutex serializes every command on this runner, read-only ones included.
    std::lock_guard<std::mutex> hold(mutex);
    const Operation* op = find_operation(operation);
    const Context ctx{credentials, secret_environment};

    // An unknown name still loads the store first, so a load failure is reported ahead of the
    // unknown-operation message.
    if (op == nullptr || !op->changes_store) {
        Store store;
        Status loaded = load_store(store_path, store);
        if (!loaded.ok) return load_failed(loaded);
        if (op == nullptr) {
            trace_record(3, "model.command.rejected", "reason=unknown_operation");
            return failure("unknown model operation: " + std::string(operation));
        }
        // Any change a read-only operation makes to `store` is discarded, and its after_save is
        // never called.
        return op->run(ctx, store, input).result;
    }

    // Load, change and save under the store's lock file, so that a concurrent
    // writer's change is neither lost nor overwritten with an older copy.
    bool ran = false;
    Outcome outcome;
    Status saved = update_store(store_path, [&](Store& store) {
        // ran stays false only when update_store never called the lambda, which is reported as a
        // load failure.
        ran = true;
        outcome = op->run(ctx, store, input);
        // A failed outcome becomes a failure status carrying its message.
        return outcome.result.ok ? Status::success() : Status::failure(outcome.result.message);
    });
    if (!ran) return load_failed(saved);
    if (!outcome.result.ok) return outcome.result;  // nothing was written
    // after_save gets saved.ok before any save failure is reported. set-secret can then undo its
    // write, and remove skips deleting secrets.
    if (outcome.after_save) outcome.after_save(saved.ok);
    if (!saved.ok) {
        trace_record(4, "model.command.persist_failed", "store=profiles");
        return failure(saved);
    }
    return outcome.result;
}

Profile profile_from_input(const json& input) {
    // Repeats member()'s object check, with a message that names the whole profile input.
    if (!input.is_object()) {
        throw json::type_error::create(306, std::string("profile input must be an object, not ") + input.type_name(),
                                       &input);
    }
    // The stored form and the input form share their members; the input adds
    // "model" for the primary model and never carries state.
    Profile p = profile_from_json(input);
    // An absent title becomes the id.
    if (!input.contains("title")) p.title = p.id;
    // "primary_model" takes precedence over "model". With neither, the primary model is empty.
    if (!input.contains("primary_model")) p.primary_model = text_member(input, "model", std::string());
    // The state fields take the values of a default-constructed Profile, so the input cannot set
    // activity, timestamps or health.
    const Profile defaults;
    p.active = defaults.active;
    p.updated_ms = defaults.updated_ms;
    p.last_used_ms = defaults.last_used_ms;
    p.last_health_ms = defaults.last_health_ms;
    p.last_health_ok = defaults.last_health_ok;
    p.last_latency_ms = defaults.last_latency_ms;
    return p;
}

// Secrets appear only as their state word, base_url loses its userinfo, and credential-like header
// values are replaced. Ids, model names and role bindings are shown as stored.
json profile_to_redacted_json(const Profile& p) {
    json tags = json::array();
    for (const std::string& tag : p.tags) tags.push_back(tag);
    return json{{"id", p.id},
                {"title", p.title},
                {"scope", p.scope},
                {"project_id", p.project_id},
                {"session_id", p.session_id},
                {"tags", std::move(tags)},
                {"favorite", p.favorite},
                {"sort_order", p.sort_order},
                {"revision", p.revision},
                {"transport", p.transport},
                {"base_url", redact_url_userinfo(p.base_url)},
                {"primary_model", p.primary_model},
                {"fast_model", p.fast_model},
                {"strong_model", p.strong_model},
                {"fallback_model", p.fallback_model},
                {"agent_model", p.agent_model},
                {"judge_model", p.judge_model},
                {"completion_model", p.completion_model},
                {"role_profiles", string_map_json(p.role_profiles)},
                {"custom_headers", redacted_headers(p.custom_headers)},
                {"timeout_ms", p.timeout_ms},
                {"max_stream_retries", p.max_stream_retries},
                {"primary_secret", secret_state(p.primary_secret_ref)},
                {"secondary_secret", secret_state(p.secondary_secret_ref)},
                {"active", p.active},
                {"failover", failover_to_json(p.failover)}};
}

}  // namespace vesko::model_profiles
