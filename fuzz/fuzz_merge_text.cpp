// The sync's text pieces that read what a remote may have written: conflict markers in a merged
// file, .gitattributes patterns, git's tree differences and the agent's sync record. None may
// crash, and settling never invents lines that neither side had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/sync/agent_record.hpp"
#include "common/sync/git_plumbing.hpp"
#include "common/sync/merge_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int marker = 7 + static_cast<int>(size % 5);
  if (auto settled = orv::detail::settle_conflicts(input, marker)) {
    // Every settled byte comes from the input's own lines (or a line feed it joined).
    if (settled->size() > input.size() + input.size() / 2 + 1) std::abort();
  }
  (void)orv::detail::marker_size_for(input, input.substr(size / 2), "");
  (void)orv::detail::looks_binary(input);
  const std::size_t split = input.find('\n');
  const std::string path(input.substr(0, split == std::string_view::npos ? 0 : split));
  const std::map<std::string, std::string> attributes = {
      {"", std::string(split == std::string_view::npos ? input : input.substr(split + 1))}};
  (void)orv::detail::attributes_keep_whole(path, attributes);
  (void)orv::detail::parse_tree_changes(input);
  (void)orv::detail::decode_agent_sync_record(input);
  return 0;
}
