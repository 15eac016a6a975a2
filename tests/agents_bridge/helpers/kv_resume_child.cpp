// Runs the three-node chain graph once against key-value checkpoints, one
// process per call, and prints the result as JSON:
//   kv_resume_child <database dir> <thread id> <input JSON>
// The graph pauses after its first node, so the first call stops there and a
// second call (a new process) resumes from the stored checkpoints.
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "agents_bridge/kv_checkpoint_saver.hpp"
#include "graph_helpers.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kv_resume_child <db> <thread> <input json>\n");
        return 2;
    }
    try {
        using namespace trellis_test;
        trellis::StateGraph g(log_and({}));
        g.add_node("a", logging_node("a")).add_node("b", logging_node("b")).add_node("c", logging_node("c"));
        g.add_edge("a", "b").add_edge("b", "c").set_entry_point("a");
        trellis::CompileOptions options;
        options.checkpointer = std::make_shared<vesko::agents_bridge::ZrFileCheckpointSaver>(argv[1]);
        options.interrupt_after = {"a"};
        const json out = run(*g.compile(options), json::parse(argv[3]), on_thread(argv[2]), Path::sync);
        std::printf("%s\n", out.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kv_resume_child: %s\n", e.what());
        return 1;
    }
}
