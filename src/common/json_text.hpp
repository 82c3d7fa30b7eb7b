// JSON text as the library reads and writes it: one rule for every file it reads (settings.json,
// agent records), and the two-space layout it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::detail {

// Objects keep their members in the order they were read or inserted: other members of
// settings.json belong to other parts of the product, so their order must survive a save.
using Json = nlohmann::ordered_json;

// Containers nested deeper than this make a JSON text unreadable.
inline constexpr int kMaxJsonDepth = 128;

// One JSON value with nothing but white space around it, or nothing: also for text that is not
// valid UTF-8, begins with a byte-order mark, holds a NUL byte or nests containers deeper than
// kMaxJsonDepth. May throw std::bad_alloc.
std::optional<Json> parse_json_text(std::string_view text);

// Two spaces per level, every member and element on a line of its own, "{}" and "[]" for empty
// containers, only the quotation mark, the backslash and control characters escaped (lower-case
// hex), no line feed at the end. Never throws for invalid UTF-8 in a text (U+FFFD is written).
std::string json_text_indented(const Json& value);

}  // namespace orv::detail
