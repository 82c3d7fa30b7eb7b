// What orv-tracked shows people, as pure functions of their inputs: relative times, aligned
// lines and columns, the sync record, and the reasons a sync did not run or did not succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "store.hpp"

namespace orv::cli {

// A span of time from now as people say it: "just now", "in 4m 12s", "3h ago". The two largest
// units from days down to seconds, the second left out when it is zero ("3h ago", not
// "3h 0m ago").
std::string relative_time(std::chrono::seconds from_now);

// "2024-05-01T10:00:00Z (in 4m 12s)"; a stored text that is not a timestamp comes back as it is.
std::string timestamp_with_relative(std::string_view timestamp, std::chrono::sys_seconds now);

// Text from the store or from git made safe to print on a terminal: a tab becomes a space and
// every other control character (C0 but the line feed, DEL, C1) becomes '?', so that a stored
// reason or a commit subject cannot move the cursor or change colours.
std::string printable(std::string_view text);

// A path as UTF-8 text, as the platform spells it, and the path UTF-8 text names. Every path
// the tool prints or takes from its arguments goes through these: on Windows the narrow
// conversions of std::filesystem::path (path::string(), a path made from a std::string) use the
// ANSI code page, which garbles or loses what it cannot hold.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

// printable, and a line feed becomes '?' too: the text stays on one line.
std::string single_line(std::string_view text);

// The number of terminal columns a text takes, counted as code points; wide characters count
// as one, which is close enough for the names and subjects shown in columns.
std::size_t display_width(std::string_view text);

// At most `width` code points of the text; a cut text ends with "…" within that width.
std::string shorten(std::string_view text, std::size_t width);

struct Field {
  std::string name;
  std::string value;
};

// "name: value" lines with the values starting in one column. The lines of a value that spans
// several continue in that column.
std::string aligned_fields(const std::vector<Field>& fields);

// Rows of cells in columns two spaces apart; the last non-empty cell of a row is not padded, so
// that no line ends in white space.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows);

// The record as people read it: the ten members in stored order, absent ones as "-", times
// also relative to `now`, the remote URL without its password; then `origin_url`, the URL of
// the store's remote origin, marked when it differs from the stored remote URL.
std::string status_text(const SyncSettings& record, const std::optional<std::string>& origin_url,
                        std::chrono::sys_seconds now);

// Why the sync gate refuses to run now, or nothing when it lets the sync run.
std::optional<std::string> gate_refusal(const SyncSettings& record, std::chrono::sys_seconds now);

// What the record says went wrong with the last sync, one message a line: nothing when the state
// is "enabled" and no failure is recorded.
std::vector<std::string> sync_problems(const SyncSettings& record, std::chrono::sys_seconds now);

// What went wrong in a sync that ran, one message a line: the step that failed and why, and an
// outcome that could not be recorded. Nothing when the branch reached the remote.
std::vector<std::string> sync_report_problems(const SyncReport& report);

// sync_report_problems, then which record the failure went to (the remote as a whole, or this
// agent's branch alone) and what it left: the remote's back-off or its "failing" state from
// `record` (the store-wide record, read after the sync), or the agent's own back-off
// `agent_retry` (its record's next_retry_after_ts). Nothing when the branch reached the remote
// or the sync did not run.
std::vector<std::string> sync_failure_messages(const SyncReport& report, const SyncSettings& record,
                                               const std::optional<std::string>& agent_retry,
                                               std::chrono::sys_seconds now);

// Why the gate stopped a sync, from its report: the state of `record` (the store-wide record),
// the remote's back-off, or the agent's own. Nothing when the sync ran.
std::optional<std::string> sync_refusal(const SyncReport& report, const SyncSettings& record,
                                        std::chrono::sys_seconds now);

// Whether the gate stopped the sync for a back-off (the remote's or the agent's), which --force
// goes past.
bool stopped_by_back_off(SyncGate gate);

// How to go past a back-off: " (orv-tracked sync now --force AGENT runs it now)", or for `all`
// " (orv-tracked sync now --all --force runs them now)".
std::string force_hint(std::string_view agent, bool all = false);

// What a sync did beside reaching the remote, one message each: the agent's uncommitted files
// it left as they were over a new tip, and the remote's files it left out of the tip in favour
// of the agent's. Nothing when neither.
std::vector<std::string> sync_report_notes(const SyncReport& report);

// The line `commit` writes when its commit did not reach the remote: "committed, not pushed: "
// and why (a back-off, a state that stops syncing, the failure), on one line. Nothing when the
// commit reached the remote, or when sync is off by the user's choice (state "unset" or
// "declined").
std::optional<std::string> unpushed_commit_note(std::string_view agent, const SyncReport& report,
                                                const SyncSettings& record,
                                                const std::optional<std::string>& agent_retry,
                                                std::chrono::sys_seconds now);

// One line of `sync now --all` for an agent it synced: "<id>: synced" (with the races lost to
// other hosts, and the notes), or "<id>: " and why not.
std::string pending_sync_line(const AgentSyncOutcome& outcome, const SyncSettings& record,
                              const std::optional<std::string>& agent_retry,
                              std::chrono::sys_seconds now);

// The SYNC column of `agents`, the agent's own record in one word: "backing-off" while its
// back-off is pending at `now`, "failing(N)" for N failures in a row whose back-off has passed,
// "ok" after a success, "-" when nothing is recorded.
std::string agent_sync_word(const AgentSyncState& state, std::chrono::sys_seconds now);

// `sync status AGENT` below the store-wide record: "agent" and the id, the five fields of the
// agent's own record as status_text shows fields, and "unpushed" (commits the remote lacks, a
// branch never pushed counted whole; "-" when git cannot tell).
std::string agent_status_text(const AgentSyncState& state, std::chrono::sys_seconds now);

// The step at which the host's cancellation (Ctrl-C, SIGTERM) stopped the sync: "fetch",
// "rebase" or "push"; nothing when it was not cancelled. A cancelled step is not recorded.
std::optional<std::string> sync_cancelled_at(const SyncReport& report);

// The subject of a commit made without a message: "update notes.md, todo.md", the names past
// the third counted ("update a.md, b.md, c.md and 4 more"), each on one line (single_line).
std::string default_commit_subject(const std::vector<std::string>& names);

// The `agents` table: AGENT, BRANCH, COMMIT, UNPUSHED, SYNC, SUBJECT in columns, with a header
// line when `for_terminal`. Every column but the last holds one word ("(detached)" for no
// branch, "-" for no commit or never pushed, SYNC as agent_sync_word at `now`); the subject,
// last, is printable and, on a terminal, cut to 72 columns.
std::string agents_table(const std::vector<AgentSummary>& agents, bool for_terminal,
                         std::chrono::sys_seconds now);

// The `log` lines of each commit: "<short id>  <committed_ts>  <subject>", then, when the
// commit is stamped, "    machine: ..., project: ..., branch: ..., head: <7 hex digits>" with
// the stamp fields it has.
std::string log_text(const std::vector<StampedCommit>& commits);

}  // namespace orv::cli
