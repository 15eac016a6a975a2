/*
 * Keeps the fixed settings catalogue and works out each entry's displayed value. It walks the
 * entry's dotted key through each JSON settings text, and later layers, then environment
 * overrides, replace earlier values. catalog supplies the keys, split_dotted_key and
 * catalog_value_text read one layer, and config_listing combines the layers in order.
 */
#include "settings/catalog.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::settings {

const std::vector<CatalogEntry>& catalog() {
    static const std::vector<CatalogEntry> entries = {
        {"theme", 0, 1, "Color theme for the UI",
         {"dark", "light", "dark-daltonized", "light-daltonized", "dark-ansi", "light-ansi"}},
        {"editorMode", 0, 1, "Key binding mode", {"normal", "vim", "emacs"}},
        {"verbose", 0, 0, "Show detailed debug output", {}},
        {"autoCompactEnabled", 0, 0, "Auto-compact when context is full", {}},
        {"fileCheckpointingEnabled", 0, 0, "Enable file checkpointing for code rewind", {}},
        {"showTurnDuration", 0, 0, "Show turn duration message after responses", {}},
        {"terminalProgressBarEnabled", 0, 0, "Show OSC 9;4 progress indicator in supported terminals", {}},
        {"todoFeatureEnabled", 0, 0, "Enable todo/task tracking", {}},
        {"model", 1, 1, "Override the default model", {}},
        {"alwaysThinkingEnabled", 1, 0, "Enable extended thinking (false to disable)", {}},
        {"permissions.defaultMode", 1, 1, "Default permission mode for tool usage",
         {"default", "plan", "acceptEdits", "dontAsk"}},
        {"language", 1, 1, "Preferred response language", {}},
        {"autoMemoryEnabled", 1, 0, "Enable auto-memory", {}},
    };
    return entries;
}

std::vector<std::string> split_dotted_key(std::string_view key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        if (dot == std::string_view::npos) {
            // This is the piece after the last dot, or the whole key when it has no dot. A
            // trailing dot adds an empty last piece.
            out.emplace_back(key.substr(start));
            return out;
        }
        out.emplace_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string catalog_value_text(const CatalogEntry& entry, std::string_view json_text) {
    // Parsed without exceptions and without comment support. Text that is invalid, empty or not an
    // object gives "", the same as an unset value.
    const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const nlohmann::json* current = &doc;
    for (const std::string& piece : split_dotted_key(entry.key)) {
        // Example: for "permissions.defaultMode", {"permissions":{"defaultMode":"plan"}} yields
        // "plan". A non-object "permissions" or a missing piece yields "".
        if (!current->is_object()) return {};
        auto it = current->find(piece);
        if (it == current->end()) return {};
        current = &*it;
    }
    if (current->is_boolean()) return current->get<bool>() ? "true" : "false";
    if (current->is_string()) return current->get<std::string>();
    if (current->is_null()) return {};
    // An indent of -1 gives compact JSON, so numbers, arrays and objects come back as one-line
    // text; for example, 3 becomes "3".
    return text::safe_json_dump(*current, -1);
}

std::map<std::string, ListingValue> config_listing(std::string_view global_text, std::string_view project_text,
                                                   std::string_view runtime_text,
                                                   const std::map<std::string, std::string>& overrides) {
    std::map<std::string, ListingValue> out;
    const std::pair<std::string_view, const char*> layers[] = {
        {global_text, "global"}, {project_text, "project"}, {runtime_text, "runtime"}};
    for (const CatalogEntry& entry : catalog()) {
        ListingValue v{"", "unset"};
        // Later layers win: global "dark", nothing in project and runtime "light" gives {"light",
        // "runtime"}. A false boolean is the text "false", so it still counts as set.
        for (const auto& [text, label] : layers) {
            std::string value = catalog_value_text(entry, text);
            if (!value.empty()) v = {std::move(value), label};
        }
        if (auto it = overrides.find(entry.key); it != overrides.end()) v = {it->second, "env"};
        out[entry.key] = std::move(v);
    }
    return out;
}

}  // namespace vesko::settings
