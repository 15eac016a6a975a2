// Redaction of outside text: credential-bearing pieces masked in place with
// the text around them kept, and registered secrets masked whatever their
// shape, for as long as a scope holds them.
#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace redaction = vesko::redaction;

TEST(Redaction, CredentialPiecesAreMaskedAndTheRestKept) {
    const std::string key = "sk-proj-" + std::string(32, 'a');
    struct Row {
        const char* name;
        std::string text;
        std::string masked;
    } rows[] = {
        {"key shape", "Incorrect API key provided: " + key + ". See docs.",
         "Incorrect API key provided: [REDACTED]. See docs."},
        {"bearer value", "upstream rejected Authorization: Bearer abc.def-ghi (401)",
         "upstream rejected Authorization: Bearer [REDACTED] (401)"},
        {"api key header", "x-api-key: s3cr3tvalue, retry later", "x-api-key: [REDACTED], retry later"},
        {"assignment", "url?token=abcd1234&x=1 password='hunter22'",
         "url?token=[REDACTED]&x=1 password='[REDACTED]'"},
        {"pem block", "-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----",
         "-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----"},
        {"short prefix is no key", "sk-short and ghp_ alone", "sk-short and ghp_ alone"},
        {"plain text untouched", "model overloaded, try again (http 529)", "model overloaded, try again (http 529)"},
        {"fragment without value", "missing Bearer ", "missing Bearer "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redaction::mask_credentials(row.text), row.masked);
        EXPECT_EQ(redaction::redact(row.text), row.masked);
        // Text that passes two redacting layers (the provider error, then
        // the engine's event) reads the same as after one.
        EXPECT_EQ(redaction::redact(redaction::redact(row.text)), row.masked);
    }
    EXPECT_TRUE(redaction::is_credential_bearing("missing Bearer "));
    EXPECT_TRUE(redaction::is_credential_bearing(key));
    EXPECT_FALSE(redaction::is_credential_bearing("model overloaded"));
}

TEST(Redaction, RegisteredSecretsAreMaskedWhileAScopeHoldsThem) {
    const std::string secret = "opaque-gateway-credential";
    const std::string text = "gateway: key " + secret + " not allowed; key=" + secret;
    EXPECT_EQ(redaction::mask_registered_secrets(text), text);
    {
        redaction::SecretScope outer;
        outer.add(secret);
        outer.add("short");  // below the minimum length: never registered
        EXPECT_TRUE(redaction::any_secret_registered());
        EXPECT_EQ(redaction::redact(text), "gateway: key [REDACTED] not allowed; key=[REDACTED]");
        EXPECT_EQ(redaction::mask_registered_secrets("a short word"), "a short word");
        {
            redaction::SecretScope inner;
            inner.add(secret);
        }
        // Counted: the inner scope's end leaves the outer one's registration.
        EXPECT_EQ(redaction::mask_registered_secrets(secret), "[REDACTED]");
    }
    EXPECT_EQ(redaction::mask_registered_secrets(text), text);
}

}  // namespace
