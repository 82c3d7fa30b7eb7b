#include "orv/settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <random>

#include <nlohmann/json.hpp>

#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Other members of settings.json belong to other parts of the product, so their order must
// survive a save.
using Json = nlohmann::ordered_json;

constexpr std::string_view kSyncMember = "sync";

// ---- Reading JSON text ----------------------------------------------------------------------

// The parser itself is iterative and frees deep trees without recursing, but serialising
// recurses once per level, and every level indents each line below it by two more spaces:
// without a bound, a file of 100000 '[' would overflow the stack on save, and a few thousand
// levels would already blow the written file up quadratically. Settings need a handful of
// levels; a deeper text is treated like any other unreadable one.
bool too_deep(int depth, Json::parse_event_t event) {
  return (event == Json::parse_event_t::object_start ||
          event == Json::parse_event_t::array_start) &&
         depth >= detail::kMaxJsonDepth;
}

// One JSON value with nothing but white space around it, or nothing. May throw
// std::bad_alloc.
std::optional<Json> parse_json(std::string_view text) {
  // The parser is laxer than JSON in two places: it skips a leading byte-order mark, and it
  // takes a NUL byte for the end of the input, so "{}\0junk" would read as "{}". A NUL can never
  // stand in JSON text unescaped, so refusing it costs nothing.
  if (!text::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool rejected = false;
  // Returning false drops the container, so nothing below the limit is even kept in memory.
  auto limit_depth = [&rejected](int depth, Json::parse_event_t event, Json&) {
    if (!too_deep(depth, event)) return true;
    rejected = true;
    return false;
  };
  Json value = Json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  if (rejected || value.is_discarded()) return std::nullopt;
  return value;
}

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

// Two spaces per level, "{}" and "[]" for empty containers, only the quotation mark, the
// backslash and control characters escaped (lower-case hex), no line feed at the end. The
// replacing error handler cannot come into play for texts of the record (already made valid)
// nor for parsed ones (the parser checks them); it is there so that dump can never throw.
std::string serialise(const Json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// ---- The file -------------------------------------------------------------------------------

fs::path settings_path() {
  return home_dir() / "settings.json";
}

// The whole file, or nothing when it is missing, not a regular file or cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto meta = platform::metadata(path);
  if (!meta || meta->kind != platform::FileKind::kRegular) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(meta->size));
  std::array<char, 64 * 1024> chunk;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The top-level object of the file, or nothing when the file holds none. May throw
// std::bad_alloc.
std::optional<Json> read_document(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto document = parse_json(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

std::error_code errno_or(std::errc fallback) {
  const int error = errno;
  return error != 0 ? std::error_code(error, std::generic_category())
                    : std::make_error_code(fallback);
}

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

// A fresh name beside the target, hidden, and recognisable as ours if a kill leaves it behind.
fs::path temporary_beside(const fs::path& target) {
  thread_local std::mt19937_64 generator(random_seed());
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    std::string suffix = ".";
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4)
      suffix += kHex[bits & 0xF];
    suffix += ".tmp";
    // Built as a path, not as text: on Windows a file name need not fit the narrow code page.
    fs::path name = ".";
    name += target.filename();
    name += suffix;
    fs::path candidate = target.parent_path() / name;
    if (!platform::symlink_metadata(candidate)) return candidate;
  }
}

Result<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                             std::optional<fs::perms> permissions) {
  // fstream reports no error code; the C library's errno from the failed call is the best
  // available (and is what the stream's open, write and close leave behind).
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return unexpected(errno_or(std::errc::io_error));
  // Before the first byte, so that a private file's contents are never readable by others.
  if (permissions) {
    std::error_code ignored;
    fs::permissions(path, *permissions, fs::perm_options::replace, ignored);
  }
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A full disk may only show when the buffer is flushed, so the close is checked too.
  out.close();
  if (out.fail()) return unexpected(errno_or(std::errc::io_error));
  return {};
}

// Replaces `path` with a file holding `bytes`, so that a reader, a crash or a full disk sees
// either the old file or the new one, never a truncated one.
//
// No fsync: a kill or a crash of this process cannot lose data that write() has handed to the
// kernel, so the rename alone keeps the file whole for the failure that matters. Syncing would
// add a disk flush (often tens of milliseconds) to each of the two saves of every sync, to guard
// only against power loss; and after a power loss the worst case on a file system that does not
// order the rename after the data (ext4 does, for exactly this pattern) is an empty file, which
// reads as the default record and so switches sync off rather than doing harm.
Result<void, std::error_code> replace_file(fs::path path, std::string_view bytes) {
  std::error_code ignored;
  // Renaming over a symbolic link would replace the link itself; writing through it, as an
  // in-place write does, keeps a settings file that lives elsewhere (say, among dotfiles).
  if (auto link = platform::symlink_metadata(path);
      link && link->kind == platform::FileKind::kSymlink) {
    if (auto resolved = fs::canonical(path, ignored); !ignored) path = std::move(resolved);
  }
  // Keep the old file's permission bits: it may have been made private because the remote URL
  // carries a credential, and a fresh file would get the default ones.
  std::optional<fs::perms> permissions;
  if (auto old = fs::status(path, ignored); !ignored && fs::is_regular_file(old)) {
    permissions = old.permissions();
  }
  const fs::path temporary = temporary_beside(path);
  if (auto written = write_new_file(temporary, bytes, permissions); !written) {
    fs::remove(temporary, ignored);
    return written;
  }
  // std::filesystem::rename replaces an existing file: rename(2) on POSIX, and on Windows
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING in both MinGW's libstdc++ (which adds
  // MOVEFILE_COPY_ALLOWED, irrelevant within one directory) and MSVC's STL.
  std::error_code renamed;
  fs::rename(temporary, path, renamed);
  if (renamed) {
    fs::remove(temporary, ignored);
    return unexpected(renamed);
  }
  return {};
}

// ---- Timestamps -----------------------------------------------------------------------------

constexpr std::chrono::sys_seconds kFirstTimestamp{
    std::chrono::sys_days{std::chrono::year{0} / std::chrono::January / 1}};
constexpr std::chrono::sys_seconds kLastTimestamp{
    std::chrono::sys_days{std::chrono::year{9999} / std::chrono::December / 31} + 86399s};

void append_digits(std::string& out, unsigned value, int width) {
  std::array<char, 4> digits{};
  for (int i = width - 1; i >= 0; --i, value /= 10) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

// The ASCII digits text[pos, pos + width) as a number; nothing if any is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t pos, std::size_t width) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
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
  return replace_file(path, bytes);
}

Result<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  // settings_path() makes the home directory, so the lock file can be created beside the file.
  fs::path lock_path = settings_path();
  lock_path += ".lock";
  // Held to the end of the update. Going on without it when it cannot be had keeps the update
  // (a counter may then miss another process's step) rather than dropping it.
  const auto lock = platform::FileLock::acquire(
      lock_path, platform::FileLock::Clock::now() + limits::kSettingsLockWait);
  SyncSettings record = load_sync_settings();
  change(record);
  return save_sync_settings(record);
}

std::optional<SyncSettings> parse_sync_record(std::string_view json_value) {
  try {
    auto value = parse_json(json_value);
    if (!value) return std::nullopt;
    return read_record(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string sync_record_json(const SyncSettings& record) {
  return serialise(record_to_json(record));
}

namespace detail {

std::string timestamp_of(std::chrono::system_clock::time_point time) {
  // floor, not duration_cast: the cast truncates toward zero, which would move a time before
  // 1970 to the later second.
  return format_timestamp(std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace detail

std::string now_timestamp() {
  return detail::timestamp_of(std::chrono::system_clock::now());
}

std::string format_timestamp(std::chrono::sys_seconds time) {
  time = std::clamp(time, kFirstTimestamp, kLastTimestamp);
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  std::string out;
  out.reserve(20);
  append_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += 'Z';
  return out;
}

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  auto hours = digits_at(text, 11, 2), minutes = digits_at(text, 14, 2),
       seconds = digits_at(text, 17, 2);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{*month}, std::chrono::day{*day}};
  if (!date.ok() || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{*hours} + std::chrono::minutes{*minutes} +
         std::chrono::seconds{*seconds};
}

std::optional<std::string> add_seconds(std::string_view text, std::int64_t seconds) {
  auto time = parse_timestamp(text);
  if (!time) return std::nullopt;
  // Any addend beyond the whole span of the form clamps the same way, and bounding it first
  // keeps the sum from overflowing.
  constexpr std::int64_t kSpan = (kLastTimestamp - kFirstTimestamp).count() + 1;
  return format_timestamp(*time + std::chrono::seconds{std::clamp(seconds, -kSpan, kSpan)});
}

}  // namespace orv
