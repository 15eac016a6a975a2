// The table of secret shapes: every spelling of a secret is masked with the
// text around it kept, near misses are left exactly as they were, and the
// whole-piece cut and the kinds are what memory and trajectories rely on.
#include "base/secret_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace secrets = vesko::secrets;

std::string masked(const std::string& text, secrets::Scope scope = secrets::Scope::credentials) {
    return secrets::mask(text, secrets::find(text, scope), secrets::Cut::value, "[M]");
}

TEST(SecretScan, EverySpellingOfASecretIsMaskedAndTheRestKept) {
    const std::string hex32 = "3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e";
    const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpM";
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"aws ini", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = us-east-1",
         "aws_secret_access_key = [M]\nregion = us-east-1"},
        {"aws env", "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY; make",
         "export AWS_SECRET_ACCESS_KEY=[M]; make"},
        {"aws yaml", "SecretAccessKey: \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"", "SecretAccessKey: \"[M]\""},
        {"aws access key id", "id AKIAIOSFODNN7EXAMPLE ok", "id [M] ok"},
        {"stripe live", "charge with sk_live_51HqLyjWDarjtT1zdp7dc0123 now", "charge with [M] now"},
        {"stripe test", "key sk_test_4eC39HqLyjWDarjtT1zdp7dc.", "key [M]."},
        {"stripe restricted", "rk_live_51Hq0AbCdEfGhIjKlMnOp", "[M]"},
        {"anthropic", "sk-ant-api03-AbCdEf0123456789_xyz-QRS", "[M]"},
        {"openai project", "sk-proj-AbCdEf0123456789xyzABC", "[M]"},
        {"openai plain", "(sk-AbCdEf0123456789xyzABC)", "([M])"},
        {"github", "ghp_0123456789abcdefghijABCDEFGHIJ012345", "[M]"},
        {"google", "AIzaSyD-0123456789abcdefghijklmnop", "[M]"},
        {"hugging face", "HF: hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567", "HF: [M]"},
        {"npm", "//registry/:_authToken=npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
         "//registry/:_authToken=[M]"},
        {"npm bare", "token npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 set", "token [M] set"},
        {"jwt", "session " + jwt + " expires", "session [M] expires"},
        {"bearer", "Authorization: Bearer abc.def-ghi (401)", "Authorization: Bearer [M] (401)"},
        {"bearer alone", "send Bearer PLANTEDtoken0123 along", "send Bearer [M] along"},
        {"basic header", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [M]"},
        {"api key header", "x-api-key: s3cr3tvalue, retry", "x-api-key: [M], retry"},
        {"assignments", "url?token=abcd1234&x=1 password='hunter22'", "url?token=[M]&x=1 password='[M]'"},
        {"json member", "{\"password\": \"correct horse\", \"user\": \"me\"}", "{\"password\": \"[M]\", \"user\": \"me\"}"},
        {"db pass", "DB_PASS=swordfish", "DB_PASS=[M]"},
        {"value ending in a credential word", "password=mysecret", "password=[M]"},
        {"cli option", "docker login --password Tr0ub4dor --user me", "docker login --password [M] --user me"},
        {"url password, dotless host", "postgres://admin:S3cretPw@db:5432/app", "postgres://admin:[M]@db:5432/app"},
        {"url password, dotted host", "see https://deploy:pa55@git.example.com/x.git", "see https://deploy:[M]@git.example.com/x.git"},
        {"prose password", "the admin password is hunter2.", "the admin password is [M]."},
        {"prose password for", "The password for root was 'toor toor' then", "The password for root was '[M]' then"},
        {"prose plain word", "the wifi password is swordfish", "the wifi password is [M]"},
        {"prose password with symbols", "my password is Tr0ub4dor&3 and the token is a,b;c<d>e.",
         "my password is [M] and the token is [M]."},
        {"prose password in brackets", "(the password is x&y1)", "(the password is [M])"},
        {"prose api key", "The API key is AbC123xyz for staging", "The API key is [M] for staging"},
        {"yaml password", "password: hunter2", "password: [M]"},
        {"auth token header", "X-Auth-Token: abc123\nauth token: zz9", "X-Auth-Token: [M]\nauth token: [M]"},
        {"curl -u", "curl -u deploy:s3cret https://ci/api", "curl -u deploy:[M] https://ci/api"},
        {"curl --user=", "curl -s --user='me:pa ss' x", "curl -s --user='me:[M]' x"},
        {"curl continued", "curl -X POST \\\n  -u me:pw42 https://x", "curl -X POST \\\n  -u me:[M] https://x"},
        {"hex after api key", "the Datadog api key " + hex32 + " is set", "the Datadog api key [M] is set"},
        {"hex after key:", "license_key: \"" + hex32 + "\"", "license_key: \"[M]\""},
        {"hex after secret is", "the secret is " + hex32, "the secret is [M]"},
        {"pem", "-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----",
         "-----BEGIN PRIVATE KEY-----[M]-----END PRIVATE KEY-----"},
        {"pem cut off", "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEv", "key: -----BEGIN RSA PRIVATE KEY-----[M]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(masked(row.text), row.expected);
        // A second pass over masked text finds nothing more to mask.
        EXPECT_EQ(masked(secrets::mask(row.text, secrets::find(row.text), secrets::Cut::value, "[REDACTED]")),
                  secrets::mask(row.text, secrets::find(row.text), secrets::Cut::value, "[REDACTED]"));
    }
}

TEST(SecretScan, NearMissesAreLeftAsTheyWere) {
    const char* const texts[] = {
        "commit 3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e01234567 fixed the build",  // a git SHA
        "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "the monkey 3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e",
        "the password reset flow sends a mail",
        "the password is required, and the password is stored hashed",
        "passwords are hashed with bcrypt; the password is case-sensitive",
        "the token is valid for an hour and the secret is out",
        "Password: required",
        "set max_tokens=4096 and input_tokens: 10",
        "def check(password: str) -> bool",
        "use the --token flag",
        "login(password=password, token=self.token); pw = getpass(); key = os.environ[\"API_KEY\"]",
        "{\"password\": {\"type\": \"string\"}}, password: ${DB_PASSWORD}, token=$TOKEN",
        "SyntaxError: unexpected token: foo; unsafe path token: sub/aux.log",
        "pip install sk-learn-compatible-models; task-list",
        "sk_live_ alone, sk-short and ghp_ alone",
        "docker run -u 1000:1000 img; git push -u origin main",
        "PWD=/home/me bypass=1",
        "the bearer of bad news, bearer authentication",
        "https://github.com/org/repo and ssh://git@host/repo.git and localhost:8080",
        "model overloaded, try again (http 529)",
        "std::string token_count; a::b",
        "[REDACTED] and \u00abREDACTED\u00bb stay",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(masked(text), text);
    }
}

TEST(SecretScan, WholeCutKindsBareMarkersAndEmails) {
    const std::string text = "the admin password=hunter2 is set; Authorization: Bearer 12345678";
    const auto findings = secrets::find(text);
    EXPECT_EQ(secrets::mask(text, findings, secrets::Cut::whole,
                            [](std::string_view kind) { return "<" + std::string(kind) + ">"; }),
              "the admin <credential_assignment> is set; <credential_assignment>");
    std::string kinds;
    for (const auto& f : findings) kinds += std::string(f.kind) + " ";
    EXPECT_EQ(kinds, "credential_assignment credential_assignment bearer_token ");
    for (const auto& f : findings) EXPECT_TRUE(secrets::is_kind(f.kind)) << f.kind;
    EXPECT_FALSE(secrets::is_kind("nothing"));

    // A credential name or "Bearer " with nothing after it is no secret to
    // mask but still marks the text as carrying one.
    for (const char* bare : {"missing Bearer ", "Bearer x", "password=", "-----BEGIN PRIVATE KEY-----"}) {
        EXPECT_TRUE(secrets::carries_credential(bare)) << bare;
        EXPECT_EQ(masked(bare), bare);
    }
    EXPECT_FALSE(secrets::carries_credential("model overloaded"));

    // Whole cut of a PEM block takes its armour; e-mail addresses only with
    // the personal scope.
    const std::string pem = "a -----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE----- b";
    EXPECT_EQ(secrets::mask(pem, secrets::find(pem), secrets::Cut::whole, "[M]"), "a [M] b");
    EXPECT_EQ(masked("write to ops@example.com."), "write to ops@example.com.");
    EXPECT_EQ(masked("write to ops@example.com.", secrets::Scope::personal), "write to [M].");
}

// Inputs that once made scanners rescan the rest of the text for every
// candidate: each is masked in one pass, whatever its size.
TEST(SecretScan, RepeatedCandidatesInALargeTextAreAllMasked) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "token=password=aB3";
    const std::string once = masked(text);
    EXPECT_EQ(once, "token=[M]");
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "the password is hunter" + std::to_string(i) + " ";
    const std::string out = masked(many);
    EXPECT_EQ(out.find("hunter"), std::string::npos);
    EXPECT_EQ(out.size(), many.size() - 20000 * std::string("hunter").size() - [&] {
        std::size_t digits = 0;
        for (int i = 0; i < 20000; ++i) digits += std::to_string(i).size();
        return digits;
    }() + 20000 * std::string("[M]").size());
}

}  // namespace
