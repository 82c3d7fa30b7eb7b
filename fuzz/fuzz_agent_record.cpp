// Reading a legacy project history from arbitrary bytes never crashes; every entry it yields
// survives the compact encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv/tracked.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto history = orv::read_project_history(bytes, "2025-01-31T09:05:00Z");
  orv::AgentInfo info;
  info.agent_id = "fuzz";
  info.last_started = "2025-01-31T09:05:00Z";
  info.last_machine_name = std::string(bytes.substr(0, 64));
  info.project_history = history;
  if (!history.empty()) info.last_project_name = history.front().name;
  const std::string encoded = orv::encode_agent_info(info);
  if (!orv::text::is_valid_utf8(encoded)) std::abort();
  if (encoded.find('\n') != std::string::npos) std::abort();  // compact: one line
  return 0;
}
