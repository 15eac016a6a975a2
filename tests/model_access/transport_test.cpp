// The transport table, base-URL trimming, provider selection from flags and
// the environment, and the local model manifest check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "model_access/local_manifest.hpp"
#include "model_access/transport.hpp"
#include "profiles_test_support.hpp"
#include "temp_dir.hpp"

namespace mt = vesko::model_transport;
namespace mp = vesko::model_profiles;
using vesko::testing::lookup_of;

namespace {

TEST(TransportTable, QueriesAnswerForEveryNameAndForUnknownNames) {
    struct Row {
        const char* name;
        bool known;
        const char* path;
        const char* canonical;
        bool needs_key, anthropic, openai, bedrock, vertex;
    };
    const Row rows[] = {
        {"anthropic", true, "/v1/messages", "anthropic", true, true, false, false, false},
        {"openai-chat", true, "/v1/chat/completions", "openai-chat", true, false, true, false, false},
        {"openai", true, "/v1/chat/completions", "openai-chat", true, false, true, false, false},
        {"local-llm", true, "/v1/chat/completions", "openai-chat", false, false, true, false, false},
        {"bedrock", true, "/v1/messages", "bedrock", false, false, false, true, false},
        {"vertex", true, "/v1/messages", "vertex", false, false, false, false, true},
        // Unknown names: the fallbacks of each query.
        {"x", false, "/v1/messages", "x", true, true, false, false, false},
        {"OpenAI", false, "/v1/messages", "OpenAI", true, true, false, false, false},
        {"", false, "/v1/messages", "", true, true, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(mt::is_known(r.name), r.known);
        EXPECT_EQ(mt::find(r.name) != nullptr, r.known);
        EXPECT_EQ(mt::endpoint_path(r.name), r.path);
        EXPECT_EQ(mt::canonical_name(r.name), r.canonical);
        EXPECT_EQ(mt::requires_api_key(r.name), r.needs_key);
        EXPECT_EQ(mt::is_anthropic_native(r.name), r.anthropic);
        EXPECT_EQ(mt::is_openai_compatible(r.name), r.openai);
        EXPECT_EQ(mt::is_bedrock(r.name), r.bedrock);
        EXPECT_EQ(mt::is_vertex(r.name), r.vertex);
    }
    EXPECT_EQ(mt::known_names(), "anthropic|openai-chat|openai|local-llm|bedrock|vertex");
}

TEST(TransportTable, StripEndpointPath) {
    struct Row {
        const char* url;
        bool openai;
        const char* expected;
    };
    const Row rows[] = {
        {"https://h/v1/chat/completions/", true, "https://h"},  // path and the /v1 before it
        {"https://h/v1/chat/completions", true, "https://h"},
        {"https://h/v1", true, "https://h"},
        {"https://h/v1", false, "https://h/v1"},  // kept when not openai
        {"https://h/v1/messages", false, "https://h"},
        {"https://h/v1/messages", true, "https://h/v1/messages"},
        {"https://h/ / ", false, "https://h"},
        {"https://h/api/", true, "https://h/api"},
        {"/v1", true, ""},
        {"", true, ""},
        {"///", false, ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(mt::strip_endpoint_path(r.url, r.openai), r.expected) << r.url << " openai=" << r.openai;
    }
}

struct SelectionRow {
    const char* what;
    std::map<std::string, std::string> env;
    const char* flag;
    const char* model_flag;
    bool require;
    // expected
    bool ok;
    const char* provider;
    const char* source;
    const char* key;
    const char* base_url;
    const char* model;
    const char* error;
};

TEST(ProviderSelection, FromFlagsAndEnvironment) {
    const std::string kNoKey =
        "no API key: set OPENAI_API_KEY (OpenAI-compatible endpoint) or ANTHROPIC_API_KEY (Anthropic "
        "endpoint) in the environment or .env.local; run vesko --auth-status to see what is configured";
    const std::string kUnknown =
        "unknown provider 'foo' (expected anthropic|openai-chat|openai|local-llm|bedrock|vertex)";
    const std::string kAnthropicBase =
        "ANTHROPIC_BASE_URL is required for provider anthropic (env or .env.local); for an "
        "OpenAI-compatible endpoint set OPENAI_API_KEY and OPENAI_BASE_URL instead [provider anthropic, "
        "selected by auto-detect]";
    const std::string kNoKeyBedrock = kNoKey + " [provider bedrock, selected by --provider]";
    const std::string kNoKeyOpenAi = kNoKey + " [provider openai-chat, selected by --provider]";
    const std::string kOpenAiModel =
        "OPENAI_MODEL is required for provider openai-chat (env, .env.local, or --model) [provider "
        "openai-chat, selected by VESKO_PROVIDER]";
    const std::string kAnthropicModel =
        "ANTHROPIC_MODEL is required for provider anthropic (env, .env.local, or --model) [provider "
        "anthropic, selected by --provider]";

    const SelectionRow rows[] = {
        {"only the OpenAI key: auto-detected OpenAI with its public default",
         {{"OPENAI_API_KEY", "sk-o"}, {"OPENAI_MODEL", "gpt-x"}, {"ANTHROPIC_MODEL", "claude-x"}},
         "", "", true, true, "openai-chat", "auto", "sk-o", "https://api.openai.com", "gpt-x", ""},
        {"OpenAI model falls back to ANTHROPIC_MODEL",
         {{"OPENAI_API_KEY", "sk-o"}, {"ANTHROPIC_MODEL", "claude-x"}},
         "", "", false, true, "openai-chat", "auto", "sk-o", "https://api.openai.com", "claude-x", ""},
        {"both keys without a flag: anthropic, and its base URL is required",
         {{"OPENAI_API_KEY", "sk-o"}, {"ANTHROPIC_API_KEY", "sk-a"}, {"ANTHROPIC_MODEL", "m"}},
         "", "", true, false, "anthropic", "auto", "sk-a", "", "m", kAnthropicBase.c_str()},
        {"local-llm with nothing set is complete",
         {}, "local-llm", "", true, true, "openai-chat", "flag", "local", "http://127.0.0.1:8080",
         "local-model", ""},
        {"local-llm reads its own variables",
         {{"LOCAL_LLM_API_KEY", "lk"}, {"LOCAL_LLM_BASE_URL", "http://10.0.0.2:9000/v1/"},
          {"LOCAL_LLM_MODEL", "qwen"}},
         "local-llm", "", true, true, "openai-chat", "flag", "lk", "http://10.0.0.2:9000", "qwen", ""},
        {"openai reads the OpenAI variables like openai-chat",
         {{"OPENAI_API_KEY", "sk-o"}, {"OPENAI_BASE_URL", "https://gw.test/v1/chat/completions/"},
          {"OPENAI_MODEL", "gpt-x"}},
         "openai", "", true, true, "openai-chat", "flag", "sk-o", "https://gw.test", "gpt-x", ""},
        {"bedrock without ANTHROPIC_API_KEY fails on the key",
         {{"ANTHROPIC_BASE_URL", "https://b.test"}, {"ANTHROPIC_MODEL", "m"}},
         "bedrock", "", true, false, "bedrock", "flag", "", "https://b.test", "m", kNoKeyBedrock.c_str()},
        {"unknown provider with require", {}, "foo", "", true, false, "", "flag", "", "", "",
         kUnknown.c_str()},
        {"unknown provider without require", {}, "foo", "", false, false, "", "flag", "", "", "",
         kUnknown.c_str()},
        {"VESKO_PROVIDER selects, model missing",
         {{"VESKO_PROVIDER", "openai-chat"}, {"OPENAI_API_KEY", "sk-o"}},
         "", "", true, false, "openai-chat", "env", "sk-o", "https://api.openai.com", "",
         kOpenAiModel.c_str()},
        {"--model wins over the model variables",
         {{"ANTHROPIC_API_KEY", "sk-a"}, {"ANTHROPIC_BASE_URL", "https://a.test/v1/messages"},
          {"ANTHROPIC_MODEL", "env-model"}},
         "", "flag-model", true, true, "anthropic", "auto", "sk-a", "https://a.test", "flag-model", ""},
        {"anthropic base URL keeps /v1",
         {{"ANTHROPIC_API_KEY", "sk-a"}, {"ANTHROPIC_BASE_URL", "https://a.test/v1"}},
         "anthropic", "", true, false, "anthropic", "flag", "sk-a", "https://a.test/v1", "",
         kAnthropicModel.c_str()},
        // An Anthropic key never goes to the public OpenAI endpoint.
        {"openai with only the Anthropic key: no key for the public endpoint",
         {{"ANTHROPIC_API_KEY", "sk-ant-secret"}, {"OPENAI_MODEL", "gpt-x"}},
         "openai", "", false, true, "openai-chat", "flag", "", "https://api.openai.com", "gpt-x", ""},
        {"openai with only the Anthropic key and require: the no-key error",
         {{"ANTHROPIC_API_KEY", "sk-ant-secret"}, {"OPENAI_MODEL", "gpt-x"}},
         "openai-chat", "", true, false, "openai-chat", "flag", "", "https://api.openai.com", "gpt-x",
         kNoKeyOpenAi.c_str()},
        {"openai with the Anthropic key and the user's ANTHROPIC_BASE_URL gateway",
         {{"ANTHROPIC_API_KEY", "sk-ant"}, {"ANTHROPIC_BASE_URL", "https://gw.test/v1"},
          {"OPENAI_MODEL", "gpt-x"}},
         "openai", "", true, true, "openai-chat", "flag", "sk-ant", "https://gw.test", "gpt-x", ""},
        {"openai with the Anthropic key and the user's OPENAI_BASE_URL gateway",
         {{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_BASE_URL", "http://127.0.0.1:4000"},
          {"OPENAI_MODEL", "gpt-x"}},
         "openai", "", true, true, "openai-chat", "flag", "sk-ant", "http://127.0.0.1:4000", "gpt-x", ""},
        {"OPENAI_API_KEY is preferred over the Anthropic key",
         {{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-o"}, {"OPENAI_MODEL", "g"}},
         "openai", "", true, true, "openai-chat", "flag", "sk-o", "https://api.openai.com", "g", ""},
        {"no variables at all: anthropic, incomplete but ok without require",
         {}, "", "", false, true, "anthropic", "auto", "", "", "", ""},
    };
    for (const SelectionRow& r : rows) {
        SCOPED_TRACE(r.what);
        mp::ProviderSelection s = mp::resolve_from_env(lookup_of(r.env), r.flag, r.model_flag, r.require);
        EXPECT_EQ(s.ok, r.ok);
        EXPECT_EQ(s.provider, r.provider);
        EXPECT_EQ(s.provider_source, r.source);
        EXPECT_EQ(s.api_key, r.key);
        EXPECT_EQ(s.base_url, r.base_url);
        EXPECT_EQ(s.model, r.model);
        EXPECT_EQ(s.error, r.error);
    }
}

TEST(ProviderSelection, EmptyLookupAnswersNothing) {
    mp::LookupFn none;
    EXPECT_EQ(mp::lookup_env(none, "HOME"), "");
    mp::ProviderSelection s = mp::resolve_from_env(none, "", "", true);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.provider, "anthropic");
    EXPECT_EQ(s.provider_source, "auto");
}

TEST(ProviderSelection, ProcessLookupReadsTheEnvironment) {
    vesko::testing::ScopedEnv key("VESKO_TEST_SELECTION_VAR", "value-1");
    mp::LookupFn env = mp::process_env_lookup();
    EXPECT_EQ(env("VESKO_TEST_SELECTION_VAR"), "value-1");
    EXPECT_EQ(env("VESKO_TEST_SELECTION_UNSET"), "");
}

TEST(LocalManifest, Checks) {
    const std::string identity =
        "lm_model_manifest=1\narchitecture=llama\nmodel_version=3.1\ntokenizer_hash=abc\n";
    struct Row {
        const char* what;
        std::string content;
        bool ok;
        const char* error;
        std::int64_t max_context;
    };
    const Row rows[] = {
        {"complete", "# comment\n\n" + identity + "dtype=bf16\nquantization=q4\nmax_context=8192 tokens\n",
         true, "", 8192},
        {"CR LF line ends", "lm_model_manifest=1\r\narchitecture=llama\r\nmodel_version=3.1\r\n"
                            "tokenizer_hash=abc\r\nmax_context=4096\r\n",
         true, "", 4096},
        {"later key replaces", identity + "max_context=1\nmax_context= +77\n", true, "", 77},
        {"max_context 0", identity + "max_context=0\n", false, "invalid max_context", 0},
        {"max_context negative", identity + "max_context=-5\n", false, "invalid max_context", 0},
        {"max_context text", identity + "max_context=lots\n", false, "invalid max_context", 0},
        {"max_context too large", identity + "max_context=99999999999999999999\n", false,
         "invalid max_context", 0},
        {"max_context missing", identity, false, "invalid max_context", 0},
        {"line without =", identity + "architecture\n", false, "malformed model manifest", 0},
        {"line starting with =", "=x\n" + identity, false, "malformed model manifest", 0},
        {"identity missing", "architecture=llama\nmax_context=5\n", false,
         "model manifest missing identity fields", 0},
        {"identity empty", "lm_model_manifest=\narchitecture=a\nmodel_version=b\ntokenizer_hash=c\n",
         false, "model manifest missing identity fields", 0},
    };
    vesko::testing::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto path = dir / "manifest.txt";
        vesko::testing::write_text(path, r.content);
        vesko::model_catalog::LocalManifest m = vesko::model_catalog::load_local_manifest(path.string());
        EXPECT_EQ(m.ok, r.ok);
        EXPECT_EQ(m.error, r.error);
        if (r.ok) {
            EXPECT_EQ(m.max_context, r.max_context);
            EXPECT_EQ(m.architecture, "llama");
            EXPECT_EQ(m.model_version, "3.1");
            EXPECT_EQ(m.tokenizer_hash, "abc");
        }
    }
    const std::string missing = (dir / "absent.txt").string();
    EXPECT_EQ(vesko::model_catalog::load_local_manifest(missing).error,
              "cannot open model manifest: " + missing);
#if !defined(_WIN32)
    // A manifest path (it may come from the project's .env.local) that names
    // a named pipe or a device is refused without being opened: a pipe would
    // block the start, /dev/zero be read without end. A writer that would
    // answer an open of the pipe finds no reader.
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        while (!done.load()) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader opens
            if (fd >= 0) {
                const char text[] = "architecture=llama\n";
                wrote = ::write(fd, text, sizeof text - 1) > 0;
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto from_pipe = vesko::model_catalog::load_local_manifest(pipe);
    done = true;
    writer.join();
    EXPECT_EQ(from_pipe.error, "cannot open model manifest: " + pipe);
    EXPECT_FALSE(wrote.load());
    EXPECT_EQ(vesko::model_catalog::load_local_manifest("/dev/null").error, "cannot open model manifest: /dev/null");
#endif
}

TEST(LocalManifest, OptionalFieldsAreCopied) {
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "m", "lm_model_manifest=1\narchitecture=a\nmodel_version=b\n"
                                          "tokenizer_hash=c\ndtype=fp16\nquantization=q8 = 8 bit\n"
                                          "max_context=10\n");
    auto m = vesko::model_catalog::load_local_manifest((dir / "m").string());
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.dtype, "fp16");
    EXPECT_EQ(m.quantization, "q8 = 8 bit");  // the value is the rest of the line, untrimmed
}

}  // namespace
