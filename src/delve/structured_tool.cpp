/*
 * Helpers for typed tools. One joins validation messages into a single error text. The other makes
 * a JSON schema self-contained by inlining its local "#/$defs/" references and dropping "$defs"
 * and "$schema".
 */
#include "delve/structured_tool.hpp"

namespace delve {

namespace typed_detail {

// A single error is returned as it is. Otherwise a count header is followed by at most 10 numbered
// entries, with continuation lines indented four spaces. Example: 12 errors give "Found 12
// errors:", entries 1 to 10, and a note that only 10 are shown. An empty vector gives "Found 0
// errors:".
std::string combine_errors(const std::vector<std::string>& errors) {
    if (errors.size() == 1) return errors.front();
    constexpr std::size_t kShown = 10;
    std::string out = "Found " + std::to_string(errors.size()) + " errors:";
    for (std::size_t i = 0; i < errors.size() && i < kShown; ++i) {
        std::string text;
        for (char c : errors[i]) {
            text += c;
            if (c == '\n') text += "    ";
        }
        out += "\n" + std::to_string(i + 1) + ") " + text;
    }
    if (errors.size() > kShown) {
        out += "\n...\nMore than " + std::to_string(kShown) + " errors occurred, but I am only showing the first " +
               std::to_string(kShown) + ".";
    }
    return out;
}

}  // namespace typed_detail

namespace {

// A "#/$defs/<name>" reference is replaced by its resolved definition, and any sibling keys are
// lost. A reference with another form, an unknown name or a non-object definition stays as
// written.
json resolve(const json& node, const json& defs) {
    if (node.is_object()) {
        auto ref = node.find("$ref");
        if (ref != node.end() && ref->is_string()) {
            const std::string text = ref->get<std::string>();
            const std::string prefix = "#/$defs/";
            if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
                auto def = defs.find(text.substr(prefix.size()));
                if (def != defs.end() && def->is_object()) return resolve(*def, defs);
            }
            return node;
        }
        json out = json::object();
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (it.key() == "$schema" || it.key() == "$defs") continue;
            out[it.key()] = resolve(*it, defs);
        }
        return out;
    }
    if (node.is_array()) {
        json out = json::array();
        for (const json& element : node) out.push_back(resolve(element, defs));
        return out;
    }
    return node;
}

}  // namespace

// A non-object schema is returned untouched. "$defs" is moved out before resolving, so the output
// never contains it.
json inline_schema(json schema) {
    if (!schema.is_object()) return schema;
    json defs = json::object();
    if (auto it = schema.find("$defs"); it != schema.end() && it->is_object()) defs = std::move(*it);
    return resolve(schema, defs);
}

}  // namespace delve
