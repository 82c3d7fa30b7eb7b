// Reading a sync record from arbitrary bytes never crashes, and whatever reads writes back into
// text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = orv::parse_sync_record(bytes);
  if (!record) return 0;
  const std::string written = orv::sync_record_json(*record);
  auto again = orv::parse_sync_record(written);
  if (!again || !(*again == *record)) std::abort();
  if (orv::sync_record_json(*again) != written) std::abort();
  return 0;
}
