#include "orv/tracked.hpp"

namespace orv {

// The legacy flat layout is not migrated yet; nothing to do.
Result<std::uint32_t, TrackedError> migrate_legacy_layout(bool /*orphan_recovery*/) {
  return std::uint32_t{0};
}

}  // namespace orv
