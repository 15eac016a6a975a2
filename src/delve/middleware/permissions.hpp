#pragma once
// Path permissions on the file tools. Each file tool (recognised by name) is
// wrapped; before a call the path it names is normalised the way the backends
// normalise it and tested against the rules in order: the first rule for the
// tool's operation with a matching pattern decides, and the default is allow.
// A refused call answers "Permission denied: ..." without running the tool.
// Search tools (ls, glob, grep) also have every result whose path is denied for
// reading removed, so a denied folder never shows through a wider search.
#include <string>
#include <vector>

#include "delve/middleware.hpp"

namespace delve::middleware {

enum class FilesystemOperation : std::int32_t { read = 0, write = 1, execute = 2 };
enum class PermissionEffect : std::int32_t { allow = 0, deny = 1 };

struct FilesystemPermission {
    std::vector<FilesystemOperation> operations;
    std::vector<std::string> paths;  // glob patterns over virtual paths, each starting with "/"
    PermissionEffect effect = PermissionEffect::allow;
};

using PermissionRules = std::vector<FilesystemPermission>;

// True when the first rule for `op` whose pattern matches `path` denies it.
bool permission_denied(const PermissionRules& rules, FilesystemOperation op, const std::string& path);

class PermissionMiddleware : public DeepAgentMiddleware {
public:
    // Throws std::invalid_argument for a pattern that is empty, relative, or has
    // a ".." or "~" component.
    explicit PermissionMiddleware(PermissionRules rules);
    std::string name() const override { return "PermissionMiddleware"; }
    corvane::ToolPtr transform_tools(corvane::ToolPtr tool) override;

private:
    PermissionRules rules_;
};

}  // namespace delve::middleware
