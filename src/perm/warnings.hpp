// One-line notes attached to a shell command that looks destructive
// (discarding git work, recursive or forced removal, dropping database
// objects, deleting cluster or cloud resources, shutting the machine down).
// A note is advice shown with a permission decision; it never changes the
// verdict. The whole command text is searched as given.
//
// The patterns run on RE2, whose matching time is linear in the text, so a
// command of any length is searched without deep recursion. The tables are
// compiled once on first use (thread-safe) and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesko::perm {

class WarningMatcher;

// A compiled pattern and its note.
struct WarningRule {
    std::string pattern;  // the pattern in its ECMAScript form, as the rule states it
    bool case_insensitive = false;
    std::string note;
    std::shared_ptr<const WarningMatcher> matcher;

    // True when the pattern is found anywhere in `text`. Linear in the text.
    bool matches(std::string_view text) const;
};

// Notes for commands of the `bash` tool, in lookup order.
std::span<const WarningRule> command_warning_rules();

// Notes for commands of the `PowerShell` tool, in lookup order.
std::span<const WarningRule> powershell_warning_rules();

// The note of the first rule of `table` found anywhere in `text`.
std::optional<std::string> first_warning(std::span<const WarningRule> table, std::string_view text);

std::optional<std::string> dangerous_command_warnings(std::string_view text);
std::optional<std::string> dangerous_powershell_warnings(std::string_view text);

}  // namespace vesko::perm
