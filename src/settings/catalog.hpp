// The settings catalogue behind the /config listing: a fixed set of 13
// user-facing settings and, for each, the effective value and the layer it
// comes from (global, project, runtime JSON texts, then overrides). Reads
// only; nothing here writes a settings file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::settings {

struct CatalogEntry {
    std::string key;  // dotted: "permissions.defaultMode" is permissions -> defaultMode
    int scope = 0;    // 0 display and behaviour toggles, 1 model/permission/language/memory
    int kind = 0;     // 0 boolean, 1 string
    std::string description;
    std::vector<std::string> allowed;  // closed set of a string setting; empty otherwise
};

// Built once, thread-safely, on first use; read-only afterwards.
const std::vector<CatalogEntry>& catalog();

// The key cut at every '.', empty pieces kept ("a..b" gives a, "", b).
std::vector<std::string> split_dotted_key(std::string_view key);

// The entry's value in one JSON text as display text ("" when none): booleans
// "true"/"false", strings unquoted, null "", anything else compact JSON.
std::string catalog_value_text(const CatalogEntry& entry, std::string_view json_text);

struct ListingValue {
    std::string value;
    std::string source;  // "unset", "global", "project", "runtime" or "env"
};

// Every catalogue key, sorted by key bytes. A value of "" on a JSON layer
// leaves the earlier layer's value; an override wins even when empty.
std::map<std::string, ListingValue> config_listing(std::string_view global_text, std::string_view project_text,
                                                   std::string_view runtime_text,
                                                   const std::map<std::string, std::string>& overrides);

}  // namespace vesko::settings
