// The usage table and the credentials help of the command line.
#include <ostream>
#include <string>

#include "cli/args.hpp"

namespace vesko::cli {
namespace {

// One row of the help table. print_usage matches a row to its section by comparing pointers, not
// text. A row's section must therefore be one of the section constants below: a separate string
// literal with the same words is not guaranteed to compare equal, and its row could silently never
// print.
struct UsageRow {
    const char* section;
    const char* option;
    const char* description;
};

// The addresses of these constants identify the sections, and their text is printed as each
// section's heading. kSections and every row in kRows point at these same objects.
constexpr const char* kModel = "Model and provider";
constexpr const char* kPerm = "Permissions and safety";
constexpr const char* kOutput = "Output";
constexpr const char* kSessions = "Sessions";
constexpr const char* kMcp = "MCP";
constexpr const char* kMaint = "Maintenance";
constexpr const char* kAgents = "Agents and workflows";
constexpr const char* kContext = "Context and retrieval";
constexpr const char* kTracing = "Tracing and diagnostics";
constexpr const char* kCluster = "Cluster, workers and server";
constexpr const char* kOther = "Other";

// Sections in print order; the first six are plain, the rest advanced.
constexpr const char* kSections[] = {kModel, kPerm,    kOutput,  kSessions, kMcp,  kMaint,
                                     kAgents, kContext, kTracing, kCluster,  kOther};
// Sections at positions 0 to 5 of kSections always print. Positions 6 and later print only with
// --help-all. Moving a section in kSections can therefore move it between the short and the full
// help without any other change.
constexpr int kPlainSections = 6;

// Within a section, rows print in the order they appear in this array. A section's rows do not
// have to sit together, because print_usage scans the whole table once per section. A '\n' inside
// a description starts a continuation line aligned under the description column. A description
// that begins with '\n' puts all of its text under the option, as --prune-agent-transcripts does.
// A row whose section is not in kSections is never printed, but usage_row_count and
// usage_option_columns still count it.
const UsageRow kRows[] = {
    {kModel, "--model <id>", "Model to use (else ANTHROPIC_MODEL / OPENAI_MODEL)."},
    {kModel, "--provider <p>", "anthropic|openai-chat|local-llm|bedrock|vertex."},
    {kModel, "--profile <id>", "Use this stored model profile for the run."},
    {kModel, "--profiles", "List the stored model profiles."},
    {kModel, "--profile-show <id>", "Show one profile (secrets always redacted)."},
    {kModel, "--profile-activate <id>", "Make a stored profile the active one."},
    {kModel, "--fallback-model <id>", "Model to switch to when the primary fails."},
    {kModel, "--auth-status", "Show where the API key comes from (JSON)."},

    {kPerm, "--permission-mode <m>", "Alias of --run-mode; accepts the same names."},
    {kPerm, "--allow-tool <t>", "Allow matching calls without asking (repeatable)."},
    {kPerm, "--deny-tool <t>", "Deny matching calls (repeatable; beats allow)."},
    {kPerm, "--no-bash", "Do not offer the shell tools."},
    {kPerm, "--sandbox <profile>", "No effect; kept for compatibility."},
    {kPerm, "--trust-project", "Trust this project's settings for this run."},
    {kPerm, "--add-dir <p>", "Let tools also work in this folder (repeatable)."},
    {kPerm, "--root <path>", "Project root (tools stay inside it). Default: cwd."},

    {kOutput, "--quiet", "Print only the answer, approval prompts and errors."},
    {kOutput, "--verbose", "Show tool inputs and results and the start-up lines."},
    {kOutput, "--json",
     "Print one result JSON object on stdout at the end\n(total_cost_usd only when the provider reports a cost)."},
    {kOutput, "--output-format <f>", "text (default) | json | stream-json."},
    {kOutput, "--dry-run", "With commands that change files: show, change nothing."},

    {kSessions, "--repl", "Interactive session: prompts come from stdin."},
    {kSessions, "-c, --continue", "Continue the newest session of this project."},
    {kSessions, "-r, --resume [hint]", "Resume a session by name or prefix; alone: list."},
    {kSessions, "--session <path>", "Load and save the conversation in this session."},
    {kSessions, "--list-transcripts", "List the background-agent transcripts."},
    {kSessions, "--max-turns <n>", "Stop after n model turns (1-100000); exit 1."},
    {kSessions, "--run-mode <m>",
     "ask (default) | accept-edits | everything |\nreadonly | dont-ask | deny-edits."},
    {kSessions, "--bg", "Run the prompt as a background session."},
    {kSessions, "--logs <id>", "Show the log of a background session."},
    {kSessions, "--kill <id>", "Stop a background session."},
    {kSessions, "--ps", "List the background sessions."},
    {kSessions, "--login", "Print how to set up an API key; exits 0."},

    {kMcp, "--mcp-add <name>", "Add a stdio MCP server (with --mcp-add-cmd)."},
    {kMcp, "--mcp-list", "List the configured MCP servers (JSON)."},
    {kMcp, "--mcp-remove <name>", "Remove an MCP server from a scope."},
    {kMcp, "--mcp-get <name>", "Show one MCP entry (JSON); exit 2 if not found."},

    {kMaint, "--diagnose <trace>", "Check a trace event file and print a verdict."},
    {kMaint, "--session-gc", "Clean up old saved sessions."},
    {kMaint, "--check", "Health self-check (no API call); exit 0 or 2."},
    {kMaint, "-v, --version", "Print the version and exit."},
    {kMaint, "-h, --help", "Print this help and exit."},
    {kMaint, "--help-all", "Print every option and exit."},

    {kAgents, "--agents <JSON>", "Extra agent definitions as JSON text."},
    {kAgents, "--engine <profile>", "Run on the agent frameworks: focused|standard|deep|auto|plan."},
    {kAgents, "--workflow <mode>", "agent (default) | ask | plan | debug."},
    {kAgents, "--multitask",
     "Let sub-agents run in the background when the\nmodel asks (without it they run in the foreground)."},
    {kAgents, "--plan \"<goal>\"", "Plan the goal and print the plan."},
    {kAgents, "--plan-run", "With --plan: also run the plan."},
    {kAgents, "--max-replans <N>",
     "With --plan-run: bounded execution-time replanning —\non DAG failure, feed the failures back to the planner\nand "
     "re-run, up to N times (default 0 = off). [agents build]"},
    {kAgents, "--dag <plan.json|@name>", "Run a DAG file or a stored template."},
    {kAgents, "--verify [N]",
     "Bounded verifier/critic pass (default off). After the\nanswer, a critic judges it and, if insufficient, the\nagent "
     "revises — up to N rounds (default 1). Fail-open\n(a broken critic never blocks a good answer)."},
    {kAgents, "--speculative",
     "With --mapreduce: give straggling tasks a backup\nattempt on another node; the first result counts."},
    {kAgents, "--fast-model <id>", "Model for short, simple prompts (router)."},
    {kAgents, "--strong-model <id>", "Model for long or hard prompts and the critic."},
    {kAgents, "--agent-base-url <url>", "Endpoint for agent runs (default: the run's)."},
    {kAgents, "--agent-model <id>", "Model for agent runs (default: the run's)."},
    {kAgents, "--agent-api-key <key>",
     "Key for agent runs. Prefer VESKO_AGENT_API_KEY:\nargv is visible to other processes."},
    {kAgents, "--agent-resolve-runtime <type>", "Show the model runtime an agent type gets (JSON)."},
    {kAgents, "--print-agents", "List the agent definitions."},
    {kAgents, "--resolve-agent <name>", "Show how one agent definition resolves (JSON)."},
    {kAgents, "--recursion-limit <N>", "Trellis supersteps cap for --engine\n(0 = engine default 25). [agents build]"},

    {kContext, "--memory <ns>", "Long-term memory namespace for retrieval."},
    {kContext, "--rag-dir <path>", "Retrieve evidence from this folder (repeatable)."},
    {kContext, "--find <query>", "Find files by name in the project and exit."},
    {kContext, "--find-ext <ext>", "With --find: only this extension."},
    {kContext, "--find-dirs", "With --find: include folders."},
    {kContext, "--history-budget <tok>",
     "Token budget for seeded conversation history\n(REPL / --session). Oldest turns are trimmed\nat safe boundaries "
     "when exceeded. Default\n160000 (~200k context minus headroom)."},
    {kContext, "--token-budget <tok>",
     "Hard run token budget (0 = unbounded). Shared\nacross the whole run: the native fast path and every\nDAG node "
     "(local + remote) draw from one hierarchical\nbudget; requests fail closed once it is exhausted."},
    {kContext, "--thinking-budget <tok>", "Extended-thinking token budget (0 = off)."},
    {kContext, "--no-compact", "Never compact the conversation."},
    {kContext, "--system <text>", "Use this system prompt instead of the default."},
    {kContext, "--append-system-prompt <text>", "Append this text to the system prompt."},
    {kContext, "--output-style <name>", "Append a stored output style to the prompt."},
    {kContext, "--plugin-dir <path>", "Load a plugin from this folder (repeatable)."},
    {kContext, "--tools", "Print the tool catalogue (JSON) and exit."},
    {kContext, "--no-tools", "Offer the model no tools."},
    {kContext, "--input-format <fmt>", "text (default) | stream-json."},
    {kContext, "--raw", "Show tool inputs and results unshortened."},

    {kTracing, "--trace-level <level>", "trace|debug|info|warn|error."},
    {kTracing, "--trace-area <patterns>", "Trace only these areas."},
    {kTracing, "--trace-exclude-area <patterns>", "Do not trace these areas."},
    {kTracing, "--trace-log <path>", "Write the trace log to this file."},
    {kTracing, "--trace-file <path>", "Write trace events to this file."},
    {kTracing, "--trace-lossless", "Never drop trace records."},
    {kTracing, "--trace-full-payload", "Keep whole payloads in trace records."},
    {kTracing, "--dump-dir <path>", "Folder for crash dumps."},
    {kTracing, "--dump-detail <mode>", "triage (default) | full."},
    {kTracing, "--obs-metrics", "Record run metrics."},
    {kTracing, "--bench-startup", "Time the loading phases of a session (JSON)."},
    {kTracing, "--print-features", "Print the feature switches and the permission mode (JSON)."},
    {kTracing, "-d, --debug [filter]", "Debug output, optionally only some areas."},
    {kTracing, "--debug-filter <f>", "Areas for --debug (a,b or !a,!b)."},
    {kTracing, "--debug-file <path>", "Write debug output to this file."},
    {kTracing, "--debug-to-stderr", "Write debug output to stderr."},
    {kTracing, "--trajectory <path>", "Record the run's trajectory as JSON lines."},
    {kTracing, "--trajectory-db", "Record the run's trajectory in the local store."},
    {kTracing, "--trajectory-task <t>", "Task label of the trajectory (default agent_run)."},

    {kCluster, "--cluster <fleet.json>", "Run on a fleet of workers."},
    {kCluster, "--cluster-status", "Show the state of the fleet."},
    {kCluster, "--cluster-asio", "Use the Asio transport for the fleet."},
    {kCluster, "--cluster-asio-insecure", "As --cluster-asio, but TLS skips the peer checks\n(certificate and host name)."},
    {kCluster, "--cluster-deploy <dir>", "With --cluster: write the fleet's deploy files\ninto this folder (not with --mapreduce)."},
    {kCluster, "--cluster-grpc", "Use the gRPC transport for the fleet."},
    {kCluster, "--cluster-creds <file>", "Credentials file of the fleet."},
    {kCluster, "--cluster-cordon <id>", "Stop giving tasks to a node."},
    {kCluster, "--cluster-drain <id>", "Same as --cluster-cordon."},
    {kCluster, "--cluster-uncordon <id>", "Give tasks to a node again."},
    {kCluster, "--cluster-cordons", "List the cordoned nodes."},
    {kCluster, "--cluster-caf", "Use the actor runtime for the fleet."},
    {kCluster, "--caf-workers <N>", "With --cluster-caf: actor pool size (0 = CPU count)."},
    {kCluster, "--cluster-zmq", "Use the message-queue transport for the fleet."},
    {kCluster, "--zmq-task-bind <ep>", "Task endpoint (default tcp://*:8791)."},
    {kCluster, "--zmq-result-bind <ep>", "Result endpoint (default tcp://*:8792)."},
    {kCluster, "--cluster-up <fleet>", "Deploy and start the workers of a fleet."},
    {kCluster, "--coordinator-serve <p>", "Serve as coordinator on this port."},
    {kCluster, "--coordinator <addr>", "Address of the coordinator."},
    {kCluster, "--worker-serve <port>", "Serve as a worker on this port."},
    {kCluster, "--worker-exec",
     "Run one cluster task read as JSON from stdin\n({\"kind\": shell|tool|agent, \"payload\": {...}})\nand print its result line."},
    {kCluster, "--worker-token <t>", "Worker token. Prefer VESKO_WORKER_TOKEN:\nargv is visible to other processes."},
    {kCluster, "--worker-bin <path>", "Worker program to deploy."},
    {kCluster, "--worker-port <N>", "Port the deployed worker serves on (--cluster-up;\ndefault 8787)."},
    {kCluster, "--worker-sandbox <p>",
     "OS sandbox profile deployed workers run tasks under\n(--cluster-up; default build; '' = none/unsafe)."},
    {kCluster, "--tls", "Use TLS between coordinator and workers."},
    {kCluster, "--tls-cert <pem>", "TLS certificate."},
    {kCluster, "--tls-key <pem>", "TLS private key."},
    {kCluster, "--tls-ca <pem>", "TLS certificate authority."},
    {kCluster, "--tls-client-ca <pem>", "Authority for client certificates."},
    {kCluster, "--tls-server-name <n>", "Expected server name."},
    {kCluster, "--serve <port>", "Serve the headless HTTP API on this port."},
    {kCluster, "--serve-host <h>", "Address to serve on (default loopback)."},
    {kCluster, "--serve-token <t>",
     "Removed (argv is visible to other processes); use\n--serve-token-file. Exits 2."},
    {kCluster, "--serve-token-file <path>", "Owner-only file holding the API token."},
    {kCluster, "--serve-allow-origin <origin>", "Allow browser requests from this origin."},
    {kCluster, "--mapreduce <job.json>", "Run a map-reduce job on the fleet."},
    {kCluster, "--mapreduce-resume <d>", "Resume a map-reduce job from this folder."},
    {kCluster, "--mcp-serve", "Serve the tools as an MCP server on stdio."},

    {kOther, "--profile-test <id>", "Check a profile's configuration."},
    {kOther, "--profile-import-env", "Store the connection found in the environment\nas a profile and activate it."},
    {kOther, "--session-migrate", "Bring saved sessions to the current format."},
    {kOther, "--session-doctor", "Check the saved sessions."},
    {kOther, "--prune-agent-transcripts",
     "\nDelete old BG-agent transcripts under\n<root>/.vesko/agent-transcripts/. Defaults:\nkeep 100 newest + drop > 30 "
     "days old. Override\nwith --prune-keep <N> / --prune-max-days <N>\n(0 = unlimited)."},
    {kOther, "--prune-keep <N>", "With --prune-agent-transcripts: keep N newest."},
    {kOther, "--prune-max-days <N>", "With --prune-agent-transcripts: drop older ones."},
    {kOther, "--no-auto-session", "The REPL does not create a session by itself."},
    {kOther, "--no-hooks", "Run no hooks."},
    {kOther, "--no-mcp", "Connect no MCP servers."},
    {kOther, "--init-only", "Run the Setup hooks (init) and exit."},
    {kOther, "--maintenance", "Run the Setup hooks (maintenance) and exit."},
    {kOther, "--bash-whitelist a,b", "Shell commands that need no approval."},
    {kOther, "--bash-timeout <ms>", "Per-bash-call cap (default 30000)."},
    {kOther, "--no-runaway-guard", "Do not stop runs that repeat the same tool call."},
    {kOther, "--mcp-auth <server>", "Log in to an MCP server."},
    {kOther, "--mcp-scope <s>",
     "project | user | local. Affects --mcp-remove,\n--mcp-add, --mcp-list and --mcp-get. Default: project."},
    {kOther, "--mcp-add-cmd <command>", "With --mcp-add: the server's program."},
    {kOther, "--mcp-add-arg <arg>", "With --mcp-add: one server argument (repeatable)."},
    {kOther, "--mcp-add-env KEY=VAL",
     "Append an env var to the stdio server's env.\nRepeatable. Skips entries without '=' or with\nempty key (printed "
     "warning, no abort)."},
    {kOther, "--mcp-add-json <name>", "Add an MCP server from a JSON spec."},
    {kOther, "--mcp-add-json-spec <json>", "With --mcp-add-json: the spec."},
    {kOther, "--mcp-help", "Print the MCP options and exit."},
    {kOther, "--mcp-get-text <name>", "Show one MCP entry as text."},
    {kOther, "--mcp-list-text", "List the MCP servers as text."},
    {kOther, "--logout", "No-op: there is no stored login. Exits 0."},
    {kOther, "--login-inference-only", "Same as --login."},
    {kOther, "--aws-region <r>", "AWS region for bedrock."},
    {kOther, "--vertex-project <id>", "Google Cloud project for vertex."},
    {kOther, "--vertex-region <r>", "Google Cloud region for vertex."},
};

}  // namespace

// Copies the description one character at a time. After each newline it adds 26 spaces: the
// two-space indent plus the 24-character option column. For example, "a\nb" comes out as "a", a
// newline, 26 spaces and "b". The final newline is always written, so an empty description still
// ends the row.
void print_usage_description(std::ostream& out, std::string_view description) {
    for (char c : description) {
        out << c;
        if (c == '\n') out << std::string(26, ' ');
    }
    out << '\n';
}

// Writes the fixed synopsis, then every section that has rows, then the Commands block. help_all
// controls two things: whether the advanced sections print, and whether the extra uninstall line
// is added.
void print_usage(std::ostream& out, bool help_all) {
    out << "Usage: vesko \"<prompt>\" [flags]\n"
        << "       vesko --repl [flags]\n"
        << "       vesko <command>            (" << "uninstall" << ")\n"
        << "\n";
    // index advances for every section, including skipped ones, so "advanced" depends only on the
    // section's position in kSections.
    int index = 0;
    for (const char* section : kSections) {
        const bool advanced = index++ >= kPlainSections;
        if (advanced && !help_all) continue;
        // The heading prints only when the first matching row is found. A section with no rows
        // prints nothing at all, not even its trailing blank line.
        bool any = false;
        for (const UsageRow& row : kRows) {
            if (row.section != section) continue;
            if (!any) out << section << ":\n";
            any = true;
            const std::string option = row.option;
            out << "  " << option;
            // A description that starts with a newline gets no padding, so the option is followed
            // directly by the line break. print_usage_description then indents the text to column
            // 26.
            if (row.description[0] != '\n') {
                // Options shorter than 23 characters are padded out to 24, so descriptions start
                // at column 26. For example, "--model <id>" is 12 characters and gets 12 spaces.
                // Options of 23 or more characters get a single space: a 23-character option still
                // lands at column 26, but a longer one such as "--trace-exclude-area <patterns>"
                // (30 characters) pushes its description past the column.
                out << std::string(option.size() < 23 ? 24 - option.size() : 1, ' ');
            }
            print_usage_description(out, row.description);
        }
        if (any) out << "\n";
    }
    // The Commands block is printed whether or not help_all is set. Only its second and third
    // lines depend on help_all.
    out << "Commands:\n"
        << "  uninstall               Remove Vesko's files from this computer.\n";
    if (help_all) {
        out << "                          uninstall [--yes] [--dry-run]: keeps your project\n"
            << "                          files and the program file.\n";
    }
}

// Fixed text that reads no environment. It names the credential variables and points the reader to
// --help-all for the full table.
void print_credentials_short(std::ostream& out) {
    out << "\nCredentials (environment, or <root>/.env.local):\n"
        << "  Anthropic:   ANTHROPIC_BASE_URL  ANTHROPIC_API_KEY  ANTHROPIC_MODEL\n"
        << "  OpenAI:      OPENAI_BASE_URL  OPENAI_API_KEY  OPENAI_MODEL\n"
        << "               (--provider openai-chat, or auto-detected)\n"
        << "\nRun `vesko --help-all` for every option.\n";
}

// Fixed text, like the short form, with no environment lookup. The selection order it describes is
// not checked against the code that parses --provider.
void print_credentials_long(std::ostream& out) {
    out << "\n"
        << "Credentials (read from process env, falls back to <root>/.env.local).\n"
        << "Two universal token schemes — configure either one:\n"
        << "\n"
        << "  Anthropic protocol (default):\n"
        << "    ANTHROPIC_BASE_URL  e.g. https://api.anthropic.com\n"
        << "    ANTHROPIC_API_KEY\n"
        << "    ANTHROPIC_MODEL     (or --model)\n"
        << "\n"
        << "  OpenAI protocol (--provider openai-chat, or auto-detected):\n"
        << "    OPENAI_BASE_URL     default https://api.openai.com (OpenAI / groq /\n"
        << "                        together / local llama.cpp / vLLM / …)\n"
        << "    OPENAI_API_KEY\n"
        << "    OPENAI_MODEL        (or --model)\n"
        << "\n"
        << "Provider selection: --provider <p> > VESKO_PROVIDER env > auto-detect\n"
        << "(OPENAI_API_KEY set and ANTHROPIC_API_KEY unset -> openai-chat, else\n"
        << "anthropic). bedrock / vertex use AWS_* / GOOGLE_* secrets as before.\n"
        << "\n";
}

// A compile-time count of every row in kRows, whatever its section, including rows print_usage
// would skip.
std::size_t usage_row_count() { return sizeof kRows / sizeof kRows[0]; }

// One string per row, in table order, holding the option column exactly as printed. Short and long
// forms stay joined (for example "-c, --continue") and placeholders such as "<id>" are kept.
// Duplicates are not removed.
std::vector<std::string> usage_option_columns() {
    std::vector<std::string> out;
    for (const UsageRow& row : kRows) out.emplace_back(row.option);
    return out;
}

}  // namespace vesko::cli
