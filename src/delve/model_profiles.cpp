/*
 * Keeps a process-wide registry of model profiles behind one mutex. The registry is filled lazily
 * with built-in entries that add a system prompt suffix for listed model ids. Registering under an
 * existing key merges the new profile over the stored one instead of replacing it. A lookup merges
 * the exact "provider:model" entry over the entry for the provider alone, and returns a copy.
 */
#include "delve/model_profiles.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace delve {

namespace {

// Suffix for the Anthropic entries. The opus entry appends kExtendedTail to it.
constexpr const char* kParallelTools =
    "<use_parallel_tool_calls>\n"
    "If you intend to call multiple tools and there are no dependencies between the tool calls, make all of the "
    "independent tool calls in parallel. Prioritize calling tools simultaneously whenever the actions can be done in "
    "parallel rather than sequentially. For example, when reading three files, run three tool calls in parallel to "
    "read all three files at the same time. Maximize the use of parallel tool calls where possible to increase speed "
    "and efficiency. However, if some tool calls depend on previous calls to inform dependent values like the "
    "parameters, do NOT call these tools in parallel and instead call them sequentially. Never use placeholders or "
    "guess missing parameters in tool calls.\n"
    "</use_parallel_tool_calls>\n\n"
    "<investigate_before_answering>\n"
    "Never speculate about code you have not opened. If the user references a specific file, you MUST read the file "
    "before answering. Make sure to investigate and read relevant files BEFORE answering questions about the "
    "codebase. Never make any claims about code before investigating unless you are certain of the correct answer - "
    "give grounded and hallucination-free answers.\n"
    "</investigate_before_answering>\n\n"
    "<tool_result_reflection>\n"
    "After receiving tool results, carefully reflect on their quality and determine optimal next steps before "
    "proceeding. Use your thinking to plan and iterate based on this new information, and then take the best next "
    "action.\n"
    "</tool_result_reflection>";

constexpr const char* kExtendedTail =
    "\n\n<tool_usage>\n"
    "When a task depends on the state of files, tests or system output, observe that state with your tools instead "
    "of reasoning from memory. Read files before describing them, run tests before claiming they pass, and search "
    "the codebase before asserting that a symbol exists or does not. Active investigation with tools is the default "
    "mode of working, not a fallback.\n"
    "</tool_usage>\n\n"
    "<subagent_usage>\n"
    "Do not spawn a subagent for work you can complete directly in a single response (for example, refactoring a "
    "function that is already visible to you).\n\n"
    "Spawn several subagents in the same turn when fanning out across items or reading multiple files.\n"
    "</subagent_usage>";

// Suffix shared by the three codex entries.
constexpr const char* kCodex =
    "## Codex-Specific Behavior\n\n"
    "- Act as an autonomous senior engineer: once given a direction, gather context, plan, implement and verify "
    "without waiting for further prompts at each step.\n"
    "- Persist until the task is handled end to end within the current turn whenever feasible: carry changes through "
    "implementation, verification and a clear explanation of outcomes rather than stopping at analysis or partial "
    "fixes.\n"
    "- Bias to action: implement with reasonable assumptions, and do not end your turn with clarifications unless "
    "truly blocked.\n"
    "- Do not give an upfront plan or status preamble before acting.\n\n"
    "## Parallel Tool Use\n\n"
    "- Decide all files and resources you will need before any tool call.\n"
    "- Batch reads, searches and other independent operations into parallel tool calls.\n"
    "- Call tools sequentially only when the next step cannot be determined without a prior result.\n\n"
    "## Plan Hygiene\n\n"
    "- Before finishing, reconcile every todo or plan item created with `write_todos`: mark each as done, blocked "
    "(with a one-sentence reason) or cancelled. Do not finish with pending items.";

// Function-local statics are built on first use, so they do not depend on static initialisation
// order across files.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<std::string, ModelProfile>& registry() {
    static std::unordered_map<std::string, ModelProfile> r;
    return r;
}

std::atomic<bool> builtins_loaded{false};

// The caller must hold registry_mutex(). A second registration under a key merges over the first,
// so a later suffix replaces an earlier one while the exclusion sets grow.
void register_locked(const std::string& key, ModelProfile profile) {
    auto& r = registry();
    auto it = r.find(key);
    if (it == r.end()) r.emplace(key, std::move(profile));
    else it->second = merge_model_profiles(it->second, profile);
}

ModelProfile suffix_profile(std::string suffix) {
    ModelProfile p;
    p.system_prompt_suffix = std::move(suffix);
    return p;
}

}  // namespace

// A non-empty optional counts as setting something, so include_general_purpose set to false does
// too.
bool ModelProfile::sets_nothing() const {
    return !system_prompt && !system_prompt_suffix && tool_descriptions.empty() && excluded_tools.empty() &&
           excluded_middleware.empty() && extra_middleware.empty() && !include_general_purpose;
}

// Set optionals in overlay win. Tool descriptions are overwritten name by name, and the exclusion
// sets are unioned. extra_middleware is base then overlay, so an entry in both appears twice. The
// optional<bool> test checks presence, so an overlay value of false still overrides true.
ModelProfile merge_model_profiles(const ModelProfile& base, const ModelProfile& overlay) {
    ModelProfile out = base;
    if (overlay.system_prompt) out.system_prompt = overlay.system_prompt;
    if (overlay.system_prompt_suffix) out.system_prompt_suffix = overlay.system_prompt_suffix;
    for (const auto& [name, text] : overlay.tool_descriptions) out.tool_descriptions[name] = text;
    out.excluded_tools.insert(overlay.excluded_tools.begin(), overlay.excluded_tools.end());
    out.excluded_middleware.insert(overlay.excluded_middleware.begin(), overlay.excluded_middleware.end());
    out.extra_middleware.insert(out.extra_middleware.end(), overlay.extra_middleware.begin(), overlay.extra_middleware.end());
    if (overlay.include_general_purpose) out.include_general_purpose = overlay.include_general_purpose;
    return out;
}

void register_model_profile(const std::string& key, ModelProfile profile) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    register_locked(key, std::move(profile));
}

// The atomic check skips the lock once loading is done. The second check under the lock makes
// concurrent first callers register only once. A key registered before this runs gets the built-in
// entry merged over it.
void ensure_builtin_model_profiles() {
    if (builtins_loaded.load()) return;
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (builtins_loaded.load()) return;
    const std::string parallel = kParallelTools;
    register_locked("anthropic:claude-sonnet-4-6", suffix_profile(parallel));
    register_locked("anthropic:claude-opus-4-7", suffix_profile(parallel + kExtendedTail));
    register_locked("anthropic:claude-haiku-4-5", suffix_profile(parallel));
    register_locked("openai:gpt-5.5-codex", suffix_profile(kCodex));
    register_locked("openai:gpt-5.4-codex", suffix_profile(kCodex));
    register_locked("openai:gpt-5.3-codex", suffix_profile(kCodex));
    builtins_loaded.store(true);
}

std::optional<ModelProfile> get_model_profile(const std::string& model_id) {
    if (model_id.empty()) return std::nullopt;
    const auto colon = model_id.find(':');
    // More than one colon returns nothing: "a:b:c" finds no profile.
    if (colon != std::string::npos && model_id.find(':', colon + 1) != std::string::npos) return std::nullopt;
    ensure_builtin_model_profiles();
    std::lock_guard<std::mutex> lock(registry_mutex());
    const auto& r = registry();
    const ModelProfile* exact = nullptr;
    if (auto it = r.find(model_id); it != r.end()) exact = &it->second;
    const ModelProfile* provider = nullptr;
    // The provider part is looked up only when something follows the colon. "openai:" is tried as
    // an exact key only.
    if (colon != std::string::npos && colon + 1 < model_id.size()) {
        if (auto it = r.find(model_id.substr(0, colon)); it != r.end()) provider = &it->second;
    }
    // The exact entry is merged over the provider entry, so "provider:model" overrides "provider"
    // field by field.
    if (exact && provider) return merge_model_profiles(*provider, *exact);
    if (exact) return *exact;
    if (provider) return *provider;
    return std::nullopt;
}

}  // namespace delve
