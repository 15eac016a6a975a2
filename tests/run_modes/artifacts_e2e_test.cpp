// The real vesko binary against the scripted model server: a tool result far
// above the inline limit reaches the model as a notice that names the stored
// artifact, and the artifact holds every byte of the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;

namespace {

std::string tool_result_text(const nlohmann::json& body, const std::string& id) {
    for (const auto& block : body["messages"].back()["content"]) {
        if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id) continue;
        if (block["content"].is_string()) return block["content"];
        std::string text;
        for (const auto& part : block["content"]) text += part.value("text", "");
        return text;
    }
    return "<no result for " + id + ">";
}

std::string line_value(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

TEST(ArtifactsEndToEnd, FiveMegabytesOfShellOutputBecomeANoticeAndAWholeArtifact) {
    vt::TempDir home;
    vt::TempDir project;
    // 5 MiB of lines with two- and three-byte characters, so preview cuts land
    // inside characters unless they are moved to a boundary.
    const std::string command =
        "awk 'BEGIN{for(i=0;i<140000;i++) printf \"%07d caf\\303\\251 \\344\\270\\255\\346\\226\\207 "
        "lorem ipsum dolor\\n\", i}' > big.txt && head -c 5242880 big.txt > out.txt && cat out.txt";
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"id", "b1"}, {"name", "bash"}, {"input", {{"command", command}}}}}}},
          {{"text", "done"}}}}});
    server.start();
    vt::VeskoCall call;
    call.args = {"--run-mode", "everything", "print a lot"};
    call.env = {{"HOME", home.str()},
                {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}};
    call.cwd = project.str();
    call.timeout_ms = 60000;
    const vt::VeskoRun r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 2u);

    const std::string notice = tool_result_text(server.requests()[1].json(), "b1");
    ASSERT_EQ(notice.rfind("[Large tool output offloaded]\nartifact: ", 0), 0u) << notice.substr(0, 300);
    EXPECT_LT(notice.size(), 4096u + 1024u);
    const std::string relative = notice.substr(40, notice.find('\n', 40) - 40);
    const std::string digest = line_value(notice, "sha256");
    ASSERT_EQ(digest.size(), 64u);
    // The session's store lies under the home folder, named whole so the
    // model's tools can reach it.
    const std::filesystem::path blob = relative;
    ASSERT_TRUE(blob.is_absolute()) << relative;
    EXPECT_EQ(relative.rfind(home.str(), 0), 0u) << relative;
    EXPECT_EQ(blob.filename().string(), digest + ".txt");
    EXPECT_EQ(blob.parent_path().filename(), "blobs");
    const std::filesystem::path locator = line_value(notice, "artifact_locator");
    EXPECT_EQ(locator.filename().string(), "bash-" + digest + ".artifact.json");

    // The stored file: digest checked by sha256sum, content ending in every
    // byte the command printed.
    const auto sum = vt::run_command("sha256sum " + vt::sh_quote(blob.string()));
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(sum.out.substr(0, 64), digest);
    const std::string stored = vt::read_text(blob);
    const std::string printed = vt::read_text(project.path() / "out.txt");
    ASSERT_EQ(printed.size(), 5242880u);
    EXPECT_EQ(line_value(notice, "bytes"), std::to_string(stored.size()));
    ASSERT_GE(stored.size(), printed.size());
    EXPECT_TRUE(stored.compare(stored.size() - printed.size(), printed.size(), printed) == 0);
    EXPECT_EQ(stored.find("output truncated"), std::string::npos);
    auto manifest = nlohmann::json::parse(vt::read_text(locator));
    EXPECT_EQ(manifest["sha256"], digest);
    EXPECT_EQ(std::filesystem::path(manifest["relative_path"].get<std::string>()).filename(), blob.filename());
}
