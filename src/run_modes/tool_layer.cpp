#include "run_modes/tool_layer.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

namespace vesko::run_modes {

std::unique_ptr<vesko::cli::ToolLayer> make_tool_layer(const vesko::cli::Args&, const vesko::cli::RunPolicy*, bool) {
    return nullptr;
}

int print_tool_catalog(vesko::cli::ToolLayer& tools, std::ostream& out) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& schema : tools.tool_catalog()) {
        auto j = nlohmann::json::parse(schema, nullptr, false);
        if (!j.is_discarded()) all.push_back(std::move(j));
    }
    out << all.dump(2) << '\n';
    out.flush();
    return 0;
}

}  // namespace vesko::run_modes
