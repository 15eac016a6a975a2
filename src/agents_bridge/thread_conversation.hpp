// The checkpoints of an agent thread in the key-value store, for the run modes
// that keep a session beside the thread: they forget the thread when the user
// clears the conversation.
//
// The store at `checkpoint_db` is opened only when its folder exists, so a
// thread that never ran leaves nothing behind; nothing here throws.
#pragma once

#include <string>

namespace vesko::agents_bridge {

// Removes every checkpoint of the thread, so its next turn starts afresh.
void forget_thread(const std::string& checkpoint_db, const std::string& thread_id);

}  // namespace vesko::agents_bridge
