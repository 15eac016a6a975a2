/*
 * Joins "vesko/", the build's semantic version and the caller's detail in parentheses.
 */
#include "model_access/user_agent.hpp"

#include "base/version.hpp"

namespace vesko_agent {

std::string user_agent_string(std::string_view detail) {
    std::string out = "vesko/";
    out += vesko::version::semver();
    out += " (";
    out += detail;
    out += ')';
    return out;
}

}  // namespace vesko_agent
