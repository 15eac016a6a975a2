#pragma once
// File tools over the agent's virtual file system ("ls", "read_file",
// "write_file", "edit_file", "glob", "grep", and "execute" when the backend can
// run commands), the prompt section that teaches them, and the wrapping of
// every agent tool so that a result above the threshold is moved into a file
// under /large_tool_results/ and the model gets a preview instead.
//
// Refusals and backend errors are result texts ("Error: ..."); wrongly typed
// arguments throw (the tool node reports them). The offloaded file is written
// through the same backend the file tools read, so read_file finds it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "delve/backends/protocol.hpp"
#include "delve/middleware.hpp"

namespace delve::middleware {

struct FilesystemMiddlewareOptions {
    std::shared_ptr<backends::BackendProtocol> backend;
    std::uint64_t offload_threshold = 81920;
    std::map<std::string, std::string> tool_descriptions;
};

class FilesystemMiddleware : public DeepAgentMiddleware {
public:
    explicit FilesystemMiddleware(FilesystemMiddlewareOptions options);
    std::string name() const override { return "FilesystemMiddleware"; }
    corvane::ToolList tools() const override;
    corvane::ToolPtr transform_tools(corvane::ToolPtr tool) override;
    std::optional<std::string> system_prompt_section() override;

private:
    std::shared_ptr<backends::BackendProtocol> backend_;
    std::uint64_t offload_threshold_;
    std::map<std::string, std::string> tool_descriptions_;
    bool has_execute_ = false;
};

// The text the model gets for an oversized result: the result is written to
// /large_tool_results/tc_<FNV-1a of the bytes> through `backend`; when that
// write fails the model is told the result was cut, without a path.
std::string offload_result(backends::BackendProtocol& backend, const std::string& result);

}  // namespace delve::middleware
