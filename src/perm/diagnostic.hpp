// One finding about a settings file or a command-line flag: an error (fatal at
// start-up) or a warning, the file it concerns and the message.
#pragma once

#include <string>

namespace vesko::settings {

struct Diagnostic {
    bool is_error = false;
    // The settings file's path as generic_utf8 text, or a flag name such as
    // "--deny-tool" for findings about command-line values.
    std::string file;
    // The text, without the file name.
    std::string message;
};

}  // namespace vesko::settings
