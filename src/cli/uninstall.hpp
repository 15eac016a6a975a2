// `vesko uninstall [--yes] [--dry-run]`: removes the per-user state of the
// system (model-profile credentials, the working-folder capture files in the
// temporary folder, the trace folder, the user MCP file, the state home and
// the configuration home). Project folders and the program file are never
// touched.
//
// The command first builds a plan: an ordered list of locations, each with
// whether it exists, a note and whether the safety rules refuse it. The rules
// refuse the file-system root, top-level folders, any folder that is or holds
// the home folder, the working folder or the program's folder, mount points,
// and links whose target is not a folder named for vesko. Safety here is
// stricter than "skip what is refused":
//   - when any item of the plan is refused, nothing at all is removed;
//   - every item is checked again just before its removal (the rules, whether
//     it became or stopped being a link, and the identity of the file or
//     folder seen when the plan was built); a change stops the whole run, and
//     the items after it are left alone;
//   - links are removed as links and never followed, except a planned link
//     whose target was itself checked as part of the plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vesko::credentials {
class Store;
}

namespace vesko::uninstall {

struct Options {
    bool yes = false;
    bool dry_run = false;
};

enum class ItemState { WillRemove, WouldRemove, NotPresent, Removed, Failed, NotRemoved };
const char* state_word(ItemState state) noexcept;

struct Outcome {
    ItemState state = ItemState::Failed;
    std::string message;
};

enum class ItemRole { Credential, TempFiles, TraceDumps, UserMcpConfig, StateHome, ConfigHome, UserLocation };
enum class ItemKind { Folder, File, FilePattern, CredentialEntry, LeftForUser };

// What a location was when the plan was built, to notice a swap later.
struct Identity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int type = 0;  // std::filesystem::file_type as an int
};

struct PlanItem {
    ItemRole role = ItemRole::Credential;
    std::string label;
    std::string path;
    ItemKind kind = ItemKind::Folder;
    bool present = false;
    std::string covered_by;
    std::string note;
    std::string refusal;
    std::string blocked;
    bool is_link = false;
    std::string link_target;
    Identity identity;  // of the path itself, links not followed
};

struct Env;
using BeforeRemove = std::function<void(const PlanItem&, const Env&)>;

struct Env {
    std::function<std::optional<std::string>(const char*)> getenv;
    vesko::credentials::Store* store = nullptr;  // null: the native store
    std::filesystem::path cwd;
    std::filesystem::path program;
    BeforeRemove before_remove;
};

Env process_env();
std::filesystem::path program_path();
bool stdin_is_console();

std::optional<std::string> env_value(const Env& env, const char* name);
std::optional<std::filesystem::path> optional_path(const std::string& text);
PlanItem make_location_item(ItemRole role, const std::string& label, ItemKind kind,
                            const std::optional<std::filesystem::path>& path);
std::vector<std::filesystem::path> list_temp_files(const std::filesystem::path& folder);
std::string file_count_text(std::size_t n);

// Path operations.
std::filesystem::path resolve_path(const std::filesystem::path& p);
std::filesystem::path resolve_parent(const std::filesystem::path& p);
std::vector<std::string> path_parts(const std::filesystem::path& p);
bool is_within(const std::filesystem::path& a, const std::filesystem::path& b);
int depth(const std::filesystem::path& p);
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path item_fs_path(const PlanItem& item);
bool path_exists(const std::filesystem::path& p);
bool path_is_link(const std::filesystem::path& p);
std::filesystem::path read_link_target(const std::filesystem::path& p);

std::vector<PlanItem> build_plan(const Env& env);
std::string check_item(const PlanItem& item, const Env& env);
std::string check_folder(const PlanItem& item, const std::filesystem::path& p, bool follow, const Env& env);

Outcome planned_outcome(const PlanItem& item, ItemState state);
Outcome remove_item(const PlanItem& item, const Env& env);
Outcome remove_path(const std::filesystem::path& p);
Outcome remove_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);
Outcome remove_temp_files(const std::filesystem::path& folder);
Outcome remove_credential(const PlanItem& item, const Env& env);
std::uint64_t entry_count(const std::filesystem::path& p);

void print_item(std::ostream& out, const PlanItem& item, ItemState state, const std::string& message);
void print_closing_notes(std::ostream& out, const Env& env);

int run_uninstall(const std::vector<std::string>& args, Options options, bool stdin_console, std::istream& in,
                  std::ostream& out, std::ostream& err, const Env& env);

}  // namespace vesko::uninstall
