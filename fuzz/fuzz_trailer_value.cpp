// A trailer value is one line: no line feed, no trailing white space, valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv/git.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string value = orv::trailer_value(bytes);
  if (value.find('\n') != std::string::npos) std::abort();
  if (!orv::text::is_valid_utf8(value)) std::abort();
  // Trimming has to follow the cut at the line feed: "a \nb" is first cut to "a ", and must come
  // out as "a".
  if (orv::text::trim_end(value) != value) std::abort();
  if (orv::trailer_value(value) != value) std::abort();

  // The optional fields stay unset, so only the machine and project lines are built, both from the
  // raw bytes.
  orv::StampContext context;
  context.machine = std::string(bytes);
  context.project = std::string(bytes);
  const std::string block = orv::commit_trailers(context, false);
  // With position 0, rfind can match only at the start, making this a prefix test.
  if (block.rfind("Machine: ", 0) != 0) std::abort();
  return 0;
}
