// An MCP server run as a child process, spoken to with one JSON-RPC message
// per line on its standard streams. One reader thread per client completes
// waiting requests; a tool call that finds the server gone restarts it once
// and repeats the call.
//
// One message from the server may hold up to kMaxStdioMessageBytes (a tool
// list of a hundred thousand tools fits); a longer one is dropped unread and
// every request then waiting fails at once with an error that says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/client.hpp"

namespace vesko::mcp_client {

inline constexpr std::uint64_t kMaxStdioMessageBytes = 64u << 20;

struct StdioOptions {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> argv;  // not empty: the whole command line, used instead of command + args
    std::string cwd;
    std::unordered_map<std::string, std::string> env;
    std::uint64_t job_memory_limit = 0;
    std::uint32_t job_process_limit = 0;
    bool use_job = false;
    std::uint32_t request_timeout_ms = 30000;
    const ElicitationHandler* elicitation_handler = nullptr;
};

Expected<std::unique_ptr<Client>, std::string> connect_stdio(const StdioOptions& options);

}  // namespace vesko::mcp_client
