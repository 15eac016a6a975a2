// The diff that write_file and edit_file append to their reply, so that the
// model can check an edit without reading the file again: a unified diff of
// whole lines (three lines of context, no file headers) in a fenced block,
// cut at 12000 bytes. Line endings never show up as differences. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko_agent {

// Lines cut at "\n", one trailing "\r" dropped; no empty last line after a
// final line feed.
std::vector<std::string> split_lines(std::string_view text);

// The hunks ("@@ -a,b +c,d @@" and " ", "-", "+" lines, each ending in "\n");
// empty when the texts have the same lines.
std::string unified_diff(std::string_view old_text, std::string_view new_text);

// `reply` + "\n```diff\n" + diff + "\n```", or `reply` unchanged without a diff.
std::string append_edit_diff(std::string reply, std::string_view old_text, std::string_view new_text);

}  // namespace vesko_agent
