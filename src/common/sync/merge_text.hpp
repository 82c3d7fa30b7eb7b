// How the sync settles a file that both the remote's commits and the agent's own changed: lines
// that both sides only inserted at the same place are all kept, the remote's first (two machines
// appending to one journal); where both changed the same lines differently, the agent's version
// wins. Binary files, and files the agent's own .gitattributes marks as not to be merged as text,
// take the agent's version whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::detail {

// As git decides it: a NUL byte in the first 8000 bytes.
bool looks_binary(std::string_view bytes);

// A conflict marker length that no line of the inputs can be taken for: one more than the
// longest run of '<', '=', '>' or '|' that begins a line in any of them, at least 7.
int marker_size_for(std::string_view a, std::string_view b, std::string_view c);

// Settles every conflict of a three-way merge printed by `git merge-file -p --diff3` with the
// given marker size (ours = the remote's side, theirs = the agent's): a conflict whose common
// ancestor part is empty becomes the remote's lines, then the agent's; any other becomes the
// agent's lines. Nothing when the text's markers do not pair up.
std::optional<std::string> settle_conflicts(std::string_view merged, int marker_size);

// Whether the .gitattributes files given (keyed by the directory that holds them, "" for the
// top, "notes" for notes/.gitattributes) mark `path` as binary, not text, not to be merged, or
// merged by a driver of its own: such a file is never merged line by line. Patterns are read
// as git reads them, for the common forms: a name without '/' matches at any depth, one with
// '/' from its file's directory, with '*', '?', '[...]' and a leading "**/".
bool attributes_keep_whole(std::string_view path,
                           const std::map<std::string, std::string>& attribute_files);

}  // namespace orv::detail
