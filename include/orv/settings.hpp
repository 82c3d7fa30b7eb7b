// settings.json: the remote-sync record stored under its member "sync", and the timestamp text
// the library writes everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orv/export.hpp"
#include "orv/result.hpp"

namespace orv {

enum class SyncState : std::uint8_t {
  Unset = 0,        // "unset": never configured; nothing syncs
  Enabled = 1,      // "enabled": the only state in which origin wiring and sync act
  Declined = 2,     // "declined": stored and preserved
  RemindLater = 3,  // "remind-later": stored and preserved
  Failing = 4,      // "failing": the remote repository was reported missing; nothing syncs
};

// "unset", "enabled", "declined", "remind-later", "failing". A value outside the five (only a
// cast can make one) gives "unset".
ORV_TRACKED_API std::string_view to_string(SyncState state) noexcept;
// The exact (case-sensitive) string of one of the five states; nothing otherwise.
ORV_TRACKED_API std::optional<SyncState> parse_sync_state(std::string_view text) noexcept;

// The remote-sync record. Field order is the order of the members in settings.json.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  // Where a worktree's origin is added when it is made. An existing origin keeps its URL: to
  // change it, call point_origin_at (orv/tracked.hpp) too.
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;  // saturates at 4294967295
  std::uint32_t recovered_aborts = 0;      // saturates at 4294967295
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// Reads <home>/settings.json afresh. Never fails: a missing, unreadable or malformed file, or
// a "sync" member that does not read as a whole record, gives the default record. A text that
// is not valid UTF-8, starts with a byte-order mark or nests containers more than 128 deep
// counts as malformed. May throw FatalError when the home directory cannot be resolved or
// created.
// Blocks on the disk only.
ORV_TRACKED_API SyncSettings load_sync_settings();

// Stores the record under "sync", keeping every other top-level member and its position; a
// file that does not hold a readable JSON object is replaced by one holding only "sync". Texts
// of the record that are not valid UTF-8 are written with U+FFFD in place of each invalid
// sequence. When settings.json is a symbolic link, the file it points to is the one replaced.
// The file is replaced atomically (a temporary file in the same directory, then a rename), so
// a crash or a full disk leaves either the old or the new file, never a truncated one. Gives
// the error of the write or the rename; a failed save leaves the old file untouched and no
// temporary file behind. May throw FatalError when the home cannot be resolved or created.
// Errors: std::error_code (the system's; not an ErrorCode). Blocks on the disk only.
ORV_TRACKED_API Result<void, std::error_code> save_sync_settings(const SyncSettings& record);

// Loads the record, lets `change` alter it and saves it (as the two calls above do), holding
// the home-wide lock <home>/settings.json.lock meanwhile, so that updates made by other
// processes or threads at the same moment are neither lost nor overwritten with stale fields.
// The lock is released when the holder ends, however it ends. A holder keeps it for
// milliseconds; when it cannot be had within a minute (the holder is stopped), the update is
// not made and std::errc::timed_out is given. When its file cannot be created at all, the
// update is made without it. Gives the save's result. The library makes every change of the record
// through this; a caller that changes the record while hosts may be running should too. May throw
// FatalError like the two calls above, and whatever `change` throws (the lock is then released,
// nothing saved).
// Errors: std::error_code (timed_out for the lock, or the save's). Blocks: may wait for the lock,
// a minute at most.
ORV_TRACKED_API Result<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

// Reads a record from the JSON value of a "sync" member given as text; nothing when the text
// is not JSON or the record is unreadable. (What load_sync_settings does with the member.)
ORV_TRACKED_API std::optional<SyncSettings> parse_sync_record(std::string_view json_value);

// The record as settings.json holds it: a JSON object of the ten members, two-space layout,
// no line feed at the end.
ORV_TRACKED_API std::string sync_record_json(const SyncSettings& record);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters); the fraction is dropped.
ORV_TRACKED_API std::string now_timestamp();

// A time point in the 20-character form above. The form has four year digits, so a time before
// 0000-01-01T00:00:00Z or after 9999-12-31T23:59:59Z is clamped to that end: the width, and
// with it the text order being the time order, always holds.
ORV_TRACKED_API std::string format_timestamp(std::chrono::sys_seconds time);

// Parses exactly the 20-character form (a valid calendar date and time of day); nothing for
// any other text.
ORV_TRACKED_API std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// The timestamp `seconds` later (earlier when negative), in the same form and clamped like
// format_timestamp; nothing when `text` does not parse.
ORV_TRACKED_API std::optional<std::string> add_seconds(std::string_view text, std::int64_t seconds);

}  // namespace orv
