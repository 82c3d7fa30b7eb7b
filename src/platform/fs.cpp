// The part of the file-system layer that is the same on every platform.
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string>

#include "platform/fs.hpp"

namespace orv::platform {
namespace {

std::uint64_t random_seed() {
  std::uint64_t seed = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No entropy source: the clock alone still differs between processes in practice.
  }
  return seed;
}

}  // namespace

std::filesystem::path temporary_name_beside(const std::filesystem::path& target) {
  thread_local std::mt19937_64 generator(random_seed());
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    std::string suffix = ".";
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4)
      suffix += kHex[bits & 0xF];
    suffix += ".tmp";
    // Built as a path, not as text: on Windows a file name need not fit the narrow code page.
    std::filesystem::path name = ".";
    name += target.filename();
    name += suffix;
    std::filesystem::path candidate = target.parent_path() / name;
    if (!symlink_metadata(candidate)) return candidate;
  }
}

}  // namespace orv::platform
