/*
 * Turns sync records, sync reports, agent summaries and logs into the words and tables the
 * commands print; nothing here writes to a stream, and the current time comes in as an argument.
 * The lower layer cleans text of control characters, measures and cuts it by characters, and lays
 * out fields and columns. Above it, one group of functions words a stored record and another words
 * the report of a single sync. The report's functions build on each other: a refusal or a list of
 * failure messages is made first, then joined into one-line notes. A record passed beside a report
 * should be loaded after that sync, as the callers do, since the back-off lines are read from it.
 */
#include "format.hpp"

#include <algorithm>
#include <array>

#include "orv/git.hpp"
#include "orv/sync.hpp"
#include "platform/fs.hpp"

namespace orv::cli {
namespace {

// A unit of relative time: the letter shown after the number and its length in seconds.
struct Unit {
  std::string_view suffix;
  std::uint64_t seconds;
};
// Largest first, and ending in a unit of one second: relative_time takes the first unit that fits
// and treats the entry after it as the next smaller one.
constexpr std::array<Unit, 4> kUnits{{{"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}}};

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them is how the
// functions below count characters and find where one begins.
bool is_continuation_byte(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A present but empty text is shown quoted, so that it cannot be mistaken for an absent one.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "-";
  if (text->empty()) return "\"\"";
  return *text;
}

// Absent and empty URLs keep the "-" and the quotes of optional_text; any other goes through the
// password redaction before it can be shown.
std::string optional_url(const std::optional<std::string>& url) {
  return url && !url->empty() ? redact_url_password(*url) : optional_text(url);
}

// An empty time is shown quoted, like other empty text, instead of being handed to the parser.
std::string optional_time(const std::optional<std::string>& text, std::chrono::sys_seconds now) {
  if (!text || text->empty()) return optional_text(text);
  return timestamp_with_relative(*text, now);
}

std::string not_enabled(SyncState state) {
  return "sync is not enabled (state: " + std::string(to_string(state)) + ")";
}

}  // namespace

// Shows at most two neighbouring units and drops the rest without rounding: 93784 seconds (1d 2h
// 3m 4s) gives "in 1d 2h", and -90 gives "1m 30s ago". A zero in the second unit is left out and
// no smaller one takes its place, so 86460 seconds is just "in 1d".
std::string relative_time(std::chrono::seconds from_now) {
  const std::int64_t signed_seconds = from_now.count();
  if (signed_seconds == 0) return "just now";
  const bool future = signed_seconds > 0;
  // Negated as unsigned: the most negative count has no positive counterpart.
  const auto magnitude = future ? static_cast<std::uint64_t>(signed_seconds)
                                : std::uint64_t{0} - static_cast<std::uint64_t>(signed_seconds);
  std::size_t i = 0;
  // Stays inside the table because zero has already returned: a magnitude of at least 1 is stopped
  // by the one-second unit at the latest.
  while (magnitude < kUnits[i].seconds)
    ++i;
  std::string text = std::to_string(magnitude / kUnits[i].seconds) + std::string(kUnits[i].suffix);
  if (i + 1 < kUnits.size()) {
    // What the first unit leaves over, counted in the next: for 7500 seconds, 7500 % 3600 is 300,
    // and 300 / 60 gives the 5 of "2h 5m".
    const std::uint64_t second = magnitude % kUnits[i].seconds / kUnits[i + 1].seconds;
    // Appended piece by piece: g++ 12 at -O3 wrongly warns (-Wrestrict) about " " + std::string.
    if (second != 0) {
      text += ' ';
      text += std::to_string(second);
      text += kUnits[i + 1].suffix;
    }
  }
  return future ? "in " + text : text + " ago";
}

// A text that does not parse as a timestamp is returned as it stands, so a damaged record still
// shows what it holds. The text is not cleaned here; callers pass the result through printable.
std::string timestamp_with_relative(std::string_view timestamp, std::chrono::sys_seconds now) {
  auto time = parse_timestamp(timestamp);
  if (!time) return std::string(timestamp);
  return std::string(timestamp) + " (" + relative_time(*time - now) + ")";
}

// Replaces control characters so that stored or remote text cannot send escape sequences to a
// terminal. Newlines survive, for aligned_fields to lay out; callers that need one line use
// single_line or on_one_line. Bytes of 0x80 and above are copied without checking that they form
// valid UTF-8, apart from the two-byte C1 controls.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += '\n';
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      // This takes in the carriage return and ESC: a line ending in "\r\n" comes out as "?\n".
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control, U+0080 to U+009F
      // The second byte of the pair is consumed too, so one control character gives one '?' and no
      // stray continuation byte is left behind.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Newlines are the only line breaks that printable lets through, so replacing them afterwards is
// enough to keep a table row or a log line whole.
std::string single_line(std::string_view text) {
  std::string out = printable(text);
  std::replace(out.begin(), out.end(), '\n', '?');
  return out;
}

// Counts code points, not terminal columns: a wide East Asian character and a combining accent
// each count as one, so such text may line up imperfectly.
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation_byte(static_cast<unsigned char>(c));
  }));
}

// The ellipsis counts towards the width: "abcdef" at width 4 becomes "abc" and the ellipsis, and
// at width 1 only the ellipsis is left. Text that fits comes back unchanged.
std::string shorten(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t kept = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Only a character's first byte can end the loop, so the cut at `end` does not fall inside a
    // multi-byte character.
    if (is_continuation_byte(static_cast<unsigned char>(text[end]))) continue;
    // Stops one character short of the width to leave room for the ellipsis.
    if (kept == width - 1) break;
    ++kept;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

// Values start in column width + 2, after the longest name, its colon and a space. With "state"
// beside "origin_url" the width is 10, so "state:" is followed by 10 - 5 + 1 = 6 spaces. Further
// lines of a value are indented by the same 12 columns.
std::string aligned_fields(const std::vector<Field>& fields) {
  std::size_t width = 0;
  for (const auto& field : fields)
    width = std::max(width, display_width(field.name));
  std::string out;
  for (const auto& field : fields) {
    std::string line = field.name + ":";
    std::size_t begin = 0;
    bool first = true;
    // The body runs at least once, so a field with an empty value still gets its "name:" line.
    do {
      // The last line has no newline after it; the npos that find returns is capped to the size,
      // which makes `begin` pass the end and stops the loop.
      const std::size_t end = std::min(field.value.find('\n', begin), field.value.size());
      const std::string_view part = std::string_view(field.value).substr(begin, end - begin);
      // An empty part gets no indent, which keeps trailing spaces out of the output.
      if (!part.empty()) {
        const std::size_t indent = first ? width - display_width(field.name) + 1 : width + 2;
        line += std::string(indent, ' ');
        line += part;
      }
      out += line;
      out += '\n';
      line.clear();
      first = false;
      begin = end + 1;
    } while (begin <= field.value.size());
  }
  return out;
}

// Pads cells to the widest in their column plus a gap of two spaces. The last filled cell of a row
// is neither padded nor measured, so a long one does not push the other rows' columns apart.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows) {
  // Empty cells at the end of a row are left out, and get no padding before them either.
  const auto filled = [](const std::vector<std::string>& row) {
    std::size_t end = row.size();
    while (end > 0 && row[end - 1].empty())
      --end;
    return end;
  };
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Must skip the same cells as the padding below: a cell that is padded but was not measured
    // here could be wider than its column, and the unsigned subtraction there would wrap.
    for (std::size_t i = 0; i + 1 < filled(row); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    const std::size_t end = filled(row);
    for (std::size_t i = 0; i < end; ++i) {
      out += row[i];
      if (i + 1 < end) out += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

// The fields carry the names of the record's own members, with "-" for an absent value and quotes
// for an empty one.
std::string status_text(const SyncSettings& record, const std::optional<std::string>& origin_url,
                        std::chrono::sys_seconds now) {
  std::vector<Field> fields{
      {"state", std::string(to_string(record.state))},
      {"remote_url", optional_url(record.remote_url)},
      {"last_prompted_ts", optional_time(record.last_prompted_ts, now)},
      {"remind_after_ts", optional_time(record.remind_after_ts, now)},
      {"acked_ts", optional_time(record.acked_ts, now)},
      {"consecutive_failures", std::to_string(record.consecutive_failures)},
      {"recovered_aborts", std::to_string(record.recovered_aborts)},
      {"last_failure_ts", optional_time(record.last_failure_ts, now)},
      {"last_failure_reason", optional_text(record.last_failure_reason)},
      {"next_retry_after_ts", optional_time(record.next_retry_after_ts, now)},
      {"origin_url", optional_url(origin_url)},
  };
  // The note is added to the last field, so origin_url has to stay at the end of the list above.
  if (origin_url && origin_url != record.remote_url) {
    fields.back().value +=
        " (differs from remote_url: pushes go here; orv-tracked sync enable "
        "URL moves it)";
  }
  // Cleaned once all values are complete, which covers the stored reason, URLs and timestamps
  // alike. A reason of several lines keeps its newlines and is indented by aligned_fields.
  for (auto& field : fields)
    field.value = printable(field.value);
  return aligned_fields(fields);
}

// Words for the gate that the record alone sets, or nothing when a sync may run. An agent's own
// back-off is not in this record; sync_refusal words that one from a report.
std::optional<std::string> gate_refusal(const SyncSettings& record, std::chrono::sys_seconds now) {
  switch (sync_gate(record, format_timestamp(now))) {
    case SyncGate::Run:
      return std::nullopt;
    case SyncGate::NotEnabled:
      return not_enabled(record.state);
    case SyncGate::BackingOff:
    case SyncGate::AgentBackingOff:
      return "backing off until " +
             printable(timestamp_with_relative(record.next_retry_after_ts.value_or(""), now));
  }
  return std::nullopt;
}

// Describes the stored record, not one sync. A record that is not enabled and holds no failure
// reason yields just its state; with a reason, the failure comes first, and the way to enable sync
// again follows only for the Failing state.
std::vector<std::string> sync_problems(const SyncSettings& record, std::chrono::sys_seconds now) {
  std::vector<std::string> problems;
  if (record.state != SyncState::Enabled) {
    if (!record.last_failure_reason) return {not_enabled(record.state)};
    problems.push_back("sync failed (state: " + std::string(to_string(record.state)) +
                       "): " + printable(*record.last_failure_reason));
    if (record.state == SyncState::Failing) {
      problems.push_back("sync stays off until it is enabled again (orv-tracked sync enable URL)");
    }
    return problems;
  }
  // For an enabled record the failure's time is what marks it as failed; a reason without a time
  // reports nothing.
  if (!record.last_failure_ts) return problems;
  problems.push_back("sync failed: " +
                     printable(record.last_failure_reason.value_or("no reason recorded")));
  if (record.next_retry_after_ts) {
    problems.push_back("backing off until " +
                       printable(timestamp_with_relative(*record.next_retry_after_ts, now)));
  }
  return problems;
}

namespace {

// Names the cause of a failed git run. The text may span several lines, because git's standard
// error is trimmed only at its ends; the one-line notes flatten it later with on_one_line.
std::string why(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      return "git could not be started";
    case GitRunError::Kind::TimedOut:
      return "git ran past its time limit and was stopped";
    case GitRunError::Kind::NonZeroExit: {
      std::string text = error.stderr_text();
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return "git failed, saying nothing";
      // A character other than white space was found above, so the search from the end succeeds as
      // well: "\nfatal: x\n" gives first 1, last 8 and a length of 8.
      text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      return printable(text);
    }
    case GitRunError::Kind::Io:
      return error.io_error().message();
    case GitRunError::Kind::Cancelled:
      return "cancelled";
  }
  return "unknown failure";
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return platform::path_to_utf8_lossy(path);
}

std::filesystem::path path_from_text(std::string_view text) {
  return platform::path_from_utf8(text);
}

// Names the first step, in the order a sync takes them, that was stopped by a cancellation;
// nothing when none was. The array holds pointers into `report`, so no step is copied.
std::optional<std::string> sync_cancelled_at(const SyncReport& report) {
  const std::pair<const SyncStep*, const char*> steps[] = {
      {&report.fetch, "fetch"}, {&report.rebase, "replay"}, {&report.push, "push"}};
  for (const auto& [step, name] : steps) {
    if (step->error && step->error->kind() == GitRunError::Kind::Cancelled) return name;
  }
  return std::nullopt;
}

// Empty both when the sync succeeded and when a gate kept it from running; sync_refusal covers the
// latter. Otherwise the first entry names one step at most, the earliest with an error.
// Cancellation is tested first so that it is not worded as a failure of that step.
std::vector<std::string> sync_report_problems(const SyncReport& report) {
  std::vector<std::string> problems;
  if (report.gate != SyncGate::Run || report.succeeded()) return problems;
  if (const auto step = sync_cancelled_at(report)) {
    problems.push_back("sync cancelled at the " + *step);
  } else if (report.fetch.error) {
    problems.push_back("sync failed at the fetch: " + why(*report.fetch.error));
  } else if (report.rebase.error) {
    problems.push_back("sync failed at the replay: " + why(*report.rebase.error));
  } else if (report.push.error) {
    problems.push_back("sync failed at the push: " + why(*report.push.error));
  } else {
    problems.push_back("sync did not reach the remote");
  }
  if (!report.recorded) {
    problems.push_back(report.failure_scope == FailureScope::Branch
                           ? "the sync's outcome could not be recorded in the agent's own record"
                           : "the sync's outcome could not be recorded in settings.json");
  }
  return problems;
}

namespace {

// Text of several lines (git's standard error) on one: each line trimmed, empty ones dropped,
// the rest joined by a space.
std::string on_one_line(std::string_view text) {
  // "fatal: a\r\n\n  hint: b\n" becomes "fatal: a hint: b". The carriage return is trimmed with
  // the line's end, before single_line could turn it into a '?'.
  std::string out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      if (!out.empty()) out += ' ';
      out += line;
    }
    begin = end + 1;
  }
  return single_line(out);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The paths a note names: the first ten, the rest counted, so that a note stays one line a
// person can read.
std::string named_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t kNamed = 10;
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += single_line(paths[i]);
  }
  if (paths.size() > kNamed) out += " and " + std::to_string(paths.size() - kNamed) + " more";
  return out;
}

std::string backing_off_until(std::string_view retry, std::chrono::sys_seconds now) {
  return "backing off until " + printable(timestamp_with_relative(retry, now));
}

}  // namespace

// The sync's problems in reading order: what failed, whom it concerns, and what happens next. An
// empty result means that the sync succeeded or did not run, so callers check sync_refusal for the
// second case.
std::vector<std::string> sync_failure_messages(const SyncReport& report, const SyncSettings& record,
                                               const std::optional<std::string>& agent_retry,
                                               std::chrono::sys_seconds now) {
  std::vector<std::string> messages = sync_report_problems(report);
  // A cancelled sync is recorded nowhere: the records are older than it.
  if (messages.empty() || sync_cancelled_at(report)) return messages;
  switch (report.failure_scope) {
    case FailureScope::Remote:
      messages.push_back("the remote failed as a whole, for every agent");
      break;
    case FailureScope::Branch:
      messages.push_back("only this agent's branch failed; the other agents sync as before");
      break;
    case FailureScope::None:
      break;
  }
  // When the outcome was not saved, the records still describe an earlier sync, and their back-off
  // or state would be wrongly tied to this failure.
  if (!report.recorded) return messages;
  if (report.failure_scope == FailureScope::Branch) {
    // A branch failure is answered from the agent's own retry time, never from the store-wide
    // record. If that time could not be read, the line is left out.
    if (agent_retry) messages.push_back("this agent is " + backing_off_until(*agent_retry, now));
  } else if (record.state == SyncState::Failing) {
    // Failing is tested before the back-off because no retry will come while sync is off, whatever
    // retry time the record still holds.
    messages.push_back(
        "the remote says the repository does not exist: sync stays off until it is enabled "
        "again (orv-tracked sync enable URL)");
  } else if (record.next_retry_after_ts) {
    messages.push_back(backing_off_until(*record.next_retry_after_ts, now));
  }
  return messages;
}

// Callers add force_hint only for these two gates: --force passes a back-off but not a state that
// is not enabled.
bool stopped_by_back_off(SyncGate gate) {
  return gate == SyncGate::BackingOff || gate == SyncGate::AgentBackingOff;
}

// The report's gate decides, as it says what stopped this sync; the record only supplies details
// and may have been changed by another process since. Returns nothing when the sync ran, even if
// it then failed.
std::optional<std::string> sync_refusal(const SyncReport& report, const SyncSettings& record,
                                        std::chrono::sys_seconds now) {
  switch (report.gate) {
    case SyncGate::Run:
      return std::nullopt;
    case SyncGate::NotEnabled:
      // Enabled again by another process since the sync looked.
      if (record.state == SyncState::Enabled) return "sync did not run (it was not enabled then)";
      return not_enabled(record.state);
    case SyncGate::BackingOff:
      // The retry time the sync itself met comes first; the record's is a fallback for a report
      // that has none.
      return backing_off_until(report.retry_after.value_or(record.next_retry_after_ts.value_or("")),
                               now);
    case SyncGate::AgentBackingOff:
      // No fallback to the record here: its retry time belongs to the whole store, not to this
      // agent.
      return "this agent's branch is " + backing_off_until(report.retry_after.value_or(""), now) +
             " after a failure of its own";
  }
  return std::nullopt;
}

// Begins with a space because callers append it straight to a message. With `all` the agent's name
// is ignored, and run_sync_now_all passes an empty one.
std::string force_hint(std::string_view agent, bool all) {
  if (all) return " (orv-tracked sync now --all --force runs them now)";
  return " (orv-tracked sync now --force " + std::string(agent) + " runs it now)";
}

// Does not look at whether the sync succeeded: run_commit and run_sync_now print these notes after
// a failed sync too, while pending_sync_line adds them only to a success.
std::vector<std::string> sync_report_notes(const SyncReport& report) {
  std::vector<std::string> notes;
  if (!report.held_back.empty()) {
    notes.push_back("uncommitted changes kept as the agent left them, over the new tip: " +
                    named_paths(report.held_back) + " (the remote's version is in the tip)");
  }
  if (!report.clashes.empty()) {
    notes.push_back("the remote's files left out of the tip in favour of the agent's: " +
                    named_paths(report.clashes) + " (they stay in the history)");
  }
  return notes;
}

// Nothing when the commit reached the remote or when sync is off by choice or was never set up.
// Otherwise everything goes on one line, git's own output included, with the parts separated by ";
// ".
std::optional<std::string> unpushed_commit_note(std::string_view agent, const SyncReport& report,
                                                const SyncSettings& record,
                                                const std::optional<std::string>& agent_retry,
                                                std::chrono::sys_seconds now) {
  std::vector<std::string> parts;
  if (report.gate == SyncGate::Run) {
    if (report.succeeded()) return std::nullopt;
    for (const auto& message : sync_failure_messages(report, record, agent_retry, now))
      parts.push_back(on_one_line(message));
  } else if (report.gate == SyncGate::NotEnabled) {
    switch (record.state) {
      case SyncState::Unset:
      case SyncState::Declined:
        return std::nullopt;  // the user's choice, said once when it was made
      case SyncState::Failing:
        parts = {not_enabled(record.state),
                 "sync stays off until it is enabled again (orv-tracked sync enable URL)"};
        break;
      case SyncState::RemindLater:
      case SyncState::Enabled:  // changed by another process since the sync looked
        // For RemindLater this gives the state; for Enabled it says that sync was not enabled at
        // the time.
        parts = {sync_refusal(report, record, now).value_or("")};
        break;
    }
  } else {
    // Only the back-off gates are left here, so the hint about --force applies.
    parts = {sync_refusal(report, record, now).value_or("") + force_hint(agent)};
  }
  return "committed, not pushed: " + joined(parts, "; ");
}

// One line for each agent of `sync now --all`, tested in order: no report at all, success, stopped
// by a gate, and last a sync that ran and failed. Two lost races give "synced after 2 lost races
// (another host pushed first)" after the agent's name.
std::string pending_sync_line(const AgentSyncOutcome& outcome, const SyncSettings& record,
                              const std::optional<std::string>& agent_retry,
                              std::chrono::sys_seconds now) {
  std::string line = outcome.agent + ": ";
  if (!outcome.report) return line + "failed: " + on_one_line(outcome.report.error().message());
  const SyncReport& report = *outcome.report;
  if (report.succeeded()) {
    line += "synced";
    if (report.lost_races > 0) {
      line += " after " + std::to_string(report.lost_races) +
              (report.lost_races == 1 ? " lost race" : " lost races") +
              " (another host pushed first)";
    }
    for (const auto& note : sync_report_notes(report))
      line += "; " + note;
    return line;
  }
  if (auto refusal = sync_refusal(report, record, now)) {
    line += "not synced: " + *refusal;
    if (stopped_by_back_off(report.gate)) line += force_hint(outcome.agent);
    return line;
  }
  // Here the sync ran and did not succeed, so sync_failure_messages returns at least one entry and
  // the line does not end at the colon.
  std::vector<std::string> parts;
  for (const auto& message : sync_failure_messages(report, record, agent_retry, now))
    parts.push_back(on_one_line(message));
  return line + joined(parts, "; ");
}

// A back-off still in force hides the failure count: with three failures the word is "backing-off"
// until the retry time, then "failing(3)". The words hold no spaces, so the SYNC column remains a
// single word for a script that splits rows.
std::string agent_sync_word(const AgentSyncState& state, std::chrono::sys_seconds now) {
  // Compared as text, as the library's gate compares them.
  if (state.next_retry_after_ts && format_timestamp(now) < *state.next_retry_after_ts) {
    return "backing-off";
  }
  if (state.consecutive_failures > 0) {
    return "failing(" + std::to_string(state.consecutive_failures) + ")";
  }
  return state.last_success_ts ? "ok" : "-";
}

// The agent's counterpart of status_text, built the same way. For `unpushed`, "-" means that the
// count is not known, which differs from "0".
std::string agent_status_text(const AgentSyncState& state, std::chrono::sys_seconds now) {
  std::vector<Field> fields{
      {"agent", state.agent},
      {"last_success_ts", optional_time(state.last_success_ts, now)},
      {"consecutive_failures", std::to_string(state.consecutive_failures)},
      {"last_failure_ts", optional_time(state.last_failure_ts, now)},
      {"last_failure_reason", optional_text(state.last_failure_reason)},
      {"next_retry_after_ts", optional_time(state.next_retry_after_ts, now)},
      {"unpushed", state.unpushed ? std::to_string(*state.unpushed) : "-"},
  };
  for (auto& field : fields)
    field.value = printable(field.value);
  return aligned_fields(fields);
}

// Five names give "update a, b, c and 2 more". Each name is put on one line, since a newline in a
// file's name would otherwise break the subject in two.
std::string default_commit_subject(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 3;
  std::string subject = "update ";
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) subject += ", ";
    subject += single_line(names[i]);
  }
  if (names.size() > kNamed) subject += " and " + std::to_string(names.size() - kNamed) + " more";
  return subject;
}

// The header row and the shortened subjects are for a terminal only; otherwise the rows hold data
// alone, with subjects in full. The subject comes last because it may contain spaces, and as an
// empty last cell it leaves no padding behind.
std::string agents_table(const std::vector<AgentSummary>& agents, bool for_terminal,
                         std::chrono::sys_seconds now) {
  // A person reads the table on a terminal of some width; a script reads whole lines.
  constexpr std::size_t kSubjectWidth = 72;
  std::vector<std::vector<std::string>> rows;
  if (for_terminal) rows.push_back({"AGENT", "BRANCH", "COMMIT", "UNPUSHED", "SYNC", "SUBJECT"});
  for (const auto& agent : agents) {
    std::string subject = agent.last_commit ? single_line(agent.last_commit->subject) : "";
    if (for_terminal) subject = shorten(subject, kSubjectWidth);
    // A branch name holds no white space (git refuses one), but one from a damaged repository
    // could hold anything: it must not split its column.
    std::string branch = agent.branch ? single_line(*agent.branch) : "(detached)";
    // Replacing spaces covers tabs as well, since single_line has already turned them into spaces.
    std::replace(branch.begin(), branch.end(), ' ', '?');
    rows.push_back({agent.id, branch, agent.last_commit ? agent.last_commit->short_id : "-",
                    agent.unpushed ? std::to_string(*agent.unpushed) : "-",
                    agent_sync_word(agent.sync, now), subject});
  }
  return aligned_columns(rows);
}

// Each commit takes a line with its short id, time and subject, then an indented line with those
// parts of the stamp that are present, such as "machine: m, head: 1234567". A commit without a
// stamp gets the first line only.
std::string log_text(const std::vector<StampedCommit>& commits) {
  std::string out;
  for (const auto& stamped : commits) {
    out += stamped.commit.short_id + "  " + stamped.commit.committed_ts + "  " +
           single_line(stamped.commit.subject) + "\n";
    std::vector<std::string> stamp;
    if (stamped.machine) stamp.push_back("machine: " + single_line(*stamped.machine));
    if (stamped.project) stamp.push_back("project: " + single_line(*stamped.project));
    if (stamped.branch) stamp.push_back("branch: " + single_line(*stamped.branch));
    // Cut to seven characters; substr accepts a shorter text and returns it whole.
    if (stamped.head_sha) stamp.push_back("head: " + single_line(stamped.head_sha->substr(0, 7)));
    if (stamp.empty()) continue;
    out += "    ";
    for (std::size_t i = 0; i < stamp.size(); ++i)
      out += (i > 0 ? ", " : "") + stamp[i];
    out += "\n";
  }
  return out;
}

}  // namespace orv::cli
