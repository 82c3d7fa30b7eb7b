/*
 * Derives the seed directory's path from tracked_dir(), without creating it.
 */
#include "store.hpp"

#include "orv/home.hpp"

namespace orv::cli {

std::filesystem::path seed_dir() {
  return tracked_dir() / "seed";
}

}  // namespace orv::cli
