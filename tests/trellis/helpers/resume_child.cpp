// One process of the cross-process resume tests. It builds the same graph
// every time, runs it once on a thread whose checkpoints live on disk, prints
// the run's result as one JSON line and exits.
//
//   trellis_resume_child file|memory DIR THREAD INPUT_JSON [RESUME_VALUE_JSON]
//
// file:   the checkpoints are a FileSaver under DIR.
// memory: a MemorySaver filled from DIR/memory.json (the JSON texts of the
//         thread's checkpoints, oldest first) before the run and written back
//         after it; this carries an in-memory saver's content between processes.
// RESUME_VALUE_JSON: before the run, the latest checkpoint is stored again with
//         metadata "__resume_queue__" holding this value (how a host answers a
//         question a node asked).
//
// Graph: ask -> {approve, side} -> act -> finish, with interrupt_before act.
// approve asks a question through trellis::interrupt; side only writes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "corvane/runnable.hpp"
#include "diagnostics/secure_file.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/checkpoint/file_saver.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/compiled_graph.hpp"
#include "trellis/graph.hpp"
#include "trellis/task_context.hpp"

using json = nlohmann::json;
using namespace trellis;

namespace {

NodeRunnable step(std::function<json(const json&)> body) {
    return std::make_shared<corvane::RunnableLambda<json, json>>(
        [body = std::move(body)](const json& in, const corvane::RunnableConfig&) { return body(in); });
}

std::shared_ptr<CompiledGraph> build(std::shared_ptr<checkpoint::BaseCheckpointSaver> saver) {
    channels::ChannelMap state;
    state.emplace("log", std::make_unique<channels::MessagesChannel>());
    state.emplace("answer", std::make_unique<channels::LastValue>());
    StateGraph g(std::move(state));
    g.add_node("ask", step([](const json&) { return json{{"log", "ask"}}; }));
    g.add_node("approve", step([](const json&) {
        json answer = trellis::interrupt("approve?");
        return json{{"log", "approve"}, {"answer", answer}};
    }));
    g.add_node("side", step([](const json&) { return json{{"log", "side"}}; }));
    g.add_node("act", step([](const json& in) { return json{{"log", "act:" + in.value("answer", json()).dump()}}; }));
    g.add_node("finish", step([](const json&) { return json{{"log", "finish"}}; }));
    g.add_edge("ask", "approve").add_edge("ask", "side").add_edge("approve", "act").add_edge("side", "act");
    g.add_edge("act", "finish").set_entry_point("ask");
    CompileOptions options;
    options.checkpointer = std::move(saver);
    options.interrupt_before = {"act"};
    return g.compile(options);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: trellis_resume_child file|memory DIR THREAD INPUT_JSON [RESUME_VALUE_JSON]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::filesystem::path dir = argv[2];
    const std::string thread = argv[3];
    try {
        std::shared_ptr<checkpoint::BaseCheckpointSaver> saver;
        const auto memory_file = dir / "memory.json";
        if (kind == "file") {
            saver = std::make_shared<checkpoint::FileSaver>(dir);
        } else {
            saver = std::make_shared<checkpoint::MemorySaver>();
            if (std::filesystem::exists(memory_file)) {
                for (const json& text : json::parse(read_file(memory_file))) {
                    saver->put({thread, std::nullopt}, checkpoint::Checkpoint::from_json(json::parse(text.get<std::string>())));
                }
            }
        }
        if (argc > 5) {
            auto latest = saver->get({thread, std::nullopt});
            if (!latest) throw std::runtime_error("no checkpoint to answer");
            latest->metadata["__resume_queue__"] = json::array({json::parse(argv[5])});
            saver->put({thread, std::nullopt}, *latest);
        }
        corvane::RunnableConfig config;
        config.configurable["thread_id"] = thread;
        json result = build(saver)->invoke(json::parse(argv[4]), config);
        if (kind == "memory") {
            json texts = json::array();
            for (const auto& cp : saver->list(thread)) texts.push_back(cp.to_json().dump());
            std::error_code ec;
            if (!vesko::secure_file::write_owner_only(memory_file, texts.dump(), ec)) throw std::runtime_error(ec.message());
        }
        std::cout << result.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "resume_child: %s\n", e.what());
        return 1;
    }
}
