// The command line of the program: the `Args` record with one member per
// option, the strict single-pass parser that fills it, and the usage and
// credentials texts.
//
// `parse_args` touches nothing but its own record (and asks the process for
// its current folder to make `root` absolute). Every failure writes one line
// beginning "vesko: " to standard error and returns no record; the caller
// then prints the usage and the short credentials help to standard error and
// exits with code 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::cli {

struct Args {
    std::string prompt;
    std::string root;  // absolute after a successful parse (help and version excepted)
    std::string model;
    std::string profile;
    bool list_profiles = false;
    std::string profile_show;
    std::string profile_test;
    std::string profile_activate;
    bool profile_import_env = false;
    bool json = false;
    bool session_migrate = false;
    bool session_doctor = false;
    bool session_gc = false;
    std::string agent_resolve_runtime;
    std::string failover_api_key;  // filled at start-up from the model connection
    bool credential_failover = false;
    std::string fallback_model;
    std::string fast_model;
    std::string strong_model;
    std::string agent_base_url;
    std::string agent_model;
    std::string agent_api_key;
    std::int32_t max_turns = 12;  // -1 marks a value outside 1..100000
    std::int32_t thinking_budget = 0;
    std::string provider;  // empty also for "anthropic"
    std::string engine;
    std::string workflow = "agent";
    bool multitask = false;
    std::string dag;
    std::int32_t recursion_limit = 0;
    std::string diagnose;
    std::string plan;
    bool plan_run = false;
    std::int32_t max_replans = 0;
    std::string memory;
    std::string aws_region;
    std::string vertex_region;
    std::string vertex_project;
    std::int64_t history_budget = 0;
    std::int64_t token_budget = 0;
    bool no_compact = false;
    bool no_tools = false;
    bool no_bash = false;
    bool no_hooks = false;
    bool no_mcp = false;
    std::vector<std::string> bash_whitelist;
    std::int32_t bash_timeout_ms = 30000;
    std::string system_prompt;
    std::string append_system_prompt;
    std::string run_mode;
    std::string permission_mode;
    std::string sandbox;
    bool trust_project = false;
    std::string trajectory;
    bool trajectory_db = false;
    std::string trajectory_task = "agent_run";
    bool no_runaway_guard = false;
    bool verify = false;
    std::int32_t verify_iterations = 1;
    std::vector<std::string> rag_dirs;
    std::string cluster;
    std::string cluster_deploy;
    bool cluster_status = false;
    bool cluster_asio = false;
    bool cluster_asio_insecure = false;
    bool cluster_grpc = false;
    std::string cluster_creds;
    std::string cluster_cordon;
    std::string cluster_uncordon;
    bool cluster_cordons = false;
    bool speculative = false;
    bool obs_metrics = false;
    bool cluster_caf = false;
    std::int32_t caf_workers = 0;
    bool cluster_zmq = false;
    std::string zmq_task_bind = "tcp://*:8791";
    std::string zmq_result_bind = "tcp://*:8792";
    std::string coordinator;
    std::int32_t coordinator_serve_port = -1;
    std::int32_t worker_serve_port = -1;
    bool worker_exec = false;
    std::string worker_token;
    bool tls = false;
    std::string tls_cert;
    std::string tls_key;
    std::string tls_ca;
    std::string tls_client_ca;
    std::string tls_server_name;
    std::string cluster_up;
    std::string worker_bin;
    std::int32_t worker_port = 8787;
    std::string worker_sandbox = "build";
    bool dry_run = false;
    std::string mapreduce;
    std::string mapreduce_resume;
    bool print_features = false;
    std::string find;
    std::string find_ext;
    bool find_dirs = false;
    std::int32_t serve_port = -1;
    std::string serve_host;
    std::string serve_token_file;
    std::vector<std::string> serve_allow_origins;
    std::vector<std::string> allow_tools;
    std::vector<std::string> deny_tools;
    // The --plugin-dir folders, then the plugins enabled through settings
    // ("enabledPlugins"), which the program appends once the project's trust
    // is known; `discovered_plugins` counts the appended ones.
    std::vector<std::string> plugin_dirs;
    std::size_t discovered_plugins = 0;
    std::vector<std::string> add_dirs;
    std::string output_style;
    std::string mcp_auth;
    std::string agents_json;
    std::int32_t display = 1;  // 0 quiet, 1 normal, 2 verbose
    bool quiet = false;
    bool raw = false;
    bool output_json = false;
    bool output_stream_json = false;
    bool input_stream_json = false;
    bool bg = false;
    bool ps = false;
    std::int64_t kill_pid = 0;
    std::int64_t logs_pid = 0;
    bool help = false;
    bool help_all = false;
    bool version = false;
    bool tools = false;
    bool print_agents = false;
    bool check = false;
    std::string resolve_agent;
    bool prune_agent_transcripts = false;
    std::int64_t prune_keep = 100;
    std::int64_t prune_max_days = 30;
    bool mcp_list = false;
    bool mcp_serve = false;
    bool bench_startup = false;
    bool list_transcripts = false;
    bool continue_session = false;
    std::string resume;
    bool resume_list = false;
    bool no_auto_session = false;
    bool login = false;
    bool logout = false;
    bool auth_status = false;
    bool mcp_help = false;
    bool mcp_list_text = false;
    std::string mcp_get_text;
    std::string mcp_get;
    std::string mcp_remove;
    std::string mcp_scope;
    std::string mcp_add;
    std::string mcp_add_cmd;
    std::vector<std::string> mcp_add_args;
    std::vector<std::string> mcp_add_env;
    std::string mcp_add_json;
    std::string mcp_add_json_spec;
    bool debug = false;
    std::string debug_filter;
    bool verbose = false;
    bool debug_to_stderr = false;
    std::string debug_file;
    std::string trace_level;
    std::string trace_area;
    std::string trace_exclude_area;
    std::string trace_log;
    std::string trace_file;
    bool trace_lossless = false;
    bool trace_full_payload = false;
    std::string dump_dir;
    std::string dump_detail;
    bool repl = false;
    bool init_only = false;
    bool maintenance = false;
    std::string session;
    bool max_turns_given = false;

    // The options of the command line as they were given, each with its
    // value (positional arguments left out): what --bg hands on to the run it
    // starts. Not an option.
    std::vector<std::vector<std::string>> given_options;

    // Secrets that came from the command line (visible to other processes);
    // start-up warns about each. Not an option.
    std::vector<std::string> secrets_on_command_line;
};

// Parses argv[1..argc-1]. On failure the error line has been written to
// `err` and nothing is returned.
std::optional<Args> parse_args(int argc, const char* const* argv, std::ostream& err);
std::optional<Args> parse_args(int argc, const char* const* argv);

// The value of the long option at `index`: the next argument when there is
// one and it does not begin with "--" (the index then moves to it).
std::optional<std::string> take_value(int argc, const char* const* argv, int& index);

// The usage text; the advanced sections only with `help_all`.
void print_usage(std::ostream& out, bool help_all);
// One option description: every line feed inside is followed by 26 spaces,
// and a line feed ends it.
void print_usage_description(std::ostream& out, std::string_view description);

// The credentials help printed right after the usage.
void print_credentials_short(std::ostream& out);
void print_credentials_long(std::ostream& out);

// Number of rows of the usage table, and the option column of each (tests).
std::size_t usage_row_count();
std::vector<std::string> usage_option_columns();

}  // namespace vesko::cli
