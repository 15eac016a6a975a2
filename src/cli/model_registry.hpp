// The model registry file (VESKO_MODEL_REGISTRY): a JSON file written by
// tools outside this program that lists locally served models and marks the
// active one. Read only; every problem yields fewer entries, never an error.
#pragma once

#include <string>
#include <vector>

namespace vesko::cli {

struct ModelRegistryEntry {
    std::string id;
    std::string manifest_path;
    std::string serve_base_url;
    std::string model_name;
    bool canary = false;
    bool active = false;
    std::string registered_at;
};

struct ModelRegistry {
    std::vector<ModelRegistryEntry> entries;  // file order; entries without "id" skipped
    std::string previous_active_id;
};

// A key holding another JSON type than expected reads as its default.
ModelRegistry read_model_registry(const std::string& path);

}  // namespace vesko::cli
