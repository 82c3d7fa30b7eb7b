// "Did you mean": the known word closest to a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::cli {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbours that turn `a` into `b` (optimal string alignment distance), counted in bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `typed`, when one is close enough to be what was meant: at most two
// edits away, and fewer edits than the typed word has characters (so that "x" does not suggest
// every one-letter name). The first of several equally close candidates; nothing when none is
// close enough or `typed` is itself a candidate.
std::optional<std::string> closest_match(std::string_view typed,
                                         const std::vector<std::string>& candidates);

}  // namespace orv::cli
