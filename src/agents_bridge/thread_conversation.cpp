/*
 * Removes a thread's saved checkpoints when the store folder exists, catching any standard
 * exception the saver throws.
 */
#include "agents_bridge/thread_conversation.hpp"

#include <filesystem>

#include "agents_bridge/kv_checkpoint_saver.hpp"
#include "base/path_text.hpp"

namespace vesko::agents_bridge {
namespace {

bool store_exists(const std::string& checkpoint_db) {
    std::error_code ec;
    // An empty path or a failed folder check counts as no store; passing ec makes is_directory
    // report failure instead of throwing.
    return !checkpoint_db.empty() && std::filesystem::is_directory(utf8_path(checkpoint_db), ec);
}

}  // namespace

void forget_thread(const std::string& checkpoint_db, const std::string& thread_id) {
    if (!store_exists(checkpoint_db) || thread_id.empty()) return;
    try {
        ZrFileCheckpointSaver(checkpoint_db).delete_thread(thread_id);
    } catch (const std::exception&) {
    }
}

}  // namespace vesko::agents_bridge
