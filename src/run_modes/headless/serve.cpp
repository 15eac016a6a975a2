/*
 * Starts the headless API in the foreground. It normalises the bind host, checks the allowed
 * origins and drops duplicates, then reads the token from the user's file or generates one, and
 * reads the model credentials from the environment. From these it builds the Policy and the
 * guarded handler. The guarded handler holds the Policy by reference, so the port that
 * on_listening writes into it once the socket is bound is the port the guard checks. For a
 * generated token the same callback writes the token file. If that write fails, the callback sets
 * both the stop flag and `failed`, which turns the exit code into 1.
 */
#include "run_modes/headless/serve.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "cli/entry_functions.hpp"
#include "os/environment.hpp"
#include "os/thread.hpp"
#include "run_modes/headless/guard.hpp"
#include "run_modes/headless/routes.hpp"
#include "run_modes/headless/token_file.hpp"
#include "run_modes/http_server/http_server.hpp"

namespace vesko::headless {

namespace fs = std::filesystem;

namespace {

std::string env_value(const char* name) {
    std::string value;
    // An unset variable and an empty one both give "", so either way the chat route stays
    // disabled.
    if (!vesko::os::get_env(name, value)) return {};
    return value;
}

std::string bind_host_of(const std::string& given) {
    std::string host = given.empty() ? "127.0.0.1" : given;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (vesko::text::ascii_lower(host) == "localhost") host = "127.0.0.1";
    return host;
}

// Prints the refusal of a user's token file; always returns 1.
int token_file_refused(TokenFileError error, const std::string& path) {
    // The pointer stays valid because `path` outlives every fprintf below.
    const char* p = path.c_str();
    switch (error) {
        case TokenFileError::not_found:
            std::fprintf(stderr, "vesko: --serve-token-file '%s' does not exist\n", p);
            break;
        case TokenFileError::not_private:
            // The path appears three times, so it is passed three times. "%%" prints a literal
            // "%", so the line reads %USERNAME% for the Windows shell to expand.
            std::fprintf(stderr,
                         "vesko: --serve-token-file '%s' is not private (other users can read it); restrict it with: "
                         "chmod 600 '%s' (POSIX) or icacls \"%s\" /inheritance:r /grant:r \"%%USERNAME%%:F\" "
                         "(Windows)\n",
                         p, p, p);
            break;
        case TokenFileError::unreadable:
            std::fprintf(stderr, "vesko: cannot read --serve-token-file '%s'\n", p);
            break;
        case TokenFileError::no_usable_token:
            std::fprintf(stderr,
                         "vesko: --serve-token-file '%s' holds no usable token (expected JSON {\"token\":\"...\"} or "
                         "one line of printable ASCII)\n",
                         p);
            break;
        case TokenFileError::too_short:
            std::fprintf(stderr, "vesko: --serve-token-file '%s' holds a token shorter than 16 bytes\n", p);
            break;
    }
    return 1;
}

}  // namespace

int run_serve(const vesko::cli::Args& args) {
    // 1-2. The bind host.
    const std::string host = bind_host_of(args.serve_host);
    // Used only to decide whether to print the plain-text warning below.
    const bool loopback = is_loopback_host(host);

    // 3. Allowed origins.
    std::vector<std::string> origins;
    for (const auto& value : args.serve_allow_origins) {
        const auto normalised = normalize_origin(value);
        if (!normalised) {
            std::fprintf(stderr,
                         "vesko: invalid --serve-allow-origin '%s' (expected scheme://host[:port] with no path, e.g. "
                         "http://localhost:5173)\n",
                         value.c_str());
            return 2;
        }
        if (std::find(origins.begin(), origins.end(), *normalised) == origins.end()) origins.push_back(*normalised);
    }

    // 4. The token.
    const bool generated = args.serve_token_file.empty();
    std::string token;
    std::string token_path;
    if (!generated) {
        token_path = args.serve_token_file;
        auto read = read_token_file(utf8_path(args.serve_token_file));
        // Each refusal is printed with its own explanation, and the exit code is 1.
        if (!read) return token_file_refused(read.error(), token_path);
        token = std::move(*read);
    } else {
        // An empty result means the OS random source failed. An empty Policy token would make the
        // guard refuse every request.
        token = generate_token();
        if (token.empty()) {
            std::fprintf(stderr, "vesko: cannot generate a serve token (the OS random source failed)\n");
            return 1;
        }
    }

    // 5-6. Credentials and the policy.
    const std::string api_key = env_value("ANTHROPIC_API_KEY");
    const std::string base_url = env_value("ANTHROPIC_BASE_URL");
    const std::string model = env_value("ANTHROPIC_MODEL");
    Policy policy;
    policy.host = host;
    // This stays 0 until on_listening stores the port actually bound, and it must be set before
    // the first request.
    policy.port = 0;
    policy.token = token;
    policy.allowed_origins = origins;

    // 7.
    if (!loopback) {
        std::fprintf(stderr,
                     "vesko: WARNING: --serve-host '%s' is not loopback; the bearer token travels in plain text (TLS "
                     "is not implemented). Use only on a trusted network.\n",
                     host.c_str());
    }

    // 8-10.
    const auto handler = make_guarded_handler(policy, serve_routes(api_key, base_url, model));
    // An IPv6 literal needs brackets in the printed URL, so "::1" is shown as "[::1]".
    const std::string display_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Handed to server.run. on_listening sets it when the token file cannot be made safe.
    std::atomic<bool> stop{false};
    // Keeps a token-file failure apart from a bind failure, since run may still return true after
    // being stopped.
    bool failed = false;
    vesko::http_server::Server server;
    server.host = host;
    server.port = static_cast<std::uint16_t>(args.serve_port);
    server.read_timeout_ms = 10000;
    server.write_timeout_ms = 10000;
    server.exclusive_address = true;
    server.on_listening = [&](std::uint16_t port) {
        policy.port = port;
        if (generated) {
            // The file is named after the bound port, not the requested one, so each running
            // server has its own file.
            const fs::path path = token_file_path(port);
            token_path = path_utf8(path);
            TokenFileRecord record{token, host, port, vesko::os::current_process_id(), utc_timestamp()};
            std::error_code ec;
            const bool written = write_token_file(path, record, ec);
            // Per write_token_file: false means the write itself failed; true with `ec` set means
            // the file exists but could not be restricted to its owner.
            if (!written || ec) {
                // A token file other accounts could read would hand them the
                // API: a file that cannot be made owner-only is removed and
                // the server does not start.
                if (written) {
                    std::error_code ignored;
                    fs::remove(path, ignored);
                    std::fprintf(stderr, "vesko: token file %s could not be made owner-only (%s); removed it\n",
                                 token_path.c_str(), vesko::cli::error_code_text(ec).c_str());
                } else {
                    std::fprintf(stderr, "vesko: cannot write token file %s: %s\n", token_path.c_str(),
                                 vesko::cli::error_code_text(ec).c_str());
                }
                failed = true;
                stop.exchange(true);
                return;
            }
        }
        // Printed only after the token file is in place, and flushed so that a process reading
        // stdout sees it at once.
        std::fprintf(stdout, "vesko headless server on http://%s:%u  token file: %s  [chat %s]\n",
                     display_host.c_str(), static_cast<unsigned>(port), token_path.c_str(),
                     api_key.empty() ? "off" : "on");
        std::fflush(stdout);
    };

    // 11.
    if (!server.run(handler, &stop)) {
        // The message names the requested port, because no port was bound.
        std::fprintf(stderr, "vesko: failed to bind %s:%u\n", host.c_str(), static_cast<unsigned>(args.serve_port));
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace vesko::headless
