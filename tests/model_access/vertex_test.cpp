// Vertex AI access: service-account records, the RS256 JWT (checked with
// openssl), the token exchange against a loopback token endpoint, the model
// URL and where region, project and credentials come from.
#include "model_access/vertex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "model_server.hpp"
#include "base/crypto.hpp"
#include "temp_dir.hpp"

namespace vertex = vesko::providers::vertex;
using nlohmann::json;
using vertex::AuthError;
using vesko::testing::read_text;
using vesko::testing::run_command;
using vesko::testing::ScopedEnv;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

struct TestKey {
    TempDir dir;
    std::string private_pem;
    std::filesystem::path public_path;
};

// One RSA key for the whole file: generating keys is the slow part.
const TestKey& test_key() {
    static TestKey* key = [] {
        auto* k = new TestKey;
        auto priv = k->dir / "key.pem";
        k->public_path = k->dir / "pub.pem";
        auto gen = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                               sh_quote(priv.string()) + " 2>&1 && openssl pkey -in " + sh_quote(priv.string()) +
                               " -pubout -out " + sh_quote(k->public_path.string()) + " 2>&1");
        EXPECT_EQ(gen.status, 0) << gen.out;
        k->private_pem = read_text(priv);
        return k;
    }();
    return *key;
}

void require_openssl() {
    ASSERT_TRUE(vesko::testing::have_program("openssl")) << "openssl is required for the JWT tests";
    ASSERT_FALSE(test_key().private_pem.empty()) << "could not generate an RSA key with openssl";
}

std::string account_json(const std::string& token_uri, bool escape_newlines_twice = false) {
    std::string key = test_key().private_pem;
    json j = {{"type", "service_account"},
              {"project_id", "acct-project"},
              {"client_email", "runner@acct-project.iam.gserviceaccount.com"},
              {"private_key", key}};
    if (!token_uri.empty()) j["token_uri"] = token_uri;
    std::string text = j.dump();
    if (escape_newlines_twice) {
        // "\n" inside the JSON string becomes "\\n": the key arrives with a
        // literal backslash and n, as when the JSON went through a variable.
        std::string twice;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "\\n") == 0) {
                twice += "\\\\n";
                ++i;
            } else {
                twice += text[i];
            }
        }
        text = twice;
    }
    return text;
}

// Checks the JWT's signature with openssl and returns its decoded claims.
json verified_claims(const std::string& jwt) {
    auto first = jwt.find('.'), last = jwt.rfind('.');
    EXPECT_NE(first, last);
    TempDir dir;
    auto signature = vesko::crypto::base64url_decode(jwt.substr(last + 1));
    EXPECT_TRUE(signature.has_value());
    write_text(dir / "input", jwt.substr(0, last));
    write_text(dir / "sig", signature.value_or(""));
    auto verify = run_command("openssl dgst -sha256 -verify " + sh_quote(test_key().public_path.string()) +
                              " -signature " + sh_quote((dir / "sig").string()) + " " +
                              sh_quote((dir / "input").string()) + " 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("Verified OK"), std::string::npos) << verify.out;
    EXPECT_EQ(vesko::crypto::base64url_decode(jwt.substr(0, first)), std::string(vertex::kJwtHeader));
    return json::parse(vesko::crypto::base64url_decode(jwt.substr(first + 1, last - first - 1)).value_or("null"));
}

}  // namespace

TEST(VertexServiceAccount, ParsesFieldsAndReportsMissingOnes) {
    auto ok = vertex::parse_service_account(
        R"({"client_email":"a@b","private_key":"K\\nEY","project_id":"p1","token_uri":"http://127.0.0.1:1/t"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->client_email, "a@b");
    EXPECT_EQ(ok->private_key, "K\nEY");
    EXPECT_EQ(ok->project_id, "p1");
    EXPECT_EQ(ok->token_uri, "http://127.0.0.1:1/t");

    struct Case {
        const char* text;
        AuthError error;  // ok: parses
        const char* token_uri;
    };
    const Case cases[] = {
        {R"({"client_email":"a@b","private_key":"k"})", AuthError::ok, "https://oauth2.googleapis.com/token"},
        {R"({"client_email":"a@b","private_key":"k","token_uri":""})", AuthError::ok,
         "https://oauth2.googleapis.com/token"},
        {R"({"client_email":"a@b","private_key":"k","token_uri":7})", AuthError::ok,
         "https://oauth2.googleapis.com/token"},
        {R"({"client_email":"a@b","private_key":""})", AuthError::missing_field, nullptr},
        {R"({"client_email":"a@b"})", AuthError::missing_field, nullptr},
        {R"({"client_email":5,"private_key":"k"})", AuthError::missing_field, nullptr},
        {R"([{"client_email":"a@b","private_key":"k"}])", AuthError::invalid_json, nullptr},
        {"not json", AuthError::invalid_json, nullptr},
        {"", AuthError::invalid_json, nullptr},
    };
    for (const Case& c : cases) {
        auto r = vertex::parse_service_account(c.text);
        if (c.error == AuthError::ok) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->token_uri, c.token_uri) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    EXPECT_STREQ(vertex::auth_error_name(AuthError::missing_field), "missing_field");
    EXPECT_STREQ(vertex::auth_error_name(static_cast<AuthError>(42)), "unknown");
    EXPECT_EQ(vertex::unescape_newlines("a\\nb\\\\nc\\"), "a\nb\\\nc\\");
}

TEST(VertexJwt, VerifiesWithOpensslAndCarriesTheClaims) {
    ASSERT_NO_FATAL_FAILURE(require_openssl());
    // Key line breaks escaped twice must still give a readable key.
    auto account = vertex::parse_service_account(account_json("", /*escape_newlines_twice=*/true));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->private_key, test_key().private_pem);

    const std::int64_t t = 1700000000;
    auto jwt = vertex::make_service_account_jwt(*account, "", t, t + 3600);
    ASSERT_TRUE(jwt) << vertex::auth_error_name(jwt.error());
    EXPECT_EQ(jwt->find('='), std::string::npos);
    json claims = verified_claims(*jwt);
    EXPECT_EQ(claims, json({{"aud", "https://oauth2.googleapis.com/token"},
                            {"exp", t + 3600},
                            {"iat", t},
                            {"iss", "runner@acct-project.iam.gserviceaccount.com"},
                            {"scope", "https://www.googleapis.com/auth/cloud-platform"}}));
    // The claims text itself: compact, keys alphabetical.
    EXPECT_EQ(vertex::jwt_claims(*account, "s", 1, 2),
              R"({"aud":"https://oauth2.googleapis.com/token","exp":2,"iat":1,)"
              R"("iss":"runner@acct-project.iam.gserviceaccount.com","scope":"s"})");
    EXPECT_EQ(vertex::kJwtHeader.size(), 27u);
    EXPECT_EQ(vertex::kCloudPlatformScope.size(), 46u);

    vertex::ServiceAccount bad = *account;
    bad.private_key = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    auto refused = vertex::make_service_account_jwt(bad, "", t, t + 3600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AuthError::sign_failed);
}

TEST(VertexToken, ParsesTokenResponses) {
    struct Case {
        const char* body;
        AuthError error;
    };
    const Case cases[] = {
        {R"({"access_token":"ya29.tok","expires_in":3599})", AuthError::ok},
        {R"({"access_token":""})", AuthError::token_parse},
        {R"({"token_type":"Bearer"})", AuthError::token_parse},
        {R"({"access_token":12})", AuthError::token_parse},
        {R"(["ya29"])", AuthError::token_parse},
        {"<html>", AuthError::invalid_json},
        {"", AuthError::invalid_json},
    };
    for (const Case& c : cases) {
        auto r = vertex::parse_token_response(c.body);
        if (c.error == AuthError::ok) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(*r, "ya29.tok");
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
    EXPECT_EQ(vertex::token_request_body("h.c.s"),
              "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=h.c.s");
}

TEST(VertexToken, ExchangesTheJwtAtTheTokenEndpoint) {
    ASSERT_NO_FATAL_FAILURE(require_openssl());
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"path":"/oauth/token","status":200,"body":"{\"access_token\":\"ya29.loopback\",\"expires_in\":3599,\"token_type\":\"Bearer\"}"},
        {"path":"/oauth/token","status":400,"body":"{\"error\":\"invalid_grant\",\"error_description\":\"Invalid JWT Signature.\"}"},
        {"path":"/oauth/token","status":200,"body":"{\"access_token\":\"\"}"},
        {"path":"/oauth/token","status":200,"body":"not json"}]})"));
    server.start();
    const std::string token_uri = server.base_url() + "/oauth/token";
    auto account = vertex::parse_service_account(account_json(token_uri));
    ASSERT_TRUE(account);

    const std::int64_t now = 1710000000;
    auto token = vesko::query::fetch_vertex_token(*account, now);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "ya29.loopback");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/oauth/token");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    const std::string prefix(vertex::kJwtBearerGrantPrefix);
    ASSERT_EQ(requests[0].body.rfind(prefix, 0), 0u) << requests[0].body;
    json claims = verified_claims(requests[0].body.substr(prefix.size()));
    EXPECT_EQ(claims["aud"], token_uri);
    EXPECT_EQ(claims["iat"], now);
    EXPECT_EQ(claims["exp"], now + 3600);

    auto rejected = vesko::query::fetch_vertex_token(*account, now);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              "vertex: OAuth token endpoint returned HTTP 400: "
              R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
    auto empty = vesko::query::fetch_vertex_token(*account, now);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "vertex: token response missing access_token (token_parse)");
    auto garbage = vesko::query::fetch_vertex_token(*account, now);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "vertex: token response missing access_token (invalid_json)");

    // Nobody listening any more.
    server.stop();
    auto refused = vesko::query::fetch_vertex_token(*account, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vertex: OAuth request failed: connect_failure");

    vertex::ServiceAccount unsigned_account = *account;
    unsigned_account.private_key = "garbage";
    auto unsigned_result = vesko::query::fetch_vertex_token(unsigned_account, now);
    ASSERT_FALSE(unsigned_result);
    EXPECT_EQ(unsigned_result.error(), "vertex: JWT signing failed (sign_failed)");
    // No secret in any message.
    for (const auto* msg : {&rejected.error(), &empty.error(), &refused.error()}) {
        EXPECT_EQ(msg->find("BEGIN"), std::string::npos);
        EXPECT_EQ(msg->find("ya29"), std::string::npos);
    }
}

// A token endpoint that redirects never gets the signed assertion passed on:
// the redirect is the answer, and the other host sees no request.
TEST(VertexToken, DoesNotFollowARedirectWithTheAssertion) {
    ASSERT_NO_FATAL_FAILURE(require_openssl());
    vesko::testing::ScriptedModelServer other(json::parse(R"({"replies":[
        {"path":"/oauth/token","status":200,"body":"{\"access_token\":\"ya29.elsewhere\"}"}]})"));
    other.start();
    for (int status : {307, 308, 302}) {
        SCOPED_TRACE(status);
        vesko::testing::ScriptedModelServer server(
            json{{"replies", json::array({json{{"path", "/oauth/token"},
                                               {"status", status},
                                               {"body", ""},
                                               {"headers", {{"location", other.base_url() + "/oauth/token"}}}}})}});
        server.start();
        auto account = vertex::parse_service_account(account_json(server.base_url() + "/oauth/token"));
        ASSERT_TRUE(account);
        auto token = vesko::query::fetch_vertex_token(*account, 1710000000);
        ASSERT_FALSE(token) << *token;
        EXPECT_EQ(token.error(), "vertex: OAuth token endpoint returned HTTP " + std::to_string(status) + ": ");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(other.requests().empty()) << other.requests()[0].body;
}

TEST(VertexToken, QuotesAtMostEightKilobytesOfAnErrorBody) {
    ASSERT_NO_FATAL_FAILURE(require_openssl());
    const std::string big = std::string(9000, 'x');
    vesko::testing::ScriptedModelServer server(
        json{{"replies", json::array({json{{"path", "/t"}, {"status", 503}, {"body", big}}})}});
    server.start();
    auto account = vertex::parse_service_account(account_json(server.base_url() + "/t"));
    ASSERT_TRUE(account);
    auto r = vesko::query::fetch_vertex_token(*account, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vertex: OAuth token endpoint returned HTTP 503: " + std::string(8192, 'x'));
}

TEST(VertexEndpoint, BuildsGlobalAndRegionalUrls) {
    struct Case {
        const char* region;
        const char* project;
        const char* model;
        const char* url;  // "" when refused
    };
    const Case cases[] = {
        {"", "my-proj", "claude-sonnet-4@20250514",
         "https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/publishers/anthropic/models/"
         "claude-sonnet-4@20250514:streamRawPredict"},
        {"global", "my-proj", "m",
         "https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/publishers/anthropic/models/"
         "m:streamRawPredict"},
        {"us-east5", "example.com:legacy-1", "claude-3-5-haiku@20241022",
         "https://us-east5-aiplatform.googleapis.com/v1/projects/example.com:legacy-1/locations/us-east5/"
         "publishers/anthropic/models/claude-3-5-haiku@20241022:streamRawPredict"},
        {"europe-west1", "p", "a/b?c:d",
         "https://europe-west1-aiplatform.googleapis.com/v1/projects/p/locations/europe-west1/publishers/"
         "anthropic/models/a%2Fb%3Fc%3Ad:streamRawPredict"},
        {"evil.com/x#", "p", "m", ""},
        {"us-east5", "p/../../other", "m", ""},
        {"us-east5", "", "m", ""},
        {"US-EAST5", "p", "m", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vertex::endpoint_url(c.region, c.project, c.model), c.url) << c.region << " " << c.project;
    }
}

TEST(VertexSetup, ResolvesRegionAndProjectInOrder) {
    vertex::ServiceAccount with_project;
    with_project.project_id = "acct-proj";
    vertex::ServiceAccount without_project;

    struct Case {
        const char* name;
        const char* options_region;
        const char* options_project;
        bool account_project;
        const char* env_region;
        const char* env_anthropic;
        const char* env_google;
        const char* region;
        const char* project;  // starts with "vertex:" for an error
    };
    const Case cases[] = {
        {"options win", "us-east5", "opt-proj", true, "europe-west4", "env-a", "env-g", "us-east5", "opt-proj"},
        {"account next", "", "", true, "europe-west4", "env-a", "env-g", "europe-west4", "acct-proj"},
        {"anthropic variable next", "", "", false, nullptr, "env-a", "env-g", "global", "env-a"},
        {"google variable last", "", "", false, nullptr, "", "env-g", "global", "env-g"},
        {"nothing", "", "", false, nullptr, nullptr, nullptr, nullptr,
         "vertex: project id not found (service-account project_id / ANTHROPIC_VERTEX_PROJECT_ID / "
         "GOOGLE_CLOUD_PROJECT)"},
        {"bad region", "us east", "p", false, nullptr, nullptr, nullptr, nullptr, "vertex: invalid region"},
        {"bad project", "", "a/b", false, nullptr, nullptr, nullptr, nullptr, "vertex: invalid project id"},
    };
    for (const Case& c : cases) {
        ScopedEnv r("CLOUD_ML_REGION", c.env_region);
        ScopedEnv a("ANTHROPIC_VERTEX_PROJECT_ID", c.env_anthropic);
        ScopedEnv g("GOOGLE_CLOUD_PROJECT", c.env_google);
        auto got = vertex::resolve_location(c.options_region, c.options_project,
                                            c.account_project ? with_project : without_project);
        if (std::string(c.project).rfind("vertex:", 0) == 0) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().rfind(c.project, 0), 0u) << c.name << ": " << got.error();
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->region, c.region) << c.name;
            EXPECT_EQ(got->project, c.project) << c.name;
        }
    }
}

TEST(VertexSetup, ReadsCredentialsFromTheEnvironment) {
    TempDir dir;
    write_text(dir / "sa.json", "{\"from\":\"file\"}\n");
    {
        ScopedEnv inline_json("GOOGLE_APPLICATION_CREDENTIALS_JSON", "");
        ScopedEnv path("GOOGLE_APPLICATION_CREDENTIALS", (dir / "sa.json").c_str());
        EXPECT_EQ(vesko::query::google_credentials_json(), "{\"from\":\"file\"}\n");
    }
    {
        ScopedEnv inline_json("GOOGLE_APPLICATION_CREDENTIALS_JSON", "{\"from\":\"env\"}");
        ScopedEnv path("GOOGLE_APPLICATION_CREDENTIALS", (dir / "sa.json").c_str());
        EXPECT_EQ(vesko::query::google_credentials_json(), "{\"from\":\"env\"}");
    }
    {
        ScopedEnv inline_json("GOOGLE_APPLICATION_CREDENTIALS_JSON", nullptr);
        ScopedEnv path("GOOGLE_APPLICATION_CREDENTIALS", (dir / "missing.json").c_str());
        EXPECT_EQ(vesko::query::google_credentials_json(), "");
    }
    {
        ScopedEnv inline_json("GOOGLE_APPLICATION_CREDENTIALS_JSON", nullptr);
        ScopedEnv path("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
        EXPECT_EQ(vesko::query::google_credentials_json(), "");
    }
}
