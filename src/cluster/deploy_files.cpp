/*
 * Renders the deployment files for a fleet of worker nodes (a compose file, Kubernetes manifests,
 * an ssh bootstrap script, and a systemd unit and env file per node) and writes them to disk.
 * deploy_problem reports the first value that these renderers cannot put into a line of text, and
 * the first pair of node ids that would share one sanitized name, which every renderer uses for
 * file, unit, service and object names. write_files collects all renders into one Json bundle
 * keyed by relative path, with nested objects for the systemd/ and env/ folders. write_bundle then
 * writes each entry as an owner-only file below a target folder.
 */
#include "cluster/deploy_files.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/path_text.hpp"
#include "diagnostics/secure_file.hpp"
#include "platform/subprocess.hpp"

namespace vesko::cluster::deploy {
namespace {

// True when the text holds a C0 control byte or DEL. The cast to unsigned char keeps bytes of 0x80
// and above, such as those of UTF-8, from reading as negative and counting as control bytes.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Accepts a C-style variable name: a letter or "_" first, then letters, digits or "_". So "A1"
// passes, while "1A" and "" fail. Env names must pass because they become the KEY of KEY=VALUE
// lines.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Text for a comment line: control bytes become "?", so a value can never
// start a line of its own.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return out;
}

// Quotes text as one shell argument through subprocess::quote_arg, so a fleet value enters the
// bootstrap script as a single word.
std::string shell_word(std::string_view text) {
    std::string out;
    subprocess::quote_arg(text, out);
    return out;
}

// A YAML scalar that reads back as the same text (JSON strings are YAML).
std::string yaml_string(std::string_view text) { return Json(std::string(text)).dump(); }

// True for non-empty text made only of letters, digits and _@+=:,./- characters. unit_word leaves
// such words unquoted. Empty text is not plain, so an empty word is written as "" instead of
// vanishing from the command line.
bool plain_word(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@+=:,./-").find(c) != std::string_view::npos;
    });
}

// Splits on spaces only and drops empty pieces, so "a  b " gives {"a", "b"}. Tabs stay inside
// words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The sandbox is chosen in this order: the deploy option, then the node's own profile, then the
// fallback. An empty result means no --sandbox flag.
std::string chosen_sandbox(const NodeSpec& node, const DeployOptions& options, std::string_view fallback) {
    if (!options.sandbox.empty()) return options.sandbox;
    if (!node.sandbox_profile.empty()) return node.sandbox_profile;
    return std::string(fallback);
}

// Builds the worker arguments that follow the executable. For example, mode "worker-serve", port
// 8080 and profile "strict" give {"--worker-serve", "8080", "--sandbox", "strict"}.
std::vector<std::string> argument_words(const NodeSpec& node, const DeployOptions& options,
                                        std::string_view fallback) {
    std::vector<std::string> words{"--" + options.mode, std::to_string(options.port)};
    std::string sandbox = chosen_sandbox(node, options, fallback);
    if (!sandbox.empty()) {
        words.emplace_back("--sandbox");
        words.push_back(sandbox);
    }
    return words;
}

std::string workdir_of(const NodeSpec& node, const DeployOptions& options) {
    return node.workdir.empty() ? options.workdir : node.workdir;
}

// Widened to 64 bits before multiplying, so a large max_parallel times weight cannot overflow int.
// For example, 4 and 2 give 8, which compose uses as its cpu limit and, times 512, as its pids
// limit.
std::int64_t capacity_of(const NodeSpec& node) {
    return static_cast<std::int64_t>(node.max_parallel) * static_cast<std::int64_t>(node.weight);
}

// Two nodes get separate units only when their ids sanitize differently, which deploy_problem
// checks.
std::string unit_name(const NodeSpec& node) { return "qeb-worker-" + sanitize_name(node.id); }

// Path of the env file on the host. The unit's EnvironmentFile= line points here, and the
// bootstrap script installs the file here.
std::string remote_env_path(const NodeSpec& node) { return "/etc/vesko/" + unit_name(node) + ".env"; }

// Compose takes the command as one string: each argument is shell-quoted, while the executable is
// put in as given.
std::string compose_command(const NodeSpec& node, const DeployOptions& options, std::string_view fallback) {
    std::string line = options.executable;
    for (const auto& word : argument_words(node, options, fallback)) line += " " + shell_word(word);
    return line;
}

}  // namespace

// One word of a systemd command line or path list: specifiers ("%") and, for
// command lines, variables ("$") escaped; quoted when it holds anything else
// than plain characters.
std::string unit_word(std::string_view text, bool command) {
    std::string escaped;
    for (char c : text) {
        if (c == '%') escaped += "%%";
        else if (command && c == '$') escaped += "$$";
        else escaped += c;
    }
    // Escaping happens first, but the plain test looks at the raw text. So "a%b" is plain and
    // comes out as a%%b unquoted, while "a b" comes out as "a b" with any backslash or quote
    // inside escaped.
    if (plain_word(text)) return escaped;
    std::string out = "\"";
    for (char c : escaped) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// WorkingDirectory= takes the rest of the line as the path, unquoted.
std::string unit_path(std::string_view text) {
    // Only "%" is doubled. Spaces need no quoting because the path runs to the end of the line,
    // and deploy_problem has kept control bytes out of the line.
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// Keeps a-z, 0-9 and "-", lowers A-Z, and turns every other byte into "-", including each byte of
// a multi-byte UTF-8 character. So "Web_01" gives "web-01", "a.b" and "a_b" both give "a-b", and
// an empty id gives "node".
std::string sanitize_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
        else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else out += '-';
    }
    return out.empty() ? std::string("node") : out;
}

// The same words as argument_words, joined by single spaces without quoting. render_k8s splits
// them back into YAML list items.
std::string worker_args(const NodeSpec& node, const DeployOptions& options, std::string_view fallback_sandbox) {
    std::string out;
    for (const auto& word : argument_words(node, options, fallback_sandbox)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Returns the first problem as a message, or an empty string when nothing blocks rendering. The
// checks run in this order: deploy settings, the fleet default sandbox, name collisions, then each
// node's fields.
std::string deploy_problem(const FleetSpec& fleet, const DeployOptions& options) {
    auto bad = [](std::string_view what, std::string_view owner) {
        return "deploy: " + std::string(what) + " of " + one_line(owner) + " holds a control character";
    };
    for (const auto* value : {&options.executable, &options.mode, &options.image, &options.namespace_,
                              &options.workdir, &options.sandbox, &options.worker_token}) {
        // This message names no setting and quotes no value, so the worker token never appears in
        // the output.
        if (has_control(*value)) return "deploy: a deploy setting holds a control character";
    }
    if (has_control(fleet.default_sandbox_profile)) return bad("the default sandbox profile", "the fleet");
    // Every file, unit, service and Kubernetes object of a node is named
    // after its id through sanitize_name: two ids that give one name would
    // share a unit and an env file, so one node's secrets would be installed
    // on the other's host and the first node would get no worker at all.
    std::map<std::string, const NodeSpec*> names;
    for (const auto& node : fleet.nodes) {
        // emplace keeps the first node for each name. A later node with the same sanitized id
        // finds fresh false and is reported together with the first one.
        auto [it, fresh] = names.emplace(sanitize_name(node.id), &node);
        if (!fresh) {
            return "deploy: nodes " + one_line(it->second->id) + " and " + one_line(node.id) +
                   " would share the deploy name " + it->first +
                   "; deploy names keep a-z, 0-9 and \"-\", lower upper case and turn every other character into \"-\"";
        }
    }
    for (const auto& node : fleet.nodes) {
        // A control byte such as a newline would let a value end its line in an env file, a unit,
        // YAML or the script and start a line of its own.
        if (has_control(node.id)) return bad("the id", "a node");
        if (has_control(node.address)) return bad("the address", "node " + node.id);
        if (has_control(node.workdir)) return bad("the workdir", "node " + node.id);
        if (has_control(node.sandbox_profile)) return bad("the sandbox profile", "node " + node.id);
        // ssh would read an address starting with "-" as an option. The script also puts "--"
        // before every address.
        if (node.address.rfind('-', 0) == 0) return "deploy: the address of node " + node.id + " begins with \"-\"";
        for (const auto& [name, value] : node.env) {
            if (!is_identifier(name)) return "deploy: env name \"" + one_line(name) + "\" of node " + node.id + " is not a variable name";
            if (has_control(value)) return bad("env " + name, "node " + node.id);
        }
    }
    return {};
}

// Writes the token first under kTokenVariable when one is set, then the node's env. A node entry
// with the token's name is dropped in that case, so the token wins. The result is empty when there
// is neither a token nor env, and the renderers use that to leave out every env file reference.
std::string render_env_file(const NodeSpec& node, const DeployOptions& options) {
    std::string out;
    if (!options.worker_token.empty()) out += std::string(kTokenVariable) + "=" + options.worker_token + "\n";
    // Copying into std::map sorts the entries by name, so the file comes out the same whatever
    // order node.env keeps.
    std::map<std::string, std::string> sorted(node.env.begin(), node.env.end());
    for (const auto& [name, value] : sorted) {
        if (name == kTokenVariable && !options.worker_token.empty()) continue;
        out += name + "=" + value + "\n";
    }
    return out;
}

std::string render_systemd_unit(const NodeSpec& node, const DeployOptions& options) {
    const std::string workdir = workdir_of(node, options);
    std::string exec = unit_word(options.executable, true);
    // The fallback is empty, so the unit passes --sandbox only for a deploy option or a node
    // profile, not for the fleet default used by compose and Kubernetes.
    for (const auto& word : argument_words(node, options, {})) exec += " " + unit_word(word, true);
    std::string out;
    out += "[Unit]\n";
    out += "Description=Vesko worker (" + one_line(node.id) + ")\n";
    out += "After=network-online.target\n";
    out += "Wants=network-online.target\n\n";
    out += "[Service]\n";
    out += "Type=simple\n";
    // WorkingDirectory= is written through unit_path, while ReadWritePaths= is a list of words.
    // That is why the same workdir is quoted by unit_word for ReadWritePaths below.
    out += "WorkingDirectory=" + unit_path(workdir) + "\n";
    out += "ExecStart=" + exec + "\n";
    // This test matches the bootstrap script, which installs the env file only when it has
    // content.
    if (!render_env_file(node, options).empty()) out += "EnvironmentFile=" + remote_env_path(node) + "\n";
    out += "NoNewPrivileges=true\n";
    out += "ProtectSystem=strict\n";
    out += "ProtectHome=read-only\n";
    out += "PrivateTmp=true\n";
    out += "ReadWritePaths=" + unit_word(workdir, false) + "\n";
    out += "Restart=on-failure\n";
    out += "RestartSec=3\n\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

// One service per node. Host ports count up from options.port by node index so the services do not
// clash on the host: port 8080 with three nodes maps host ports 8080, 8081 and 8082 to container
// port 8080.
std::string render_compose(const FleetSpec& fleet, const DeployOptions& options) {
    std::string out;
    out += "# Generated by vesko::cluster::deploy for fleet \"" + one_line(fleet.name) + "\"\n";
    out += "# Each worker runs `vesko_agent --worker-serve <port>` (the HTTP worker endpoint).\n";
    out += "services:\n";
    for (std::size_t i = 0; i < fleet.nodes.size(); ++i) {
        const NodeSpec& node = fleet.nodes[i];
        const std::string name = sanitize_name(node.id);
        const std::int64_t host_port = static_cast<std::int64_t>(options.port) + static_cast<std::int64_t>(i);
        out += "  " + name + ":\n";
        out += "    image: " + yaml_string(options.image) + "\n";
        // The fleet default sandbox is the fallback here, and the whole command line is one YAML
        // string.
        out += "    command: " + yaml_string(compose_command(node, options, fleet.default_sandbox_profile)) + "\n";
        out += "    working_dir: " + yaml_string(options.workdir) + "\n";
        out += "    ports:\n";
        out += "      - \"" + std::to_string(host_port) + ":" + std::to_string(options.port) + "\"\n";
        out += "    deploy:\n";
        out += "      replicas: 1\n";
        out += "      resources:\n";
        out += "        limits:\n";
        out += "          cpus: \"" + std::to_string(capacity_of(node)) + "\"\n";
        if (!node.labels.empty()) {
            out += "    labels:\n";
            for (const auto& label : node.labels) out += "      - \"qeb.label." + sanitize_name(label) + "=1\"\n";
        }
        if (!render_env_file(node, options).empty()) {
            out += "    env_file:\n";
            // This relative path matches the env/<name>.env key that write_files gives the file in
            // the bundle.
            out += "      - " + yaml_string("env/" + name + ".env") + "\n";
        }
        out += "    security_opt:\n";
        out += "      - no-new-privileges:true\n";
        out += "    pids_limit: " + std::to_string(capacity_of(node) * 512) + "\n";
    }
    return out;
}

// Writes two documents per node: a Deployment whose replica count is the node's weight, and a
// Service that selects its pods by the app and node labels. Each pod's cpu limit is max_parallel,
// so all replicas together add up to capacity_of.
std::string render_k8s(const FleetSpec& fleet, const DeployOptions& options) {
    std::string out;
    for (const NodeSpec& node : fleet.nodes) {
        const std::string n = sanitize_name(node.id);
        const std::string ns = yaml_string(options.namespace_);
        out += "---\n";
        out += "apiVersion: apps/v1\n";
        out += "kind: Deployment\n";
        out += "metadata:\n";
        out += "  name: qeb-worker-" + n + "\n";
        out += "  namespace: " + ns + "\n";
        out += "  labels:\n";
        out += "    app: qeb-worker\n";
        out += "    node: " + n + "\n";
        out += "spec:\n";
        out += "  replicas: " + std::to_string(node.weight) + "\n";
        out += "  selector:\n";
        out += "    matchLabels:\n";
        out += "      app: qeb-worker\n";
        out += "      node: " + n + "\n";
        out += "  template:\n";
        out += "    metadata:\n";
        out += "      labels:\n";
        out += "        app: qeb-worker\n";
        out += "        node: " + n + "\n";
        for (const auto& label : node.labels) out += "        qeb.label/" + sanitize_name(label) + ": \"1\"\n";
        out += "    spec:\n";
        out += "      containers:\n";
        out += "        - name: worker\n";
        out += "          image: " + yaml_string(options.image) + "\n";
        out += "          command: [" + yaml_string(options.executable) + "]\n";
        out += "          args: [";
        bool first = true;
        // The args come from splitting worker_args back into words, each quoted as a YAML string.
        for (const auto& word : split_words(worker_args(node, options, fleet.default_sandbox_profile))) {
            if (!first) out += ", ";
            first = false;
            out += yaml_string(word);
        }
        out += "]\n";
        out += "          ports:\n";
        out += "            - containerPort: " + std::to_string(options.port) + "\n";
        out += "          securityContext:\n";
        out += "            allowPrivilegeEscalation: false\n";
        out += "            readOnlyRootFilesystem: true\n";
        out += "            capabilities:\n";
        out += "              drop: [\"ALL\"]\n";
        out += "          resources:\n";
        out += "            limits:\n";
        out += "              cpu: \"" + std::to_string(node.max_parallel) + "\"\n";
        out += "          readinessProbe:\n";
        out += "            tcpSocket:\n";
        out += "              port: " + std::to_string(options.port) + "\n";
        // Only nodes whose env file has content get envFrom, the same test the compose and systemd
        // renderers use.
        if (!render_env_file(node, options).empty()) {
            out += "          envFrom:\n";
            out += "            - secretRef:\n";
            out += "                name: qeb-worker-" + n + "-env\n";
        }
        out += "---\n";
        out += "apiVersion: v1\n";
        out += "kind: Service\n";
        out += "metadata:\n";
        out += "  name: qeb-worker-" + n + "\n";
        out += "  namespace: " + ns + "\n";
        out += "spec:\n";
        out += "  selector:\n";
        out += "    app: qeb-worker\n";
        out += "    node: " + n + "\n";
        out += "  ports:\n";
        out += "    - port: " + std::to_string(options.port) + "\n";
        out += "      targetPort: " + std::to_string(options.port) + "\n";
    }
    return out;
}

// For each ssh node, the script makes the workdir, streams the binary, the unit and any env file
// through the put function, then reloads systemd and enables the unit. WORKER_BIN in the caller's
// environment replaces the local binary to copy. Nodes of other transports are skipped.
std::string render_bootstrap_ssh(const FleetSpec& fleet, const DeployOptions& options) {
    std::string out;
    out += "#!/usr/bin/env bash\n";
    out += "# Generated by vesko::cluster::deploy — bootstrap fleet \"" + one_line(fleet.name) + "\".\n";
    out += "# Copies the worker binary to each ssh node, installs a systemd unit,\n";
    out += "# and starts it. Re-runnable (idempotent). The unit and env files are the\n";
    out += "# ones beside this script (systemd/, env/).\n";
    out += "# Every fleet value below is single-quoted on purpose: it is text, never code.\n";
    out += "# shellcheck disable=SC1003,SC2016\n";
    out += "set -euo pipefail\n\n";
    out += "DEFAULT_BIN=" + shell_word(options.executable) + "\n";
    out += "WORKER_BIN=\"${WORKER_BIN:-$DEFAULT_BIN}\"\n";
    out += "HERE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n\n";
    // No file passes through a fixed name in a shared folder such as /tmp,
    // where another user of the node could read a secret or swap the file
    // before it is installed.
    out += R"SH(# put ADDRESS FILE INSTALL: streams FILE to the node into a private folder
# made for it there (owner-only, removed when the node's shell exits, after
# a failure too) and, when all of it arrived, runs INSTALL there, which finds
# the copy as "$f".
put() {
  local size
  size="$(wc -c < "$2")"
  ssh -- "$1" 'umask 077 && d= && trap '\''rm -rf -- "$d"'\'' EXIT && trap '\''exit 1'\'' HUP INT TERM &&
d="$(mktemp -d)" && f="$d/file" && cat > "$f" && [ "$(wc -c < "$f")" -eq '"$size"' ] && '"$3" < "$2"
}

)SH";
    bool any = false;
    for (const NodeSpec& node : fleet.nodes) {
        if (node.transport != TransportKind::ssh) continue;
        any = true;
        const std::string address = shell_word(node.address);
        const std::string unit = unit_name(node);
        const std::string key = sanitize_name(node.id);
        // Runs the line on the node as one quoted word. "--" ends ssh option parsing before the
        // address.
        auto remote = [&](const std::string& line) { return "ssh -- " + address + " " + shell_word(line) + "\n"; };
        // The file argument is a shell expression that the script expands. install is quoted as
        // one word and runs on the node only after the copy's byte count matches the local file.
        auto put = [&](const std::string& file, const std::string& install) {
            return "put " + address + " " + file + " " + shell_word(install) + "\n";
        };
        // The whole echo text is quoted, so node values are printed as they stand.
        out += "echo " + shell_word("==> " + node.id + " (" + node.address + ")") + "\n";
        out += remote("mkdir -p -- " + shell_word(workdir_of(node, options)));
        // The binary goes to options.executable, the same path that the unit's ExecStart starts.
        out += put("\"$WORKER_BIN\"", "sudo install -m 0755 -- \"$f\" " + shell_word(options.executable));
        out += put("\"$HERE/systemd/" + key + ".service\"",
                   "sudo install -m 0644 -- \"$f\" " + shell_word("/etc/systemd/system/" + unit + ".service"));
        if (!render_env_file(node, options).empty()) {
            // The env file holds the token and node env, so both its folder (0700) and the file
            // (0600) are made owner-only.
            out += put("\"$HERE/env/" + key + ".env\"",
                       "sudo install -d -m 0700 /etc/vesko && sudo install -m 0600 -- \"$f\" " +
                           shell_word(remote_env_path(node)));
        }
        // The extra newline leaves a blank line between the blocks of two nodes.
        out += remote("sudo systemctl daemon-reload && sudo systemctl enable --now " + shell_word(unit)) + "\n";
    }
    if (!any) out += "echo 'No ssh-transport nodes in this fleet.'\n";
    return out;
}

// cluster.json gets a copy of the fleet with every node's env cleared, so env values reach only
// the env/ files. Units are rendered for every node, whatever its transport.
Json write_files(const FleetSpec& fleet, const DeployOptions& options) {
    Json bundle = Json::object();
    FleetSpec shared = fleet;
    for (auto& node : shared.nodes) node.env.clear();
    bundle["cluster.json"] = shared.to_json();
    bundle["docker-compose.yml"] = render_compose(fleet, options);
    bundle["k8s.yaml"] = render_k8s(fleet, options);
    bundle["bootstrap-ssh.sh"] = render_bootstrap_ssh(fleet, options);
    Json units = Json::object();
    Json envs = Json::object();
    for (const NodeSpec& node : fleet.nodes) {
        const std::string key = sanitize_name(node.id);
        units[key + ".service"] = render_systemd_unit(node, options);
        std::string env = render_env_file(node, options);
        if (!env.empty()) envs[key + ".env"] = std::move(env);
    }
    bundle["systemd"] = std::move(units);
    bundle["env"] = std::move(envs);
    return bundle;
}

// A string entry becomes a file named by its key. Each string member of a nested object is written
// as key/name. cluster.json is written whole as indented JSON plus a newline. Failures are
// recorded and the loop goes on, and the result is false if any write failed.
bool write_bundle(const Json& bundle, const std::filesystem::path& dir, std::vector<std::string>& written,
                  std::vector<std::string>& failures) {
    namespace fs = std::filesystem;
    bool ok = true;
    auto write_one = [&](const std::string& rel, const std::string& content) {
        std::error_code ec;
        fs::path target = dir / utf8_path(rel);
        // A failure to create the folder skips the write and is reported with that error's
        // message.
        fs::create_directories(target.parent_path(), ec);
        if (ec || !secure_file::write_owner_only(target, content, ec)) {
            failures.push_back(rel + ": " + ec.message());
            ok = false;
            return;
        }
        written.push_back(rel);
    };
    for (const auto& [key, value] : bundle.items()) {
        if (value.is_string()) {
            write_one(key, value.get<std::string>());
        } else if (value.is_object() && key != "cluster.json") {
            for (const auto& [name, text] : value.items()) {
                if (text.is_string()) write_one(key + "/" + name, text.get<std::string>());
            }
        } else {
            write_one(key, value.dump(2) + "\n");
        }
    }
    return ok;
}

}  // namespace vesko::cluster::deploy
