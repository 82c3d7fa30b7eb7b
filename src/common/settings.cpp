#include "orv/settings.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>

#include "common/file_io.hpp"
#include "common/json_text.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using detail::Json;
using detail::parse_json_text;
using detail::read_whole_file;
using detail::replace_file;

constexpr std::string_view kSyncMember = "sync";

// ---- The record and its JSON form -----------------------------------------------------------

bool read_state(const Json& value, SyncState& state) {
  std::optional<SyncState> parsed;
  if (value.is_string()) {
    parsed = parse_sync_state(value.get_ref<const std::string&>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The tagged form {"enabled": null} that some serialisers write for an enumeration.
    parsed = parse_sync_state(value.begin().key());
  }
  if (!parsed) return false;
  state = *parsed;
  return true;
}

bool read_text(const Json& value, std::optional<std::string>& text) {
  if (value.is_null()) {
    text.reset();
    return true;
  }
  if (!value.is_string()) return false;
  text = value.get_ref<const std::string&>();
  return true;
}

bool read_counter(const Json& value, std::uint32_t& counter) {
  // The parser makes every integer written without sign, fraction or exponent an unsigned
  // number; "-1" and "-0" become signed ones and "1.0" and "1e2" floating ones, all refused.
  if (!value.is_number_unsigned()) return false;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return false;
  counter = static_cast<std::uint32_t>(number);
  return true;
}

// Stored texts are meant to be UTF-8, but a caller may put any bytes into remote_url; writing
// them lossily keeps the save from failing and the file readable.
Json text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return text::decode_lossy(*text);
}

// One member of the record: its name in the JSON object, how it is read, how it is written.
struct Field {
  std::string_view name;
  bool (*read)(const Json&, SyncSettings&);
  Json (*write)(const SyncSettings&);
};

// In the order of the members in the file; the array form of the record relies on it.
constexpr std::array<Field, 10> kFields{{
    {"state", [](const Json& v, SyncSettings& r) { return read_state(v, r.state); },
     [](const SyncSettings& r) { return Json(to_string(r.state)); }},
    {"remote_url", [](const Json& v, SyncSettings& r) { return read_text(v, r.remote_url); },
     [](const SyncSettings& r) { return text_value(r.remote_url); }},
    {"last_prompted_ts",
     [](const Json& v, SyncSettings& r) { return read_text(v, r.last_prompted_ts); },
     [](const SyncSettings& r) { return text_value(r.last_prompted_ts); }},
    {"remind_after_ts",
     [](const Json& v, SyncSettings& r) { return read_text(v, r.remind_after_ts); },
     [](const SyncSettings& r) { return text_value(r.remind_after_ts); }},
    {"acked_ts", [](const Json& v, SyncSettings& r) { return read_text(v, r.acked_ts); },
     [](const SyncSettings& r) { return text_value(r.acked_ts); }},
    {"consecutive_failures",
     [](const Json& v, SyncSettings& r) { return read_counter(v, r.consecutive_failures); },
     [](const SyncSettings& r) { return Json(r.consecutive_failures); }},
    {"recovered_aborts",
     [](const Json& v, SyncSettings& r) { return read_counter(v, r.recovered_aborts); },
     [](const SyncSettings& r) { return Json(r.recovered_aborts); }},
    {"last_failure_ts",
     [](const Json& v, SyncSettings& r) { return read_text(v, r.last_failure_ts); },
     [](const SyncSettings& r) { return text_value(r.last_failure_ts); }},
    {"last_failure_reason",
     [](const Json& v, SyncSettings& r) { return read_text(v, r.last_failure_reason); },
     [](const SyncSettings& r) { return text_value(r.last_failure_reason); }},
    {"next_retry_after_ts",
     [](const Json& v, SyncSettings& r) { return read_text(v, r.next_retry_after_ts); },
     [](const SyncSettings& r) { return text_value(r.next_retry_after_ts); }},
}};

// All or nothing: a record is only returned when every member present reads.
std::optional<SyncSettings> read_record(const Json& value) {
  SyncSettings record;
  if (value.is_object()) {
    // The parser already kept only the last of duplicate member names.
    for (const auto& field : kFields) {
      auto member = value.find(field.name);
      if (member != value.end() && !field.read(*member, record)) return std::nullopt;
    }
  } else if (value.is_array()) {
    if (value.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!kFields[i].read(value[i], record)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return record;
}

Json record_to_json(const SyncSettings& record) {
  Json object = Json::object();
  for (const auto& field : kFields)
    object[std::string(field.name)] = field.write(record);
  return object;
}

// The layout of settings.json; see json_text_indented.
std::string serialise(const Json& value) {
  return detail::json_text_indented(value);
}

// ---- The file -------------------------------------------------------------------------------

fs::path settings_path() {
  return home_dir() / "settings.json";
}

// The top-level object of the file, or nothing when the file holds none. May throw
// std::bad_alloc.
std::optional<Json> read_document(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto document = parse_json_text(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

}  // namespace

std::string_view to_string(SyncState state) noexcept {
  switch (state) {
    case SyncState::Enabled:
      return "enabled";
    case SyncState::Declined:
      return "declined";
    case SyncState::RemindLater:
      return "remind-later";
    case SyncState::Failing:
      return "failing";
    case SyncState::Unset:
      break;
  }
  return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) noexcept {
  for (auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                     SyncState::RemindLater, SyncState::Failing}) {
    if (text == to_string(state)) return state;
  }
  return std::nullopt;
}

SyncSettings load_sync_settings() {
  const fs::path path = settings_path();
  try {
    auto document = read_document(path);
    if (!document) return {};
    auto sync = document->find(kSyncMember);
    if (sync == document->end()) return {};
    return read_record(*sync).value_or(SyncSettings{});
  } catch (const std::exception&) {
    // Out of memory on a huge file: sync stays off, as for any file that cannot be read.
    return {};
  }
}

Result<void, std::error_code> save_sync_settings(const SyncSettings& record) {
  const fs::path path = settings_path();
  std::string bytes;
  try {
    Json document = read_document(path).value_or(Json::object());
    // Replaces the value where the member stands, or appends the member.
    document[std::string(kSyncMember)] = record_to_json(record);
    bytes = serialise(document);
  } catch (const std::bad_alloc&) {
    // Not "unreadable": going on with an empty document would drop the other members.
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::exception&) {
    return unexpected(std::make_error_code(std::errc::io_error));
  }
  // home_dir() has just made the directory, but a caller may have removed it since; if this
  // fails, the write below reports why.
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  // The remote URL may carry a password: a settings file the library creates is its owner's
  // alone. One that exists keeps its mode, whatever its owner chose.
  return replace_file(
      path, bytes,
      {.new_file = fs::perms::owner_read | fs::perms::owner_write, .through_link = true});
}

Result<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  // settings_path() makes the home directory, so the lock file can be created beside the file.
  fs::path lock_path = settings_path();
  lock_path += ".lock";
  // Held to the end of the update. A holder keeps it for one read and one write of a small
  // file, and the system drops it when the holder dies, so the wait only ends without it for a
  // holder that is stopped (or a machine stalled for the whole wait): then the update fails
  // rather than overwrite the holder's. A lock file that cannot be opened at all (a read-only
  // home, say) protects nothing either way, and the update goes ahead. A host that is stopping
  // (cancel_git_runs) stops waiting, and the update fails.
  auto lock = platform::FileLock::acquire(
      lock_path, platform::FileLock::Clock::now() + limits::lock_wait(limits::kSettingsLockWait));
  if (!lock &&
      (lock.error() == std::errc::timed_out || lock.error() == std::errc::operation_canceled)) {
    return unexpected(lock.error());
  }
  SyncSettings record = load_sync_settings();
  change(record);
  return save_sync_settings(record);
}

Result<void, std::error_code> detail::update_existing_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  // settings.json is shared with other parts of the product: a home that never used sync gets
  // neither the file nor its lock for a counter nobody reads.
  if (!platform::symlink_metadata(settings_path())) return {};
  return update_sync_settings(change);
}

std::optional<SyncSettings> parse_sync_record(std::string_view json_value) {
  try {
    auto value = parse_json_text(json_value);
    if (!value) return std::nullopt;
    return read_record(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string sync_record_json(const SyncSettings& record) {
  return serialise(record_to_json(record));
}

}  // namespace orv
