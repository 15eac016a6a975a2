// scripted_model_server: the scripted model server as a program, for tests
// that run the real vesko binary. Usage and script format: model_server.hpp.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "model_server.hpp"
#include "os/thread.hpp"

namespace {

int usage_error(const std::string& what) {
    std::cerr << "scripted_model_server: " << what << "\n"
              << "usage: scripted_model_server --script FILE [--port-file FILE] [--record FILE] [--ignore-stdin]\n";
    return 2;
}

// Writes beside the target and renames, so a reader sees all of it or nothing.
bool write_port_file(const std::filesystem::path& path, std::uint16_t port) {
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script_path, port_file, record_file;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--script") {
            if (!value(script_path)) return usage_error("--script needs a file");
        } else if (arg == "--port-file") {
            if (!value(port_file)) return usage_error("--port-file needs a file");
        } else if (arg == "--record") {
            if (!value(record_file)) return usage_error("--record needs a file");
        } else if (arg == "--ignore-stdin") {
            watch_stdin = false;
        } else {
            return usage_error("unknown argument " + arg);
        }
    }
    if (script_path.empty()) return usage_error("--script is required");

    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
        std::cerr << "scripted_model_server: cannot read " << script_path << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();

    boost::asio::io_context io(1);
    auto work = boost::asio::make_work_guard(io);
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    std::unique_ptr<vesko::testing::ScriptedModelServer> server;
    try {
        server = std::make_unique<vesko::testing::ScriptedModelServer>(nlohmann::json(text.str()));
        if (!record_file.empty()) server->set_record_file(record_file);
        server->start();
    } catch (const std::exception& e) {
        std::cerr << "scripted_model_server: " << e.what() << "\n";
        return 1;
    }
    std::cout << server->port() << "\n" << std::flush;
    if (!port_file.empty() && !write_port_file(port_file, server->port())) {
        std::cerr << "scripted_model_server: cannot write " << port_file << "\n";
        server->stop();
        return 1;
    }

    if (watch_stdin) {
        // Standard input reaching its end stops the server, so a parent that
        // dies never leaves it behind. The thread may still sit in a read when
        // the process ends; the process ends with _Exit for that reason.
        std::thread([&io] {
            vesko::os::set_current_thread_name("stdin-watch");
            char buf[256];
            while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
            }
            boost::asio::post(io, [&io] { io.stop(); });
        }).detach();
    }

    io.run();
    server->stop();
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
