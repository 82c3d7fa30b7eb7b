// Lossy decoding always yields valid UTF-8, leaves valid input unchanged, and is idempotent; the
// quoted form and lower-casing accept anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::text;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = decode_lossy(bytes);
  if (!is_valid_utf8(decoded)) std::abort();
  if (is_valid_utf8(bytes) && decoded != bytes) std::abort();
  if (decode_lossy(decoded) != decoded) std::abort();

  const std::string q = quoted(bytes);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !is_valid_utf8(q)) std::abort();
  if (!is_valid_utf8(to_lower(bytes))) std::abort();

  std::string_view trimmed = trim(decoded);
  if (!trimmed.empty() && trimmed.size() > decoded.size()) std::abort();
  if (trim(trimmed) != trimmed) std::abort();
  return 0;
}
