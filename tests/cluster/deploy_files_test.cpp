/*
 * Checks that the deploy generator turns a fleet description into systemd units, per-node env
 * files, a Compose file, Kubernetes YAML and an ssh bootstrap script. It also checks that fleet
 * text is rejected or quoted before it reaches those files. Each test builds a FleetSpec, usually
 * from sample_fleet, and passes it with DeployOptions to write_files or one of the render_*
 * functions. The resulting Json bundle, keyed by file or folder name, is then inspected as text,
 * written out with write_bundle, or handed to the real tools. The heaviest test swaps ssh and scp
 * for logging scripts and runs the generated bootstrap script, proving that no fleet text
 * executes.
 */
#include "cluster/deploy_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/secure_file.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster::deploy {
namespace {

using vesko::testing::have_program;
using vesko::testing::run_command;
using vesko::testing::sh_quote;

// These two strings are searched for in every generated file, so they must stay distinctive and
// contain no characters that JSON dumping would escape.
const char* kToken = "tok-SECRET-1234";
const char* kApiKey = "sk-API-KEY-9876";

// Defaults of two parallel slots and weight 1 apply unless a test passes its own figures.
NodeSpec node(std::string id, TransportKind transport, std::string address, std::int32_t max_parallel = 2,
              std::int32_t weight = 1) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = transport;
    n.address = std::move(address);
    n.max_parallel = max_parallel;
    n.weight = weight;
    return n;
}

// Three nodes, one per transport kind. The ssh node's id mixes case, an underscore and a dot, and
// one of its labels holds a space. Its workdir holds a space and its env carries a key, so
// sanitizing, quoting and secret placement are all exercised. The http node sets its own sandbox
// profile, and the local node has an empty address.
FleetSpec sample_fleet() {
    FleetSpec fleet;
    fleet.name = "lab";
    NodeSpec gpu = node("GPU_Box.1", TransportKind::ssh, "build@gpu1", 4, 2);
    gpu.labels = {"cuda", "Big Mem"};
    gpu.env["ANTHROPIC_API_KEY"] = kApiKey;
    gpu.workdir = "/srv/work dir";
    NodeSpec web = node("web", TransportKind::http, "http://10.0.0.5:8787");
    web.sandbox_profile = "open";
    fleet.nodes = {gpu, web, node("local", TransportKind::local, "")};
    return fleet;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
}

void require_program(const char* name) {
    // ASSERT_TRUE inside a helper returns only from the helper, so the calling test is marked
    // failed but keeps running.
    ASSERT_TRUE(have_program(name)) << name << " is missing: run scripts/setup.sh";
}

TEST(DeployNames, SanitizeTable) {
    struct Case { std::string in, out; };
    // Each of the four high bytes in the third case becomes its own dash, giving "--t--". "a--b"
    // shows that runs of dashes are kept, not collapsed, and an empty name falls back to "node".
    for (const Case& c : {Case{"GPU_Box.1", "gpu-box-1"}, Case{"", "node"}, Case{"\xc3\xa9t\xc3\xa9", "--t--"},
                          Case{"a--b", "a--b"}, Case{"x y/z", "x-y-z"}}) {
        EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
    }
}

TEST(DeployFiles, LayoutSandboxesPortsAndCapacities) {
    FleetSpec fleet = sample_fleet();
    DeployOptions options;
    Json bundle = write_files(fleet, options);
    // Three units, one for each node in sample_fleet.
    EXPECT_EQ(bundle["systemd"].size(), 3u);
    EXPECT_TRUE(bundle["systemd"].contains("gpu-box-1.service"));
    const std::string compose = bundle["docker-compose.yml"];
    // Each expected line is matched as a substring with its leading spaces, so a change in YAML
    // indentation fails the test as well.
    for (const char* line : {"  gpu-box-1:\n", "      - \"8787:8787\"\n", "      - \"8788:8787\"\n",
                             "      - \"8789:8787\"\n", "          cpus: \"8\"\n", "    pids_limit: 4096\n",
                             "      - \"qeb.label.big-mem=1\"\n"}) {
        EXPECT_NE(compose.find(line), std::string::npos) << line;
    }
    // The fleet default reaches Compose and Kubernetes, not the units; a
    // node's own profile wins over it; the options' sandbox wins over both.
    EXPECT_NE(compose.find("--worker-serve 8787 --sandbox restricted-build"), std::string::npos);
    EXPECT_NE(compose.find("--worker-serve 8787 --sandbox open"), std::string::npos);
    const std::string k8s = bundle["k8s.yaml"];
    EXPECT_NE(k8s.find("  name: qeb-worker-gpu-box-1\n"), std::string::npos);
    EXPECT_NE(k8s.find("  replicas: 2\n"), std::string::npos);
    EXPECT_NE(k8s.find("              cpu: \"4\"\n"), std::string::npos);
    EXPECT_NE(k8s.find("args: [\"--worker-serve\", \"8787\", \"--sandbox\", \"restricted-build\"]"), std::string::npos);
    // The local node sets no profile, and its unit carries no --sandbox word at all.
    EXPECT_EQ(bundle["systemd"]["local.service"].get<std::string>().find("--sandbox"), std::string::npos);
    EXPECT_NE(bundle["systemd"]["web.service"].get<std::string>().find("--sandbox open"), std::string::npos);
    // With a sandbox in the options, neither the fleet default nor the web node's "open" may
    // appear anywhere in the Compose or Kubernetes text.
    options.sandbox = "forced";
    std::string forced = render_compose(fleet, options) + render_k8s(fleet, options);
    EXPECT_EQ(forced.find("open"), std::string::npos);
    EXPECT_EQ(forced.find("restricted-build"), std::string::npos);
    // Without ssh nodes the script says so; the other files still cover every node.
    FleetSpec http_only;
    http_only.nodes = {node("a", TransportKind::http, "http://h:1")};
    std::string script = render_bootstrap_ssh(http_only, options);
    // 45 is the exact length of the expected echo line including its newline, so the script must
    // end with that line.
    EXPECT_EQ(script.substr(script.size() - 45), "echo 'No ssh-transport nodes in this fleet.'\n");
    // A fleet with no nodes yields empty Kubernetes text rather than an empty document.
    EXPECT_EQ(render_k8s(FleetSpec{}, options), "");
}

// No token or env value is in any file but the node's env file, and none is
// ever a command-line word.
TEST(DeployFiles, SecretsOnlyInOwnerOnlyEnvFiles) {
    DeployOptions options;
    options.worker_token = kToken;
    Json bundle = write_files(sample_fleet(), options);
    // Each entry other than the env folder is dumped to JSON text and searched, including nested
    // maps such as the systemd folder.
    for (const auto& [key, value] : bundle.items()) {
        if (key == "env") continue;
        std::string text = value.dump();
        EXPECT_EQ(text.find(kToken), std::string::npos) << key;
        EXPECT_EQ(text.find(kApiKey), std::string::npos) << key;
        EXPECT_EQ(text.find("--worker-token"), std::string::npos) << key;
    }
    // The env file puts the worker token first and then the node's env entries, one NAME=value
    // line each.
    EXPECT_EQ(bundle["env"]["gpu-box-1.env"], std::string("VESKO_WORKER_TOKEN=") + kToken +
                                                   "\nANTHROPIC_API_KEY=" + kApiKey + "\n");
    // The unit loads its secrets through EnvironmentFile=, named from the sanitized node id,
    // instead of carrying them itself.
    EXPECT_NE(bundle["systemd"]["gpu-box-1.service"].get<std::string>().find(
                  "EnvironmentFile=/etc/vesko/qeb-worker-gpu-box-1.env\n"),
              std::string::npos);

    vesko::testing::TempDir dir;
    std::vector<std::string> written, failures;
    ASSERT_TRUE(write_bundle(bundle, dir.path() / "out", written, failures)) << failures.front();
    // 10 files for three nodes: one each of script, fleet, compose and k8s, then a unit and an env
    // file per node.
    EXPECT_EQ(written.size(), 1u + 1 + 1 + 1 + 3 + 3);  // script, fleet, compose, k8s, units, env files
    for (const auto& rel : written) {
        std::error_code ec;
        // Every written file is checked, not only the env files.
        EXPECT_TRUE(secure_file::is_owner_only(dir.path() / "out" / rel, ec)) << rel;
    }
    // A folder that cannot be made is reported per file, not skipped.
    write_text(dir.path() / "blocker", "x");
    written.clear();
    EXPECT_FALSE(write_bundle(bundle, dir.path() / "blocker", written, failures));
    EXPECT_TRUE(written.empty());
}

TEST(DeployFiles, ProblemsRefusedBeforeGeneration) {
    struct Case { const char* what; std::function<void(FleetSpec&)> edit; };
    const Case cases[] = {
        {"newline in id", [](FleetSpec& f) { f.nodes[0].id = "a\nUNIT"; }},
        {"newline in env", [](FleetSpec& f) { f.nodes[0].env["X"] = "1\nExecStartPre=/bin/sh"; }},
        {"env name", [](FleetSpec& f) { f.nodes[0].env["A B"] = "1"; }},
        {"dash address", [](FleetSpec& f) { f.nodes[0].address = "-oProxyCommand=touch /tmp/x"; }},
        {"newline in workdir", [](FleetSpec& f) { f.nodes[0].workdir = "/w\n"; }},
        // One unit and one env file for two nodes: the first node's secrets lost,
        // the second's installed on the first node's host.
        {"ids of one file name", [](FleetSpec& f) { f.nodes[1].id = "GPU-box_1"; }},
        {"ids differing in case", [](FleetSpec& f) { f.nodes[2].id = "WEB"; }},
    };
    // The unedited fleet must pass, so each failure below comes from its edit alone.
    EXPECT_EQ(deploy_problem(sample_fleet(), DeployOptions{}), "");
    for (const Case& c : cases) {
        FleetSpec fleet = sample_fleet();
        c.edit(fleet);
        EXPECT_NE(deploy_problem(fleet, DeployOptions{}), "") << c.what;
    }
}

// Every generated file passes the tool made for it.
TEST(DeployFiles, ToolsAcceptGeneratedFiles) {
    for (const char* program : {"systemd-analyze", "docker-compose", "shellcheck", "bash", "python3"}) {
        require_program(program);
    }
    vesko::testing::TempDir dir;
    DeployOptions options;
    options.worker_token = kToken;
    // systemd-analyze verify checks that the ExecStart program exists, and /bin/true always does.
    options.executable = "/bin/true";  // verify wants an executable that exists
    Json bundle = write_files(sample_fleet(), options);
    std::vector<std::string> written, failures;
    ASSERT_TRUE(write_bundle(bundle, dir.path(), written, failures));
    const std::string d = sh_quote(dir.path().string());

    // verify reads EnvironmentFile= only at start; the working folder need not exist here.
    for (const auto& [name, unit] : bundle["systemd"].items()) {
        // Running from inside the systemd folder with a ./ path makes verify load the written file
        // rather than search the unit paths.
        auto r = run_command("cd " + d + "/systemd && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no ./" +
                             name + " 2>&1");
        EXPECT_EQ(r.status, 0) << name << ": " << r.out << "\n" << unit.get<std::string>();
    }
    auto compose = run_command("cd " + d + " && docker-compose -f docker-compose.yml config 2>&1");
    EXPECT_EQ(compose.status, 0) << compose.out;
    // Empty YAML documents are dropped before the kinds are compared, so extra separators don't
    // matter. The list must read Deployment, Service three times in node order, and the first
    // container's args and secret name are then checked.
    auto yaml = run_command("python3 -c 'import sys, yaml; docs=[d for d in yaml.safe_load_all(open(sys.argv[1])) if d];"
                            "assert [d[\"kind\"] for d in docs] == [\"Deployment\", \"Service\"] * 3, docs;"
                            "c=docs[0][\"spec\"][\"template\"][\"spec\"][\"containers\"][0];"
                            "assert c[\"args\"] == [\"--worker-serve\", \"8787\", \"--sandbox\", \"restricted-build\"], c;"
                            "assert c[\"envFrom\"][0][\"secretRef\"][\"name\"] == \"qeb-worker-gpu-box-1-env\", c;"
                            "print(\"ok\")' " + d + "/k8s.yaml 2>&1");
    EXPECT_EQ(yaml.out, "ok\n");
    // bash -n parses the script without running it, and shellcheck lints it as bash.
    for (const char* check : {"bash -n ", "shellcheck -s bash "}) {
        auto r = run_command(std::string(check) + d + "/bootstrap-ssh.sh 2>&1");
        EXPECT_EQ(r.status, 0) << check << r.out;
    }
}

// A fleet of hostile text: the script runs nothing of it, and each value
// reaches ssh as the very text of the fleet file.
TEST(DeployFiles, BootstrapScriptRunsNoFleetText) {
    require_program("shellcheck");
    vesko::testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto log = dir.path() / "calls.log";
    const auto marker = dir.path() / "pwned";
    // Fake ssh and scp: one line per word, the call ending in "--end--".
    for (const char* tool : {"ssh", "scp"}) {
        // Each fake tool writes its own name and then every argument on its own line, followed by
        // --end--, so exact words can be found in the log later.
        write_text(bin / tool, "#!/bin/sh\nfor w in \"$0\" \"$@\"; do printf '%s\\n' \"$w\"; done >> " +
                                   sh_quote(log.string()) + "\necho --end-- >> " + sh_quote(log.string()) + "\n");
        std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
    }
    // The text contains quotes, $( ), backticks and a semicolon. Any one of them being run by a
    // shell would create the marker file.
    const std::string evil = "x'\"$(touch " + marker.string() + ")`touch " + marker.string() + "`;UNIT";
    FleetSpec fleet;
    fleet.name = "f\"$(touch " + marker.string() + ")";
    NodeSpec n = node(evil, TransportKind::ssh, "u@h" + evil);
    n.workdir = "/w/" + evil;
    n.env["KEY"] = evil;
    n.sandbox_profile = evil;
    fleet.nodes = {n};
    DeployOptions options;
    options.worker_token = kToken;
    // None of this text holds a newline or starts with a dash, so deploy_problem accepts it and
    // the script must handle it by quoting alone.
    ASSERT_EQ(deploy_problem(fleet, options), "");
    Json bundle = write_files(fleet, options);
    std::vector<std::string> written, failures;
    ASSERT_TRUE(write_bundle(bundle, dir.path() / "out", written, failures));
    auto lint = run_command("shellcheck -s bash " + sh_quote((dir.path() / "out/bootstrap-ssh.sh").string()) + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    // The fake bin folder comes first on PATH, so the script's ssh and scp calls reach the logging
    // scripts.
    auto r = run_command("PATH=" + sh_quote(bin.string()) + ":/usr/bin:/bin WORKER_BIN=/bin/true bash " +
                         sh_quote((dir.path() / "out/bootstrap-ssh.sh").string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::ifstream in(log);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The destination must reach ssh as one word equal to the fleet text, with nothing expanded.
    EXPECT_NE(calls.find("\nu@h" + evil + "\n"), std::string::npos) << calls;
    // The word after the destination is the remote command, and it must begin by setting umask
    // 077.
    EXPECT_NE(calls.find("\nu@h" + evil + "\numask 077 && "), std::string::npos) << calls;
    // The literal "$f" in the logged word shows that the remote install command reaches ssh
    // unexpanded.
    EXPECT_NE(calls.find(" && sudo install -m 0755 -- \"$f\" /usr/local/bin/vesko_agent\n--end--\n"), std::string::npos)
        << calls;
    // The worker token must appear in no ssh or scp argument.
    EXPECT_EQ(calls.find(kToken), std::string::npos);
    // The remote line: run it through a shell with the remote tools faked, so
    // the words it would pass are seen and nothing of the fleet text runs.
    auto mkdir_line = calls.find("mkdir -p -- ");
    ASSERT_NE(mkdir_line, std::string::npos);
    // The logged mkdir command runs up to the end of its line in the log.
    std::string line = calls.substr(mkdir_line, calls.find('\n', mkdir_line) - mkdir_line);
    // mkdir is replaced by a function that prints each argument followed by a bar, so only the
    // command's quoting is exercised.
    auto remote = run_command("mkdir() { printf '%s|' \"$@\"; }; " + line);
    // Expected words: -p, --, and the workdir exactly as written in the fleet.
    EXPECT_EQ(remote.out, "-p|--|/w/" + evil + "|");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vesko::cluster::deploy
