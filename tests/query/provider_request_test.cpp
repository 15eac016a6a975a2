// Provider routing: the request of each transport (URL, body, headers in
// order), Bedrock signing checked against botocore's own SigV4 signer, and
// the mapping of provider error names to HTTP statuses.
#include "query/provider_request.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "model_access/http_client.hpp"
#include "model_access/session_options.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::query {
namespace {

using nlohmann::json;
using testing::run_command;
using testing::sh_quote;
using testing::TempDir;
using testing::write_text;
using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::system_clock;

// 2024-01-02T03:04:05Z
const system_clock::time_point kSigningTime = system_clock::time_point(std::chrono::seconds(1704164645));

json messages_body(const std::string& model) {
    return json{{"model", model},
                {"max_tokens", 1024},
                {"stream", true},
                {"system", "Be brief."},
                {"messages", json::array({json{{"role", "user"}, {"content", "h\xc3\xa9llo"}}})}};
}

// The run's state that the inputs refer to, with a request to fill.
struct Fixture {
    http::Request request;
    // The default request body; the signature test swaps in a body built for its own model so that
    // the body and the URL name the same model.
    json body = messages_body("claude-test");
    std::string model = "claude-test";
    // Carries the API key and the extra headers; each test sets these itself before building.
    SessionOptions options;
    // All three flags false selects the Anthropic Messages transport, which sends the body
    // unchanged to the given url.
    bool bedrock = false, vertex = false, openai = false;
    std::string aws_region = "us-east-1";
    std::string aws_key = "AKIDEXAMPLE";
    std::string aws_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    // Empty by default; the signature test sets it to check that a session token appears as the
    // x-amz-security-token header.
    std::string aws_token;
    std::string vertex_region = "us-east5";
    std::string vertex_project = "my-project";
    std::string vertex_token = "ya29.token";
    // The URL used by the Anthropic and OpenAI-compatible transports; Vertex and Bedrock build
    // their own from region, project and model.
    std::string url = "http://127.0.0.1:9/v1/messages";

    // Builds the inputs anew on each call, so a test can change any fixture field after
    // construction and the next build sees the change.
    ProviderRequestInputs inputs() {
        return ProviderRequestInputs{.request = request,
                                     .body = body,
                                     .model = model,
                                     .options = options,
                                     .is_bedrock = bedrock,
                                     .is_vertex = vertex,
                                     .is_openai_compatible = openai,
                                     .aws_region = aws_region,
                                     .aws_access_key_id = aws_key,
                                     .aws_secret_access_key = aws_secret,
                                     .aws_session_token = aws_token,
                                     .vertex_region = vertex_region,
                                     .vertex_project = vertex_project,
                                     .vertex_access_token = vertex_token,
                                     .url = url};
    }
    // Signs with the fixed kSigningTime, so the x-amz-date header and the Bedrock signature come
    // out the same on every run.
    bool build() { return build_provider_request(inputs(), kSigningTime); }
};

// Header names in the order sent, for Bedrock, where the values hold a signature that the test
// cannot spell out.
std::vector<std::string> header_names(const Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

// Returns the value of the first header with this exact, case-sensitive name, or "" when none
// matches, so an absent header and one sent with an empty value read the same.
std::string header(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (h.first == name) return h.second;
    return "";
}

// For each transport, checks the URL, the raw_stream flag, the headers in send order and the shape
// of the JSON body.
TEST(ProviderRequest, HeadersAndBodyByTransport) {
    struct Case {
        const char* name;
        bool bedrock, vertex, openai;
        // The Bedrock row's list is not compared; its names and two values are checked separately
        // below.
        Headers expected;  // in the order sent (Bedrock: names only checked)
        std::string url;
        // Whether the body still holds its "model" and "stream" members; the OpenAI row leaves the
        // loop before this is read.
        bool keeps_model_and_stream;
        std::string anthropic_version;  // in the body; empty when absent
        // The expected request.raw_stream, set only for Bedrock.
        bool raw_stream;
    };
    // Trace of the extra headers: the option map sorts its keys as "", "x-api-key", "x-custom",
    // "x-empty". The nameless and the empty-valued entries are dropped, which leaves x-api-key
    // then x-custom. These follow the transport's built-in headers in every non-Bedrock row, even
    // where x-api-key was already sent.
    const Case cases[] = {
        {"anthropic", false, false, false,
         {{"content-type", "application/json"},
          {"x-api-key", "sk-key"},
          {"authorization", "Bearer sk-key"},
          {"anthropic-version", "2023-06-01"},
          {"x-api-key", "second"},
          {"x-custom", "one"}},
         "http://127.0.0.1:9/v1/messages", true, "", false},
        {"openai-compatible", false, false, true,
         {{"content-type", "application/json"},
          {"authorization", "Bearer sk-key"},
          {"x-api-key", "second"},
          {"x-custom", "one"}},
         "http://127.0.0.1:9/v1/messages", false, "", false},
        {"vertex", false, true, false,
         {{"content-type", "application/json"},
          {"authorization", "Bearer ya29.token"},
          {"x-api-key", "second"},
          {"x-custom", "one"}},
         "https://us-east5-aiplatform.googleapis.com/v1/projects/my-project/locations/us-east5/"
         "publishers/anthropic/models/claude-test:streamRawPredict",
         false, "vertex-2023-10-16", false},
        {"bedrock", true, false, false,
         {{"authorization", ""}, {"content-type", ""}, {"host", ""}, {"x-amz-content-sha256", ""},
          {"x-amz-date", ""}},
         "https://bedrock-runtime.us-east-1.amazonaws.com/model/claude-test/invoke-with-response-stream",
         false, "bedrock-2023-05-31", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.bedrock = c.bedrock;
        f.vertex = c.vertex;
        f.openai = c.openai;
        // With a key set, the Anthropic row sends it both as x-api-key and as a Bearer
        // authorization.
        f.options.api_key = "sk-key";
        // Map order; an empty name or value is not sent; a built-in name is sent again.
        f.options.headers = {{"x-custom", "one"}, {"x-empty", ""}, {"", "nameless"}, {"x-api-key", "second"}};
        // Left over from an earlier build: must be replaced, not appended to.
        f.request.headers = {{"stale", "1"}};
        // Starts from the opposite of the expected value, so passing proves the build sets the
        // flag rather than leaving it alone.
        f.request.raw_stream = !c.raw_stream;
        ASSERT_TRUE(f.build());

        EXPECT_EQ(f.request.url, c.url);
        EXPECT_EQ(f.request.raw_stream, c.raw_stream);
        // Bedrock headers come in the signer's order and hold a time-dependent signature, so only
        // names and the two predictable values are compared.
        if (c.bedrock) {
            std::vector<std::string> names = header_names(f.request.headers);
            // The signer's list exactly: sorted lower-case names, then Authorization.
            EXPECT_EQ(names, (std::vector<std::string>{"content-type", "host", "x-amz-content-sha256",
                                                       "x-amz-date", "Authorization"}));
            // kSigningTime in the compact UTC form that amz_timestamp produces.
            EXPECT_EQ(header(f.request.headers, "x-amz-date"), "20240102T030405Z");
            // The host is made from the region: bedrock-runtime, then the region, then the AWS
            // domain.
            EXPECT_EQ(header(f.request.headers, "host"), "bedrock-runtime.us-east-1.amazonaws.com");
        } else {
            // Exact equality also proves that the stale header is gone and that neither the
            // empty-valued nor the nameless option was sent.
            EXPECT_EQ(f.request.headers, c.expected);
        }

        json sent = json::parse(f.request.body);
        // Parsing into ordered_json keeps member order, and dump() with no indent is compact, so
        // equality means the body was sent as a compact dump.
        EXPECT_EQ(f.request.body, nlohmann::ordered_json::parse(f.request.body).dump())
            << "bodies are compact";
        // The OpenAI-compatible body is translated to chat form, where the system prompt becomes a
        // first message with role "system".
        if (c.openai) {
            EXPECT_TRUE(sent.contains("messages"));
            EXPECT_EQ(sent["messages"][0]["role"], "system") << f.request.body;
            continue;
        }
        EXPECT_EQ(sent.contains("model"), c.keeps_model_and_stream);
        EXPECT_EQ(sent.contains("stream"), c.keeps_model_and_stream);
        // The Anthropic row sends the fixture body unchanged.
        if (c.anthropic_version.empty()) {
            EXPECT_EQ(sent, f.body);
        } else {
            EXPECT_EQ(sent["anthropic_version"], c.anthropic_version);
            // Vertex and Bedrock take the model from the URL, so the body loses "model" and
            // "stream" and gains the transport's anthropic_version string.
            json expected = f.body;
            expected.erase("model");
            expected.erase("stream");
            expected["anthropic_version"] = c.anthropic_version;
            EXPECT_EQ(sent, expected);
        }
    }
}

// Default options carry no API key; the build still succeeds and sends the key headers with
// nothing in them.
TEST(ProviderRequest, MissingKeyIsSentEmptyNotRefused) {
    Fixture f;
    ASSERT_TRUE(f.build());
    // "Bearer " followed by the empty key.
    EXPECT_EQ(header(f.request.headers, "authorization"), "Bearer ");
    // header() returns "" both for an absent header and for an empty one, so this holds either
    // way.
    EXPECT_EQ(header(f.request.headers, "x-api-key"), "");
}

// Each case breaks one input of an otherwise working fixture, and the build must return false.
TEST(ProviderRequest, BuildFailures) {
    struct Case {
        const char* name;
        // A plain function pointer; the captureless lambdas below convert to it.
        void (*setup)(Fixture&);
    };
    // A JSON array as the body cannot be translated to chat form, and a project holding "/" would
    // add a segment to the Vertex path.
    const Case cases[] = {
        {"bedrock without access key", [](Fixture& f) { f.bedrock = true; f.aws_key.clear(); }},
        {"bedrock without secret", [](Fixture& f) { f.bedrock = true; f.aws_secret.clear(); }},
        // The region becomes the host name the signed request goes to.
        {"bedrock region that names another host",
         [](Fixture& f) { f.bedrock = true; f.aws_region = "evil.example.com/x?"; }},
        {"bedrock empty region", [](Fixture& f) { f.bedrock = true; f.aws_region.clear(); }},
        {"chat translation fails", [](Fixture& f) { f.openai = true; f.body = json::array({1}); }},
        // The bearer token follows the URL: region and project must not move it.
        {"vertex region that names another host",
         [](Fixture& f) { f.vertex = true; f.vertex_region = "x.evil.example#"; }},
        {"vertex project with a slash", [](Fixture& f) { f.vertex = true; f.vertex_project = "a/b"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The setup runs on a fresh fixture, so no case leaks into the next.
        c.setup(f);
        EXPECT_FALSE(f.build());
    }
}

// Shows how bedrock_stream_url builds its URL. A colon in the model id stays literal. "/", "?",
// "=", "#", space and "%" are percent-encoded, so "m?x=1#f 2%" becomes "m%3Fx%3D1%23f%202%25". A
// cn- region gets the .amazonaws.com.cn host. An upper-case region or an empty model gives an
// empty string.
TEST(ProviderRequest, BedrockUrlKeepsColonAndEncodesStructure) {
    struct Case {
        const char* region;
        const char* model;
        const char* url;
    };
    const Case cases[] = {
        {"us-west-2", "anthropic.model-3-5-sonnet-20240620-v1:0",
         "https://bedrock-runtime.us-west-2.amazonaws.com/model/"
         "anthropic.model-3-5-sonnet-20240620-v1:0/invoke-with-response-stream"},
        {"cn-north-1", "anthropic.model-v2",
         "https://bedrock-runtime.cn-north-1.amazonaws.com.cn/model/anthropic.model-v2/"
         "invoke-with-response-stream"},
        // An inference-profile ARN: its "/" must not start a new path segment.
        {"eu-west-1", "arn:aws:bedrock:eu-west-1:123456789012:inference-profile/eu.anthropic.m:0",
         "https://bedrock-runtime.eu-west-1.amazonaws.com/model/"
         "arn:aws:bedrock:eu-west-1:123456789012:inference-profile%2Feu.anthropic.m:0/"
         "invoke-with-response-stream"},
        {"us-east-1", "m?x=1#f 2%", "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
                                    "m%3Fx%3D1%23f%202%25/invoke-with-response-stream"},
        {"US-EAST-1", "m", ""},
        {"us-east-1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The model string is the trace label, so a failing row is named by its model.
        EXPECT_EQ(bedrock_stream_url(c.region, c.model), c.url);
    }
}

// The timestamp is fixed-width UTC. It handles zero seconds and a leap day, and it drops the
// sub-second part instead of rounding, so adding 999 ms still gives the same second.
TEST(ProviderRequest, AmzTimestamp) {
    using std::chrono::seconds;
    EXPECT_EQ(amz_timestamp(kSigningTime), "20240102T030405Z");
    EXPECT_EQ(amz_timestamp(system_clock::time_point(seconds(0))), "19700101T000000Z");
    EXPECT_EQ(amz_timestamp(system_clock::time_point(seconds(1709251199))), "20240229T235959Z");
    EXPECT_EQ(amz_timestamp(system_clock::time_point(seconds(1709251199)) + std::chrono::milliseconds(999)),
              "20240229T235959Z");
}

// A second build on the same request must replace the signed headers, not add to them, and must
// sign again for the new time.
TEST(ProviderRequest, RebuildSignsAgainWithNewTime) {
    Fixture f;
    f.bedrock = true;
    f.model = "anthropic.model-3-haiku-20240307-v1:0";
    ASSERT_TRUE(f.build());
    Headers first = f.request.headers;
    // Same inputs, 61 seconds later: the minute and second fields of x-amz-date each move up by
    // one.
    ASSERT_TRUE(build_provider_request(f.inputs(), kSigningTime + std::chrono::seconds(61)));
    // The same count shows the old signed headers were replaced, not appended to.
    EXPECT_EQ(f.request.headers.size(), first.size());
    EXPECT_EQ(header(f.request.headers, "x-amz-date"), "20240102T030506Z");
    EXPECT_NE(header(f.request.headers, "Authorization"), header(first, "Authorization"));
    // The plain form signs with the current time.
    ASSERT_TRUE(build_provider_request(f.inputs()));
    const std::string now = header(f.request.headers, "x-amz-date");
    EXPECT_EQ(now.size(), 16u);
    // The stamps are fixed-width digit strings, so comparing them as strings orders them as times.
    EXPECT_GT(now, "20240102T030405Z");
}

// botocore's SigV4Auth, the signer of the AWS SDK for Python, signs the same
// request (URL, body, the headers we send minus Authorization) for the same
// time; its Authorization header must equal ours.
constexpr const char* kBotocoreSigner = R"PY(
import json, sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

results = []
for spec in json.load(open(sys.argv[1])):
    headers = {k: v for k, v in spec["headers"] if k.lower() != "authorization"}
    token = spec["token"] or None
    if token:
        headers.pop("x-amz-security-token", None)
    req = AWSRequest(method="POST", url=spec["url"], data=spec["body"].encode("utf-8"), headers=headers)
    signer = SigV4Auth(Credentials(spec["key"], spec["secret"], token), "bedrock", spec["region"])
    # add_auth, with a fixed time instead of the clock.
    req.context["timestamp"] = spec["amz_date"]
    signer._modify_request_before_signing(req)
    canonical = signer.canonical_request(req)
    string_to_sign = signer.string_to_sign(req, canonical)
    signer._inject_signature_to_request(req, signer.signature(string_to_sign, req))
    results.append({"authorization": req.headers["Authorization"], "canonical": canonical})
print(json.dumps(results))
)PY";

// Tries each interpreter in turn and returns the first that can import botocore, or "" when none
// can.
std::string python_with_botocore() {
    // The system interpreter, where the distribution's botocore is installed.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // Output is discarded; only the exit status decides.
        if (run_command(std::string(candidate) + " -c 'import botocore' >/dev/null 2>&1").status == 0)
            return candidate;
    }
    return "";
}

// Our Authorization header for each case must equal the one botocore computes from the same URL,
// body, headers, credentials and time.
TEST(ProviderRequest, BedrockSignatureMatchesBotocore) {
    const std::string python = python_with_botocore();
    // Missing botocore fails the test; it is not skipped.
    ASSERT_FALSE(python.empty()) << "python3 with botocore (python3-botocore) is needed by this test";
    TempDir dir;
    write_text(dir / "sign.py", kBotocoreSigner);

    struct Case {
        const char* name;
        const char* region;
        const char* model;
        const char* token;
    };
    // Cases cover a colon in the model path, a session token, and an ARN whose "/" is sent
    // percent-encoded.
    const Case cases[] = {
        {"model id with a colon", "us-east-1", "anthropic.model-3-5-sonnet-20240620-v1:0", ""},
        {"session token", "eu-central-1", "anthropic.model-3-haiku-20240307-v1:0",
         "FQoGZXIvYXdzEJr//token+x="},
        {"inference-profile ARN", "us-west-2",
         "arn:aws:bedrock:us-west-2:123456789012:inference-profile/us.anthropic.model-v1:0", ""},
    };
    // Every case goes into one spec file, so the interpreter runs only once.
    json specs = json::array();
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.bedrock = true;
        f.aws_region = c.region;
        f.model = c.model;
        f.aws_token = c.token;
        // A body per case that names its own model.
        f.body = messages_body(c.model);
        ASSERT_TRUE(f.build());
        // The token travels in x-amz-security-token; the script removes that header so that
        // botocore adds its own from the credentials.
        if (*c.token) {
            EXPECT_EQ(header(f.request.headers, "x-amz-security-token"), c.token);
        }
        // The header list serializes as an array of name/value pairs, which the script unpacks as
        // k, v; amz_date is the formatted kSigningTime.
        specs.push_back({{"url", f.request.url},       {"body", f.request.body},
                         {"headers", f.request.headers}, {"key", f.aws_key},
                         {"secret", f.aws_secret},       {"token", f.aws_token},
                         {"region", f.aws_region},       {"amz_date", "20240102T030405Z"}});
        ours.push_back(header(f.request.headers, "Authorization"));
    }
    write_text(dir / "specs.json", specs.dump());
    auto out = run_command(python + " " + sh_quote((dir / "sign.py").string()) + " " +
                           sh_quote((dir / "specs.json").string()) + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.out;
    json reference = json::parse(out.out);
    // The script prints one result per spec, in the order of the cases.
    ASSERT_EQ(reference.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // On a mismatch, botocore's canonical request is printed so that it can be compared with
        // ours.
        EXPECT_EQ(ours[i], reference[i]["authorization"].get<std::string>())
            << "botocore's canonical request:\n"
            << reference[i]["canonical"].get<std::string>();
    }
}

// Known error names map to HTTP statuses, overloaded names to 529 and quota or billing names to
// 402. Anything else, including a case or whitespace variant or a bare number, gives 0.
TEST(ProviderErrorStatus, ByName) {
    struct Case {
        const char* name;
        int status;
    };
    const Case cases[] = {
        {"rate_limit_error", 429}, {"rate_limit_exceeded", 429}, {"rate_limited", 429},
        {"overloaded_error", 529}, {"overloaded", 529}, {"api_error", 500}, {"server_error", 500},
        {"internal_error", 500}, {"internal_server_error", 500}, {"bad_gateway", 502},
        {"service_unavailable", 503}, {"gateway_timeout", 504}, {"timeout_error", 408},
        {"request_timeout", 408}, {"timeout", 408}, {"authentication_error", 401},
        {"invalid_api_key", 401}, {"unauthorized", 401}, {"permission_error", 403},
        {"forbidden", 403}, {"not_found_error", 404}, {"model_not_found", 404}, {"not_found", 404},
        {"invalid_request_error", 400}, {"invalid_request", 400}, {"bad_request", 400},
        {"context_length_exceeded", 400}, {"insufficient_quota", 402}, {"billing_error", 402},
        {"payment_required", 402},
        // Exact and case-sensitive.
        {"Rate_Limit_Error", 0}, {"OVERLOADED", 0}, {"rate_limit_error ", 0}, {"", 0}, {"error", 0},
        {"429", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(status_for_error_name(c.name), c.status) << c.name;
}

// A non-object gives 500. A "type" that is a known name wins over "code", so overloaded_error with
// code 401 gives 529. Otherwise "code" counts when it is an integer or a digit string from 400 to
// 599, or a known name. Everything else gives 500: a float, a bool, "4290", 600 or -429.
TEST(ProviderErrorStatus, OfErrorObject) {
    struct Case {
        const char* name;
        const char* error;
        int status;
    };
    const Case cases[] = {
        {"not an object", R"("overloaded_error")", 500},
        {"null", "null", 500},
        {"named type", R"({"type":"overloaded_error","code":401})", 529},
        {"type error, code 429", R"({"type":"error","code":429})", 429},
        {"type error, code \"429\"", R"({"type":"error","code":"429"})", 429},
        {"four-digit code", R"({"type":"error","code":"4290"})", 500},
        {"code 600", R"({"type":"error","code":600})", 500},
        {"code 399", R"({"type":"error","code":399})", 500},
        {"negative code", R"({"type":"error","code":-429})", 500},
        {"no code", R"({"type":"error"})", 500},
        {"named code", R"({"type":"error","code":"rate_limit_exceeded"})", 429},
        {"capital type falls to code", R"({"type":"Overloaded_Error","code":"503"})", 503},
        {"type not a string", R"({"type":7,"code":"insufficient_quota"})", 402},
        {"code float", R"({"code":429.0})", 500},
        {"code bool", R"({"code":true})", 500},
        {"code with letters", R"({"code":"4a9"})", 500},
        {"code 599 string", R"({"code":"599"})", 599},
        {"code 400 number", R"({"code":400})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row's error text is parsed first, so the function gets a JSON value, not text.
        EXPECT_EQ(status_of_error(json::parse(c.error)), c.status);
    }
}

// A body with members given as text reads exactly as the dump of the body
// holding them as values, wherever their names sort and whatever bytes the
// values hold; every transport builds the same request from either form.
TEST(DumpBody, RawMembersLandWhereTheirNamesSort) {
    // Holds a two-byte character, bytes that are not valid UTF-8, a control character and quotes,
    // so the raw text must survive byte for byte.
    const std::string odd = "h\xC3\xA9llo bad\xFF\xFE ctl\x01 \"q\"";
    const json messages = json::array({json{{"role", "user"}, {"content", odd}}});
    // A tool name holding a multi-byte character.
    const json tools = json::array({json{{"name", "t\xE4\xB8\xAD"}, {"input_schema", {{"type", "object"}}}}});
    // The heads cover an empty object, names that sort before "messages" and after "tools", a head
    // that already holds "messages" (its value must give way to the raw text), and a non-ASCII
    // name that sorts after all ASCII ones.
    const json heads[] = {
        json::object(),
        json{{"model", "m"}, {"max_tokens", 1024}, {"stream", true}, {"system", odd}},
        json{{"a", 1}, {"zzz", 2.5}, {"messages", "replaced"}},
        json{{"\xC3\xA9", odd}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 2000}}}},
    };
    for (const json& head : heads) {
        // The replace handler keeps the trace label from throwing on the invalid bytes in a head.
        SCOPED_TRACE(head.dump(-1, ' ', false, json::error_handler_t::replace));
        json full = head;
        full["messages"] = messages;
        full["tools"] = tools;
        const std::string messages_text = vesko::text::safe_json_dump(messages);
        const std::string tools_text = vesko::text::safe_json_dump(tools);
        // Given out of name order on purpose: dump_body places each member where its name sorts,
        // not where it is listed.
        const std::vector<RawMember> raw = {{"tools", tools_text}, {"messages", messages_text}};
        EXPECT_EQ(dump_body(head, raw), vesko::text::safe_json_dump(full));
        json only = head;
        only["tools"] = tools;
        // Only one raw member: "messages" must not appear unless the head already holds it.
        EXPECT_EQ(dump_body(head, {{"tools", tools_text}}), vesko::text::safe_json_dump(only));
        // With no raw members, the output is just the dump of the head.
        EXPECT_EQ(dump_body(head, {}), vesko::text::safe_json_dump(head));
    }
    // A head that is not an object ignores the raw members and dumps as itself.
    EXPECT_EQ(dump_body(json::array(), {{"a", "1"}}), "[]");

    SessionOptions options;
    options.api_key = "k";
    const std::string empty, region = "us-east-1", key_id = "AKID", secret = "secret", project = "p",
                      token = "tok", url = "https://api.example/v1/messages";
    const std::string model = "claude-x";
    // The same head for every transport: the message body without "messages", which comes in only
    // as raw text or as a value.
    json head = messages_body(model);
    head.erase("messages");
    const std::string messages_text = vesko::text::safe_json_dump(messages);
    const std::vector<RawMember> raw = {{"messages", messages_text}};
    json full = head;
    full["messages"] = messages;
    // 0 is the Anthropic transport, then Bedrock, Vertex and the OpenAI-compatible one, matching
    // the flags set in the lambda below.
    for (int transport = 0; transport < 4; ++transport) {
        SCOPED_TRACE(transport);
        http::Request with_raw, with_values;
        // A null members pointer means the body holds every member as a value.
        auto inputs = [&](http::Request& req, const json& body, const std::vector<RawMember>* members) {
            return ProviderRequestInputs{.request = req, .body = body, .model = model, .options = options,
                                         .is_bedrock = transport == 1, .is_vertex = transport == 2,
                                         .is_openai_compatible = transport == 3, .aws_region = region,
                                         .aws_access_key_id = key_id, .aws_secret_access_key = secret,
                                         .aws_session_token = empty, .vertex_region = region,
                                         .vertex_project = project, .vertex_access_token = token, .url = url,
                                         .raw_members = members};
        };
        ASSERT_TRUE(build_provider_request(inputs(with_raw, head, &raw), kSigningTime));
        // The same signing time for both, so Bedrock's signature can only match if the signed body
        // bytes match.
        ASSERT_TRUE(build_provider_request(inputs(with_values, full, nullptr), kSigningTime));
        EXPECT_EQ(with_raw.url, with_values.url);
        EXPECT_EQ(with_raw.body, with_values.body);
        // Equal headers include the Authorization header, which on Bedrock covers the body's hash.
        EXPECT_EQ(with_raw.headers, with_values.headers);
    }
}

}  // namespace
}  // namespace vesko::query
