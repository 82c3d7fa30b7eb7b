// Remote sync: the post-commit sync (fetch, rebase with the worktree set aside, push) and the
// recovery of a rebase that stopped.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "common/sync/sync_internal.hpp"
#include "common/sync_stash.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

bool has_rebase_state(const std::filesystem::path& git_dir) {
  return platform::exists(git_dir / "rebase-merge") || platform::exists(git_dir / "rebase-apply");
}

}  // namespace

SyncGate sync_gate(const SyncSettings& record, std::string_view now) {
  if (record.state != SyncState::Enabled) return SyncGate::NotEnabled;
  // Compared as text: the timestamp form has a fixed width, so text order is time order.
  if (record.next_retry_after_ts && now < std::string_view(*record.next_retry_after_ts)) {
    return SyncGate::BackingOff;
  }
  return SyncGate::Run;
}

namespace {

namespace fs = std::filesystem;

// How many times a rebase that stopped on conflicts is settled and continued: once per commit
// being replayed is all it can take; past this something else stops it.
constexpr int kMaxSettleRounds = 100;

// The committer of replayed commits, and the settings every rebase run shares. Replaying
// commits needs a committer: a machine without a git identity would fail every rebase that has
// something to replay, so the replayed payload commits keep the fixed identity they were made
// with. Their messages stay as they were (a user's commit.cleanup=strip would drop every line
// that begins with "#"; rebase has no option for it), and they are never signed (a user's
// commit.gpgSign=true would stop the rebase halfway, or wait for a passphrase).
detail::GitCall rebase_call(const std::string& worktree, std::vector<std::string> args,
                            std::chrono::nanoseconds limit) {
  args.insert(args.begin(), {"-C", worktree});
  return {.args = std::move(args),
          .limit = limit,
          .env = {{"GIT_COMMITTER_NAME", std::string(kCommitterName)},
                  {"GIT_COMMITTER_EMAIL", std::string(kCommitterEmail)},
                  // `rebase --continue` would open an editor on each settled commit.
                  {"GIT_EDITOR", "true"},
                  {"GIT_LITERAL_PATHSPECS", "1"}},
          .config = {{"commit.cleanup", "verbatim"}, {"commit.gpgSign", "false"}},
          .without_housekeeping = true};
}

// A stopped rebase says on standard output which files conflicted ("CONFLICT (modify/delete):
// ...") and on standard error only that it could not apply a commit; the reason kept is both.
GitRunError rebase_failure(const platform::ProcessOutput& run) {
  if (run.timed_out) return GitRunError::timed_out();
  std::string text;
  std::istringstream lines(text::decode_lossy(run.out));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("CONFLICT")) text += line + "\n";
  }
  text += text::decode_lossy(run.err);
  return GitRunError::non_zero_exit(std::move(text), run.exit_code);
}

// Settles what "-X theirs" leaves unmerged in favour of the commit being replayed: its version
// where it has one (stage 3), else its deletion. False when nothing is unmerged (the rebase
// stopped for another reason) or git refused.
bool settle_unmerged(const std::string& worktree, std::chrono::nanoseconds limit) {
  auto listed = detail::run_git_call(rebase_call(worktree, {"ls-files", "-u", "-z"}, limit));
  if (!listed) return false;
  // Records "<mode> <id> <stage>\t<path>", one per stage present.
  std::set<std::string> unmerged, replayed;
  std::size_t start = 0;
  const std::string& out = *listed;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view record(out.data() + start, end - start);
    const std::size_t tab = record.find('\t');
    if (tab != std::string_view::npos && tab >= 2) {
      const std::string path(record.substr(tab + 1));
      unmerged.insert(path);
      if (record[tab - 1] == '3') replayed.insert(path);
    }
    start = end + 1;
  }
  if (unmerged.empty()) return false;

  std::string take, remove;
  for (const auto& path : unmerged) {
    (replayed.contains(path) ? take : remove) += path + '\0';
  }
  const std::vector<std::string> from_input = {"--pathspec-from-file=-", "--pathspec-file-nul"};
  const auto run = [&](std::vector<std::string> args, const std::string& paths) {
    if (paths.empty()) return true;
    args.insert(args.end(), from_input.begin(), from_input.end());
    auto call = rebase_call(worktree, std::move(args), limit);
    call.input = paths;
    return detail::run_git_call(call).has_value();
  };
  return run({"checkout", "--theirs"}, take) && run({"add"}, take) &&
         run({"rm", "-q", "--ignore-unmatch"}, remove);
}

// The rebase onto origin/<branch>, its conflicts settled; the outcome of its last run.
Result<std::string, GitRunError> rebase_settling(const std::string& branch,
                                                 const fs::path& worktree,
                                                 std::chrono::nanoseconds limit) {
  const std::string w = platform::path_to_utf8_lossy(worktree);
  auto run = detail::run_git_raw(
      rebase_call(w, {"rebase", "-X", "theirs", "--no-gpg-sign", "origin/" + branch}, limit));
  for (int round = 0; run; ++round) {
    if (!run->timed_out && run->exit_code == 0) return detail::git_outcome(*run);
    if (run->timed_out || round == kMaxSettleRounds || !gitdir_rebase_in_progress(worktree) ||
        !settle_unmerged(w, limit)) {
      return unexpected(rebase_failure(*run));
    }
    run = detail::run_git_raw(rebase_call(w, {"rebase", "--continue"}, limit));
  }
  return unexpected(std::move(run).error());
}

// Stall limits for the transports git has them for, unless the user set their own: a remote
// that stops answering is then given up by git itself, well inside the command's own limit, and
// by ssh when its connection dies (defence in depth: the command's limit stops it anyway).
detail::EnvList transport_limits(const std::string& worktree,
                                 const std::optional<std::string>& url) {
  if (!url) return {};
  const std::string& u = *url;
  const bool http = u.starts_with("http://") || u.starts_with("https://");
  // ssh://, and the scp form user@host:path (a ':' before any '/'; not a Windows drive letter).
  const std::size_t colon = u.find(':');
  const bool ssh = u.starts_with("ssh://") || u.starts_with("git+ssh://") ||
                   (colon != std::string::npos && colon > 1 && u.find('/') > colon &&
                    u.find("://") == std::string::npos);
  if (!http && !ssh) return {};

  // What the user configured counts as their own: one query, only for remotes over a network.
  auto configured =
      detail::run_git_call({.args = {"-C", worktree, "config", "--get-regexp",
                                     "^(core\\.sshcommand|http\\..*lowspeed(limit|time))$"},
                            .limit = limits::kLocal});
  const std::string lower = configured ? text::to_lower(*configured) : std::string();
  detail::EnvList env;
  if (http && lower.find("lowspeed") == std::string::npos &&
      !platform::get_env("GIT_HTTP_LOW_SPEED_LIMIT") &&
      !platform::get_env("GIT_HTTP_LOW_SPEED_TIME")) {
    env = {{"GIT_HTTP_LOW_SPEED_LIMIT", "1"}, {"GIT_HTTP_LOW_SPEED_TIME", "20"}};
  }
  if (ssh && lower.find("core.sshcommand") == std::string::npos &&
      !platform::get_env("GIT_SSH_COMMAND") && !platform::get_env("GIT_SSH")) {
    env.emplace_back("GIT_SSH_COMMAND",
                     "ssh -o ConnectTimeout=20 -o ServerAliveInterval=10 -o ServerAliveCountMax=2");
  }
  return env;
}

// One sync as it goes: what it did, and the first outcome it could not record.
class SyncRun {
 public:
  SyncRun(std::string_view branch, const fs::path& worktree, std::chrono::nanoseconds limit)
      : branch_(branch),
        worktree_(worktree),
        w_(platform::path_to_utf8_lossy(worktree)),
        limit_(limit) {}

  SyncReport& report() { return report_; }

  void set_url(const std::optional<std::string>& url) {
    transport_env_ = transport_limits(w_, url);
  }

  Result<std::string, GitRunError> fetch() {
    auto fetched = network({"fetch", "origin", branch_}, /*without_housekeeping=*/true);
    note(report_.fetch, fetched);
    return fetched;
  }

  // Brings the branch onto the fetched origin/<branch>. Nothing to do, and the worktree left
  // alone, when the branch already contains it (the usual case: every host of the agent pushes
  // from this one branch); otherwise the uncommitted work is set aside, the branch rebased and
  // the work handed back, also when the rebase fails.
  Result<std::string, GitRunError> rebase() {
    Result<std::string, GitRunError> rebased = std::string();
    if (!contains_origin()) {
      detail::SetAside aside = detail::SetAside::stash(worktree_, branch_, limit_);
      rebased = rebase_settling(branch_, worktree_, limit_);
      // A rebase that stopped (on a conflict nothing could settle, or at its time limit) is not
      // left for the next payload commit.
      if (!rebased) (void)recover_interrupted_rebase(worktree_);
      if (aside.holds_work()) hand_back(aside);
    }
    note(report_.rebase, rebased);
    record(rebased, "rebase");
    return rebased;
  }

  Result<std::string, GitRunError> push() {
    auto pushed = network({"push", "origin", branch_});
    note(report_.push, pushed);
    record(pushed, "push");
    return pushed;
  }

  // The warning for outcomes that could not be recorded: once per sync, however many.
  void warn_unrecorded() const {
    if (report_.recorded) return;
    std::fprintf(stderr,
                 "WARNING: sync of %s: could not record in settings.json that the %s %s: %s\n",
                 branch_.c_str(), unrecorded_step_.c_str(), unrecorded_outcome_.c_str(),
                 unrecorded_error_.message().c_str());
  }

 private:
  // Whether origin/<branch> is already in the branch's history. Asked before anything touches
  // the worktree: setting the agent's uncommitted work aside is only needed for a real rebase,
  // and a file another thread of the host is writing at that moment would be caught half made.
  bool contains_origin() const {
    auto run = detail::run_git_raw({.args = {"-C", w_, "merge-base", "--is-ancestor",
                                             "refs/remotes/origin/" + branch_, "HEAD"},
                                    .limit = limits::kLocal});
    return run && !run->timed_out && run->exit_code == 0;
  }

  // Warns about uncommitted work that could not all be handed back; it is in the stash list.
  void hand_back(detail::SetAside& aside) {
    const detail::HandBack back = aside.hand_back();
    const auto warning = detail::hand_back_warning(branch_, worktree_, aside.message(), back);
    if (!warning) return;
    report_.held_back = back.kept;
    std::fputs(warning->c_str(), stderr);
  }

  Result<std::string, GitRunError> network(std::vector<std::string> args,
                                           bool without_housekeeping = false) {
    args.insert(args.begin(), {"-C", w_});
    return detail::run_git_call({.args = std::move(args),
                                 .limit = limit_,
                                 .env = transport_env_,
                                 .without_housekeeping = without_housekeeping});
  }

  static void note(SyncStep& step, const Result<std::string, GitRunError>& outcome) {
    step.ran = true;
    if (!outcome) step.error = outcome.error();
  }

  void record(const Result<std::string, GitRunError>& outcome, const char* step) {
    auto saved = detail::record_outcome(outcome);
    if (saved || !report_.recorded) return;
    report_.recorded = false;
    unrecorded_step_ = step;
    unrecorded_outcome_ =
        outcome ? "succeeded" : "failed (" + detail::failure_reason(outcome.error()) + ")";
    unrecorded_error_ = saved.error();
  }

  std::string branch_;
  fs::path worktree_;
  std::string w_;
  std::chrono::nanoseconds limit_;
  detail::EnvList transport_env_;
  SyncReport report_;
  std::string unrecorded_step_, unrecorded_outcome_;
  std::error_code unrecorded_error_;
};

// Hands back what an earlier sync of the branch set aside, when its host was killed before it
// could.
void hand_back_work_left_behind(std::string_view branch, const fs::path& worktree) {
  for (const auto& left : detail::hand_back_left_behind(worktree, branch, limits::network())) {
    if (auto warning = detail::hand_back_warning(branch, worktree, left.message, left.back)) {
      std::fputs(warning->c_str(), stderr);
    }
  }
}

}  // namespace

namespace detail {

SyncReport sync_branch_carrying(std::string_view branch, const fs::path& worktree,
                                const SyncOptions& options, limits::PayloadSize payload) {
  SyncReport report;
  // Whether or not this sync runs: the work is the agent's, not the remote's.
  hand_back_work_left_behind(branch, worktree);
  const SyncSettings record = load_sync_settings();
  SyncSettings gate_record = record;
  if (options.ignore_backoff) gate_record.next_retry_after_ts.reset();
  report.gate = sync_gate(gate_record, now_timestamp());
  if (report.gate != SyncGate::Run) {
    if (report.gate == SyncGate::BackingOff) report.retry_after = record.next_retry_after_ts;
    return report;
  }

  SyncRun run(branch, worktree, limits::network() + limits::allowance(payload));
  run.report().gate = SyncGate::Run;
  run.set_url(record.remote_url);
  if (recover_interrupted_rebase(worktree)) hand_back_work_left_behind(branch, worktree);
  bool rebase_failed = false;
  // Not recorded when it fails: the first sync to an empty remote fails here.
  const auto fetched = run.fetch();
  if (fetched) rebase_failed = !run.rebase();
  const bool cancelled = !fetched && fetched.error().kind() == GitRunError::Kind::Cancelled;
  // Pushed whatever the fetch did (a branch the remote does not have yet fails to fetch), but
  // not after a failed rebase: the push could only be rejected, and the failure would count
  // twice, the second time with the push's reason instead of the conflict's. Nor once the host
  // is stopping: the push would be refused at once, and reported as if it had run.
  if (!rebase_failed && !cancelled) (void)run.push();
  run.warn_unrecorded();
  return std::move(run.report());
}

}  // namespace detail

void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree) {
  (void)sync_branch(branch, worktree);
}

SyncReport sync_branch(std::string_view branch, const std::filesystem::path& worktree,
                       const SyncOptions& options) {
  return detail::sync_branch_carrying(branch, worktree, options, {});
}

Result<std::string, GitRunError> rebase_onto_origin(std::string_view branch,
                                                    const std::filesystem::path& worktree) {
  SyncRun run(branch, worktree, limits::network());
  run.set_url(load_sync_settings().remote_url);
  (void)recover_interrupted_rebase(worktree);
  auto outcome = run.fetch();
  if (outcome) outcome = run.rebase();
  run.warn_unrecorded();
  return outcome;
}

Result<std::string, GitRunError> push_to_origin(std::string_view branch,
                                                const std::filesystem::path& worktree) {
  SyncRun run(branch, worktree, limits::network());
  run.set_url(load_sync_settings().remote_url);
  auto pushed = run.push();
  run.warn_unrecorded();
  return pushed;
}

bool recover_interrupted_rebase(const std::filesystem::path& worktree) {
  // A main checkout keeps its rebase state in .git itself; a worktree in the directory its .git
  // file names. Both probes run.
  const bool in_dot_git = has_rebase_state(worktree / ".git");
  const bool in_gitdir = gitdir_rebase_in_progress(worktree);
  if (!in_dot_git && !in_gitdir) return false;

  // Also when the host is stopping: a rebase left half done would hold the worktree on a
  // detached HEAD, and the work set aside for it could not be handed back.
  (void)detail::run_git_call(
      {.args = {"-C", platform::path_to_utf8_lossy(worktree), "rebase", "--abort"},
       .limit = limits::kRemoteConfig,
       .outlives_cancellation = true});
  (void)detail::update_existing_sync_settings([](SyncSettings& settings) {
    settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
  });
  return true;
}

bool gitdir_rebase_in_progress(const std::filesystem::path& worktree) {
  const std::filesystem::path dot_git = worktree / ".git";
  auto meta = platform::metadata(dot_git);
  if (!meta || meta->kind != platform::FileKind::kRegular) return false;
  std::ifstream in(dot_git, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line, '\n')) {
    const std::string decoded = text::decode_lossy(line);
    const std::string_view trimmed = text::trim(decoded);
    constexpr std::string_view kPrefix = "gitdir:";
    if (trimmed.substr(0, kPrefix.size()) != kPrefix) continue;
    std::filesystem::path git_dir =
        platform::path_from_utf8(text::trim(trimmed.substr(kPrefix.size())));
    // git resolves a relative gitdir against the directory holding the .git file.
    if (git_dir.is_relative()) git_dir = worktree / git_dir;
    if (has_rebase_state(git_dir)) return true;
  }
  return false;
}

}  // namespace orv
