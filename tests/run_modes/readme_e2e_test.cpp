// The README against the program a user runs: every vesko flag it names is
// an option of `vesko --help-all` that the parser accepts (and takes a value
// when the README gives it one), the flags whose meaning both texts spell out
// say the same, and every example file the README shows (a fenced block
// opened with "```json file=NAME") runs through the real binary: the worker
// task, the DAG file against the scripted model server, the fleet file and
// the map-reduce job over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Runs of white space become one space.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "--name" at the start of `token` (after brackets), else "".
std::string flag_of(const std::string& token) {
    std::size_t i = 0;
    while (i < token.size() && (token[i] == '[' || token[i] == '(')) ++i;
    if (token.compare(i, 2, "--") != 0 || i + 2 >= token.size() || !std::islower(static_cast<unsigned char>(token[i + 2])))
        return {};
    std::size_t end = i + 2;
    while (end < token.size() && (std::islower(static_cast<unsigned char>(token[end])) ||
                                  std::isdigit(static_cast<unsigned char>(token[end])) || token[end] == '-'))
        ++end;
    return token.substr(i, end - i);
}

// The README split into what a reader sees as prose and its example files.
struct Readme {
    std::string prose;                          // fenced blocks left out (a blank line each)
    std::map<std::string, std::string> files;   // "```json file=NAME" blocks, unindented
    std::vector<std::pair<std::string, std::size_t>> spans;  // inline code, and where it starts in prose

    explicit Readme(const std::string& text) {
        std::istringstream in(text);
        std::string line, fence_indent, file, body;
        bool in_fence = false;
        while (std::getline(in, line)) {
            const std::size_t lead = line.find_first_not_of(' ');
            const bool fence = lead != std::string::npos && line.compare(lead, 3, "```") == 0;
            if (fence && !in_fence) {
                in_fence = true;
                fence_indent = line.substr(0, lead);
                const std::string info = line.substr(lead + 3);
                file = starts_with(info, "json file=") ? info.substr(10) : std::string();
                body.clear();
                prose += "\n";
                continue;
            }
            if (in_fence) {
                if (fence && line.substr(0, lead) == fence_indent) {
                    in_fence = false;
                    if (!file.empty()) files[file] = body;
                    continue;
                }
                body += (starts_with(line, fence_indent) ? line.substr(fence_indent.size()) : line) + "\n";
                continue;
            }
            prose += line + "\n";
        }
        for (std::size_t open = prose.find('`'); open != std::string::npos;) {
            const std::size_t close = prose.find('`', open + 1);
            if (close == std::string::npos) break;
            spans.push_back({squeeze(prose.substr(open + 1, close - open - 1)), open});
            open = prose.find('`', close + 1);
        }
    }

    // The paragraph or list item around `at`, squeezed and lower-case.
    std::string paragraph_at(std::size_t at) const {
        std::size_t begin = 0, end = prose.size();
        for (const char* mark : {"\n\n", "\n- "}) {
            const std::size_t before = prose.rfind(mark, at);
            if (before != std::string::npos) begin = std::max(begin, before);
            end = std::min(end, prose.find(mark, at));
        }
        return lower(squeeze(prose.substr(begin, end - begin)));
    }
};

Readme read_readme() {
    const std::string text = vt::read_text(fs::path(VESKO_TEST_SOURCE_DIR) / "README.md");
    EXPECT_FALSE(text.empty()) << "README.md not found in " << VESKO_TEST_SOURCE_DIR;
    return Readme(text);
}

// A vesko flag the README names in inline code, with whether a value follows it.
struct NamedFlag {
    std::string flag;
    bool with_value = false;
    bool of_subcommand = false;  // `vesko uninstall [--yes]`: an option of the command, not of the program
    std::size_t at = 0;
};

// Spans that start with another program's name (`ldb --db=...`, `curl
// --parallel`) name that program's flags and are passed over.
std::vector<NamedFlag> vesko_flags(const Readme& readme) {
    std::vector<NamedFlag> out;
    for (const auto& [span, at] : readme.spans) {
        const std::vector<std::string> tokens = words(span);
        if (tokens.empty()) continue;
        const std::string& first = tokens.front();
        if (!starts_with(first, "-") && first.find("vesko") == std::string::npos && first != "<program>") continue;
        const bool subcommand = std::find(tokens.begin(), tokens.end(), "uninstall") != tokens.end();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string flag = flag_of(tokens[i]);
            if (flag.empty()) continue;
            // A quoted word after a flag is the prompt (`vesko --bg "<task>"`).
            const bool value = i + 1 < tokens.size() && !starts_with(tokens[i + 1], "-") &&
                               !starts_with(tokens[i + 1], "[") && !starts_with(tokens[i + 1], "\"") &&
                               tokens[i].size() == flag.size();
            out.push_back({flag, value, subcommand, at});
        }
    }
    return out;
}

// One option row of the usage text: its option column and its description
// (continuation lines joined).
struct HelpRow {
    std::string column;
    std::string after_flag;  // the column past the flag: its argument, if any
    std::string description;
};

std::map<std::string, HelpRow> help_rows(const std::string& help) {
    std::map<std::string, HelpRow> rows;
    std::istringstream in(help);
    std::vector<std::string> current;  // flags of the row being read
    for (std::string line; std::getline(in, line);) {
        if (starts_with(line, std::string(26, ' ')) && !current.empty()) {
            for (const auto& f : current) rows[f].description += " " + squeeze(line);
            continue;
        }
        current.clear();
        if (!starts_with(line, "  -")) continue;
        std::string column, description;
        const std::size_t gap = line.find("  ", 2);
        if (gap != std::string::npos) {
            column = line.substr(2, gap - 2);
            description = line.substr(gap);
        } else {
            // A long option: one space before the description; its argument
            // is the next word when that is a placeholder.
            const std::vector<std::string> tokens = words(line);
            std::size_t n = 0;
            while (n < tokens.size() && (starts_with(tokens[n], "-") || (n > 0 && (starts_with(tokens[n], "<") ||
                                                                                   starts_with(tokens[n], "[")))))
                ++n;
            for (std::size_t i = 0; i < n; ++i) column += (i ? " " : "") + tokens[i];
            for (std::size_t i = n; i < tokens.size(); ++i) description += " " + tokens[i];
        }
        for (const std::string& token : words(column)) {
            const std::string flag = flag_of(token);
            if (flag.empty()) continue;
            HelpRow& row = rows[flag];
            row.column = column;
            row.after_flag = squeeze(column.substr(column.find(flag) + flag.size()));
            if (!row.after_flag.empty() && row.after_flag.front() == ' ') row.after_flag.erase(0, 1);
            row.description = squeeze(description);
            current.push_back(flag);
        }
    }
    return rows;
}

vt::VeskoCall base_call(const vt::TempDir& home, const vt::TempDir& project, std::vector<std::string> args) {
    vt::VeskoCall call;
    call.args = std::move(args);
    call.env = {{"HOME", home.str()},
                {"VESKO_HOME", home.str()},
                {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"}};
    call.cwd = project.str();
    call.timeout_ms = 120000;
    return call;
}

std::string help_all_text() {
    vt::TempDir home, project;
    const vt::VeskoRun run = vt::run_vesko(base_call(home, project, {"--help-all"}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

TEST(ReadmeAndHelp, EveryFlagTheReadmeNamesIsAnOptionThatParses) {
    const Readme readme = read_readme();
    const std::string help = help_all_text();
    const std::map<std::string, HelpRow> rows = help_rows(help);
    ASSERT_GT(rows.size(), 150u) << help;
    ASSERT_TRUE(rows.count("--prune-agent-transcripts") && rows.count("--agent-resolve-runtime"))
        << "rows whose description starts on the next line or after one space";
    EXPECT_EQ(rows.at("--agent-resolve-runtime").after_flag, "<type>");
    EXPECT_EQ(rows.at("--resume").after_flag, "[hint]");

    const std::vector<NamedFlag> named = vesko_flags(readme);
    ASSERT_GT(named.size(), 50u);
    for (const NamedFlag& f : named) {
        SCOPED_TRACE(f.flag);
        if (f.of_subcommand && !rows.count(f.flag)) {
            EXPECT_NE(help.find(f.flag), std::string::npos) << "the commands block names it";
            continue;
        }
        const auto row = rows.find(f.flag);
        if (row == rows.end()) {
            ADD_FAILURE() << "the README names " << f.flag << ", --help-all does not list it";
            continue;
        }
        if (f.with_value) {
            EXPECT_FALSE(row->second.after_flag.empty())
                << "the README gives " << f.flag << " a value; --help-all shows it as '" << row->second.column << "'";
        }
        const char* argv[] = {"vesko", f.flag.c_str(), "v", "--version"};
        std::ostringstream err;
        vesko::cli::parse_args(4, argv, err);
        EXPECT_EQ(err.str().find("unknown flag"), std::string::npos) << err.str();
    }
}

// The flags whose meaning both texts spell out: the README's paragraph that
// first names the flag and the --help-all description carry the same facts,
// and the README writes the flag as the option column does.
TEST(ReadmeAndHelp, ClusterAndAgentFlagsMeanTheSameInBoth) {
    struct Row {
        const char* column;
        std::vector<std::string> facts;  // lower case, in both texts
    };
    const std::vector<Row> table = {
        {"--speculative", {"--mapreduce", "straggling", "backup", "another node", "first result counts"}},
        {"--cluster-asio-insecure", {"--cluster-asio", "peer checks"}},
        {"--cluster-deploy <dir>", {"deploy files", "fleet", "--mapreduce"}},
        {"--worker-exec", {"payload", "shell", "tool", "agent", "json"}},
        {"--multitask", {"background", "foreground", "without it"}},
    };
    const Readme readme = read_readme();
    const std::map<std::string, HelpRow> rows = help_rows(help_all_text());
    const std::vector<NamedFlag> named = vesko_flags(readme);
    for (const Row& r : table) {
        SCOPED_TRACE(r.column);
        const std::string flag = flag_of(r.column);
        const auto row = rows.find(flag);
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->second.column, r.column);
        const auto first = std::find_if(named.begin(), named.end(), [&](const NamedFlag& f) { return f.flag == flag; });
        ASSERT_NE(first, named.end()) << "the README does not name " << flag;
        const bool written_as_column = std::any_of(readme.spans.begin(), readme.spans.end(), [&](const auto& span) {
            return span.first.size() >= std::string(r.column).size() &&
                   span.first.compare(span.first.size() - std::string(r.column).size(), std::string::npos, r.column) == 0;
        });
        EXPECT_TRUE(written_as_column) << "the README never writes `" << r.column << "`";
        const std::string paragraph = readme.paragraph_at(first->at);
        const std::string description = lower(row->second.description);
        for (const std::string& fact : r.facts) {
            EXPECT_NE(paragraph.find(fact), std::string::npos) << "README: " << paragraph;
            EXPECT_NE(description.find(fact), std::string::npos) << "--help-all: " << description;
        }
    }
}

class ReadmeExamples : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    Readme readme = read_readme();

    void SetUp() override {
        for (const char* name : {"task.json", "review.json", "fleet.json", "wordcount.json"}) {
            ASSERT_TRUE(readme.files.count(name)) << "no ```json file=" << name << " block in the README";
            vt::write_text(project / name, readme.files.at(name));
        }
    }
    vt::VeskoRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::string input = {}) {
        vt::VeskoCall call = base_call(home, project, std::move(args));
        for (auto& [k, v] : env) call.env[k] = v;
        call.input = std::move(input);
        return vt::run_vesko(call);
    }
    json file(const std::string& name) const {
        json value = json::parse(readme.files.at(name), nullptr, false);
        EXPECT_TRUE(value.is_object()) << name << " is not a JSON object";
        return value;
    }
};

TEST_F(ReadmeExamples, WorkerTaskPrintsTheReplyTheReadmeShows) {
    const vt::VeskoRun r = run({"--worker-exec", "--run-mode", "everything"}, {}, readme.files.at("task.json"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_FALSE(r.out.empty());
    const std::string reply = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(json::parse(reply, nullptr, false).value("ok", false), true) << reply;
    EXPECT_NE(readme.prose.find("`" + reply + "`"), std::string::npos) << "the README does not show " << reply;
}

TEST_F(ReadmeExamples, DagFileRunsAndItsCheckpointsHoldOnARerun) {
    // The review node's answer (every request gets it), numbered as its
    // acceptance criterion asks.
    vt::ScriptedModelServer server(
        json::parse(R"j({"repeat": true, "replies": [{"text": "1. The tests.\n2. The benchmarks."}]})j"));
    server.start();
    vt::write_text(project / "README.md", "# demo\n\nA demo project.\n");
    const std::map<std::string, std::string> model = {
        {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_MODEL", "scripted-model"}};
    const json spec = file("review.json");

    const vt::VeskoRun r = run({"--dag", "review.json", "--output-format", "json"}, model);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report["ok"], true) << r.out;
    for (const json& node : spec["nodes"]) {
        SCOPED_TRACE(node["id"].get<std::string>());
        EXPECT_TRUE(report["outputs"].contains(node["id"].get<std::string>())) << r.out;
    }
    for (const json& entry : report["flow"]) EXPECT_EQ(entry["status"], "ok") << entry.dump();
    auto model_turns = [&server] {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == "/v1/messages" ? 1 : 0;
        return n;
    };
    const std::size_t requests = model_turns();
    ASSERT_GE(requests, 1u);
    bool upstream_given = false;
    for (const auto& request : server.requests())
        upstream_given = upstream_given || request.body.find("A demo project.") != std::string::npos;
    EXPECT_TRUE(upstream_given) << "the agent node's prompt carries the tool node's output";

    // The file's checkpoint_db keeps every finished node: a rerun asks nothing.
    const vt::VeskoRun again = run({"--dag", "review.json", "--output-format", "json"}, model);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(model_turns(), requests);
    EXPECT_TRUE(fs::exists(project / spec["checkpoint_db"].get<std::string>()));
}

TEST_F(ReadmeExamples, FleetFileListsItsNodesAndTheJobCountsTheWords) {
    const json fleet = file("fleet.json");
    const vt::VeskoRun listed = run({"--cluster", "fleet.json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(std::to_string(fleet["nodes"].size()) + " node(s)"), std::string::npos) << listed.out;
    for (const json& node : fleet["nodes"]) EXPECT_NE(listed.out.find(node["id"].get<std::string>()), std::string::npos);

    // The command line the README gives for the job.
    const vt::VeskoRun job = run({"--cluster", "fleet.json", "--mapreduce", "wordcount.json", "--allow-tool", "bash(python3:*)"});
    ASSERT_EQ(job.exit_code, 0) << job.out << job.err;
    std::map<std::string, int> expected;
    const json job_file = file("wordcount.json");
    for (const json& split : job_file["splits"])
        for (const std::string& w : words(split.get<std::string>())) ++expected[w];
    const std::size_t array = job.out.find("\n[");
    ASSERT_NE(array, std::string::npos) << job.out;
    const json output = json::parse(job.out.substr(array), nullptr, false);
    ASSERT_TRUE(output.is_array()) << job.out;
    std::map<std::string, int> counted;
    for (const json& pair : output) counted[pair["key"].get<std::string>()] = pair["value"].get<int>();
    EXPECT_EQ(counted, expected);
}

}  // namespace
