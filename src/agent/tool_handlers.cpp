/*
 * Keeps the name-to-handler map: registering an empty handler removes the name, and find returns a
 * pointer into the map that stays valid until that name is replaced or removed.
 */
#include "agent/tool_handlers.hpp"

namespace vesko_agent {

void ToolHandlerTable::add(std::string name, ToolHandler handler) {
    // Erasing here means find never hands out an empty handler.
    if (!handler) {
        handlers_.erase(name);
        return;
    }
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

const ToolHandler* ToolHandlerTable::find(std::string_view name) const noexcept {
    const auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ToolHandlerTable::names() const {
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) out.push_back(name);
    return out;
}

}  // namespace vesko_agent
