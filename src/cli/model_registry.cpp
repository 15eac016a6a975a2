/*
 * Reads the model registry JSON file into entries, answering every read or parse problem by
 * returning what was gathered so far. The file is read whole and parsed without exceptions. Each
 * object in "models" with a non-empty id becomes one entry, in file order.
 */
#include "cli/model_registry.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/text.hpp"

namespace vesko::cli {
namespace {

using vesko::text::string_member;

bool flag_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // Only a JSON true sets the flag; the string "true" or the number 1 reads as false.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ModelRegistry read_model_registry(const std::string& path) {
    ModelRegistry registry;
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) return registry;
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON gives a discarded value that fails the object check below, so
    // the registry comes back empty.
    const nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false,
                                                      /*ignore_comments=*/false);
    if (!root.is_object() || !root.contains("models")) return registry;
    // previous_active_id is kept even when "models" turns out not to be an array.
    registry.previous_active_id = string_member(root, "previous_active_id");
    const nlohmann::json& models = root["models"];
    if (!models.is_array()) return registry;
    for (const nlohmann::json& m : models) {
        if (!m.is_object()) continue;
        ModelRegistryEntry e;
        e.id = string_member(m, "id");
        if (e.id.empty()) continue;
        e.manifest_path = string_member(m, "manifest_path");
        e.serve_base_url = string_member(m, "serve_base_url");
        e.model_name = string_member(m, "model_name");
        e.canary = flag_of(m, "canary");
        e.active = flag_of(m, "active");
        e.registered_at = string_member(m, "registered_at");
        registry.entries.push_back(std::move(e));
    }
    return registry;
}

}  // namespace vesko::cli
