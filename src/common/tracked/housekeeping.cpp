#include "common/tracked/housekeeping.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "platform/fs.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

// git's defaults: gc.auto counts loose objects, gc.autoPackLimit packs.
constexpr std::size_t kLooseObjectLimit = 6700;
constexpr std::size_t kPackLimit = 50;

// git estimates the loose objects from the directory "17" alone (objects spread evenly over
// the 256 directories named after their first byte); so does this, for the same answer.
bool looks_due(const fs::path& objects) {
  std::size_t loose = 0;
  std::error_code ec;
  for (fs::directory_iterator it(objects / "17", ec), end; !ec && it != end; it.increment(ec)) {
    ++loose;
  }
  if (loose > (kLooseObjectLimit + 255) / 256) return true;
  std::size_t packs = 0;
  ec.clear();
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pack") ++packs;
  }
  return packs > kPackLimit;
}

}  // namespace

void run_housekeeping_if_due() {
  const fs::path seed = tracked_dir() / "seed";
  if (!looks_due(seed / "objects")) return;
  // In the foreground: a detached gc would run on with no limit after the call has returned.
  (void)run_git_call({.args = {"-C", platform::path_to_utf8_lossy(seed), "gc", "--auto", "--quiet"},
                      .limit = limits::kHousekeeping,
                      .config = {{"gc.autoDetach", "false"}, {"maintenance.autoDetach", "false"}}});
}

}  // namespace orv::detail
