// How a worker is installed and started on one probed host: a durable
// systemd service where the login is root or may use sudo and systemd is
// there, else a nohup background process in a user-local folder; Windows
// hosts get a hidden PowerShell process. Pure text building.
//
// Every value is quoted for the remote shell (a node id, folder or sandbox
// holding quotes, ";" or "$( )" stays text; a leading "~/" of a folder is
// left to the remote shell so it still names the home). The worker token is
// on no command line: when there is one, `env_cmd` stores the text handed on
// its standard input (env_file_text) as an owner-only environment file,
// which the start command loads (nohup) or the unit names (EnvironmentFile=).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/registry.hpp"

namespace vesko::cluster::deploy {

struct DeployPlan {
    bool windows = false;
    std::string install_dir;
    std::string executable_path;
    std::string mkdir_cmd;
    std::string post_cmd;   // empty: none
    std::string env_cmd;    // empty: no token to store
    std::string start_cmd;
    std::string method;
    std::string note;
};

DeployPlan plan_host_deploy(const HostProfile& host, std::string_view node_id, std::string_view install_override,
                            std::string_view base_name, std::int32_t port, std::string_view worker_token,
                            bool allow_systemd, std::string_view sandbox);

// The standard input of env_cmd: "VESKO_WORKER_TOKEN=<token>\n".
std::string env_file_text(std::string_view worker_token);

// A path for the remote POSIX shell: quoted, except a leading "~/" (or a
// lone "~"), which stays for the shell to expand.
std::string remote_path_word(std::string_view path);

}  // namespace vesko::cluster::deploy
