// The check of a local model manifest (LOCAL_LLM_MANIFEST): a key=value text
// file that names the model a local server runs. The command-line entry checks
// it before a run and refuses to start when it fails.
#pragma once

#include <cstdint>
#include <string>

namespace vesko::model_catalog {

struct LocalManifest {
    bool ok = false;
    std::string architecture;
    std::string model_version;
    std::string tokenizer_hash;
    std::string dtype;
    std::string quantization;
    std::int64_t max_context = 0;
    std::string error;  // "cannot open model manifest: <path>", "malformed model manifest",
                        // "model manifest missing identity fields" or "invalid max_context"
};

// Reads and checks the manifest at `path`. Never throws.
LocalManifest load_local_manifest(const std::string& path);

}  // namespace vesko::model_catalog
