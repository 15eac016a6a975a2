// `vesko --mcp-auth <server>` on the real binary: the login of a configured
// remote server against the OAuth test server, with $BROWSER a script that
// follows the authorization redirect with curl; the tokens land owner-only
// in the configuration directory. An unknown server name exits 2.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oauth_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;

namespace {

// The login and the unknown-name refusal share one call: the second run only swaps the arguments
// and keeps the same environment and working directory.
TEST(McpAuth, LoginOfAConfiguredServerStoresItsTokens) {
    vt::AuthServer server("3600");
    vt::TempDir home;
    vt::TempDir project;
    const std::string url = server.origin() + "/mcp";
    // The config file goes into `home`, which is also VESKO_CONFIG_DIR below, so the binary finds
    // the "remote" http server, whose url is the test server's /mcp path.
    vt::write_text(home / ".vesko.json",
                   nlohmann::json{{"mcpServers", {{"remote", {{"type", "http"}, {"url", url}}}}}}.dump());
    const fs::path browser = home / "browser.sh";
    // The script fetches the authorization address it receives as $1 and follows redirects with
    // curl, so the flow finishes without a person; --max-time 20 bounds the fetch.
    vt::write_text(browser, "#!/bin/sh\nexec curl -s -L --max-time 20 \"$1\" >/dev/null\n");
    ::chmod(browser.c_str(), 0755);
    vt::VeskoCall call;
    call.args = {"--mcp-auth", "remote"};
    call.env = {{"HOME", home.str()}, {"VESKO_CONFIG_DIR", home.str()}, {"BROWSER", browser.string()}};
    call.cwd = project.str();
    const vt::VeskoRun r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] starting OAuth flow for \"remote\" (" + url + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] OAuth complete"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(server.origin() + "/authorize?response_type=code"), std::string::npos)
        << "the address is printed for users without a browser:\n" << r.err;
    const fs::path creds = home / ".credentials.json";
    struct stat st {};
    ASSERT_EQ(::stat(creds.c_str(), &st), 0);
    // Only the permission bits are compared: the credentials file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto doc = nlohmann::json::parse(vt::read_text(creds));
    ASSERT_EQ(doc["mcpOAuth"].size(), 1u);
    const auto& entry = doc["mcpOAuth"].begin().value();
    EXPECT_EQ(entry["serverName"], "remote");
    EXPECT_FALSE(entry["accessToken"].get<std::string>().empty());
    // The stored access token must not appear anywhere in the run's stderr.
    EXPECT_EQ(r.err.find(entry["accessToken"].get<std::string>()), std::string::npos) << "a token was printed";
    EXPECT_EQ(server.count("/token", "authorization_code"), 1u);

    // The same environment, but naming a server that is absent from the configuration.
    call.args = {"--mcp-auth", "nobody"};
    const vt::VeskoRun missing = vt::run_vesko(call);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("vesko: --mcp-auth: no http/sse server named \"nobody\" in .mcp.json / user config"),
              std::string::npos)
        << missing.err;
}

}  // namespace
