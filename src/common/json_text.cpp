#include "common/json_text.hpp"

#include "text/utf8.hpp"

namespace orv::detail {
namespace {

// The parser itself is iterative and frees deep trees without recursing, but serialising
// recurses once per level, and every level indents each line below it by two more spaces:
// without a bound, a file of 100000 '[' would overflow the stack on save, and a few thousand
// levels would already blow the written file up quadratically. Settings need a handful of
// levels; a deeper text is treated like any other unreadable one.
bool too_deep(int depth, Json::parse_event_t event) {
  return (event == Json::parse_event_t::object_start ||
          event == Json::parse_event_t::array_start) &&
         depth >= kMaxJsonDepth;
}

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
  // The parser is laxer than JSON in two places: it skips a leading byte-order mark, and it
  // takes a NUL byte for the end of the input, so "{}\0junk" would read as "{}". A NUL can never
  // stand in JSON text unescaped, so refusing it costs nothing.
  if (!text::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool rejected = false;
  // Returning false drops the container, so nothing below the limit is even kept in memory.
  auto limit_depth = [&rejected](int depth, Json::parse_event_t event, Json&) {
    if (!too_deep(depth, event)) return true;
    rejected = true;
    return false;
  };
  Json value = Json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  if (rejected || value.is_discarded()) return std::nullopt;
  return value;
}

// The replacing error handler cannot come into play for texts of the record (already made valid)
// nor for parsed ones (the parser checks them); it is there so that dump can never throw.
std::string json_text_indented(const Json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace orv::detail
