// Remote sync: the post-commit sync (fetch, replay of the agent's unpushed commits away from its
// worktree, the branch moved under the worktree, push) and where each failure is recorded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/file_io.hpp"
#include "common/git/child_env.hpp"
#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "common/sync/agent_record.hpp"
#include "common/sync/fetch_probe.hpp"
#include "common/sync/git_plumbing.hpp"
#include "common/sync/move.hpp"
#include "common/sync/replay.hpp"
#include "common/sync/sync_internal.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

bool has_rebase_state(const std::filesystem::path& git_dir) {
  return platform::exists(git_dir / "rebase-merge") || platform::exists(git_dir / "rebase-apply");
}

// The agent a branch belongs to ("a-<id>"), for its own record; nothing for other branches,
// whose failures all go to the store-wide record.
std::optional<std::string> agent_of(std::string_view branch) {
  if (!branch.starts_with("a-")) return std::nullopt;
  const std::string id(branch.substr(2));
  if (!validate_agent_id(id)) return std::nullopt;
  return id;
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

// Whether git's standard error says the remote has no such branch: git's own line for it, not
// the same words said by the remote ("remote: ..."), which would make any failure of the fetch
// pass for a branch not pushed yet and be followed by a push.
bool says_no_such_branch(std::string_view err, std::string_view branch) {
  const std::string line = "fatal: couldn't find remote ref " + std::string(branch);
  std::size_t at = 0;
  while ((at = err.find(line, at)) != std::string_view::npos) {
    const bool starts = at == 0 || err[at - 1] == '\n';
    const std::size_t end = at + line.size();
    if (starts && (end == err.size() || err[end] == '\n' || err[end] == '\r')) return true;
    at = end;
  }
  return false;
}

// How old a temporary file of git's in the seed's object store must be before it counts as left
// behind: far beyond the longest any git run of the library lives (a fetch: its limit plus the
// largest allowance), so a fetch of another agent's that is still writing keeps its own.
constexpr std::chrono::hours kLeftoverAge{1};

// Removes the temporary files a stopped fetch leaves in the seed's object store: git writes an
// incoming pack as objects/pack/tmp_pack_* (and its index as tmp_idx_*, tmp_rev_*), a large
// object as objects/tmp_obj_*, a small one as objects/<xx>/tmp_obj_*, and deletes none of them
// when it is stopped. Only old enough ones go; a fetch stopped just now has its own removed by
// the next failed fetch past that age. Only regular files, never through a link.
void remove_fetch_leftovers(const fs::path& objects) {
  const auto now = std::chrono::system_clock::now();
  const auto sweep = [&](const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> old;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = platform::path_to_utf8_lossy(it->path().filename());
      if (!name.starts_with("tmp_obj_") && !name.starts_with("tmp_pack_") &&
          !name.starts_with("tmp_idx_") && !name.starts_with("tmp_rev_")) {
        continue;
      }
      auto meta = platform::symlink_metadata(it->path());
      if (meta && meta->kind == platform::FileKind::kRegular &&
          now - meta->modified > kLeftoverAge) {
        old.push_back(it->path());
      }
    }
    for (const auto& path : old)
      fs::remove(path, ec);
  };
  sweep(objects);
  sweep(objects / "pack");
  static constexpr char kHex[] = "0123456789abcdef";
  for (char high : std::string_view(kHex)) {
    for (char low : std::string_view(kHex))
      sweep(objects / std::string{high, low});
  }
}

// How many times in a row a push that lost a race (another host pushed the branch first) is
// followed by a fetch, a replay and a new push before the loss counts as the branch's failure.
// With the pauses between them growing (about 50 ms, doubling), two hosts that keep pushing one
// branch fall out of step within a few tries; all the tries take about 5 s at most.
constexpr int kMaxLostRaces = 6;

// What the push's machine-readable report says of the branch: "<flag>\t<from>:<to>\t<summary>".
struct PushVerdict {
  enum class Kind { Pushed, LostRace, Refused, RemoteFailed } kind = Kind::RemoteFailed;
  std::string summary;  // Refused, LostRace: git's words for the refusal
};

// `err` is git's standard error: a refusal's summary may only say "failed to update ref", and
// the remote's words below it say why.
PushVerdict read_push(const platform::ProcessOutput& run, const std::string& branch,
                      const std::string& err) {
  const std::string ref = "refs/heads/" + branch;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find('\t');
    if (first != 1) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    const std::string refs = line.substr(first + 1, second - first - 1);
    if (!refs.ends_with(":" + ref)) continue;
    PushVerdict verdict;
    verdict.summary = text::decode_lossy(line.substr(second + 1));
    if (line[0] != '!') {
      verdict.kind =
          run.exit_code == 0 ? PushVerdict::Kind::Pushed : PushVerdict::Kind::RemoteFailed;
      return verdict;
    }
    // The branch moved on the remote between our fetch and our push, or another push to it was
    // landing at that moment.
    for (std::string_view race : {"(fetch first)", "(non-fast-forward)", "(stale info)",
                                  "cannot lock ref", "reference already exists"}) {
      if (verdict.summary.find(race) != std::string::npos || err.find(race) != std::string::npos) {
        verdict.kind = PushVerdict::Kind::LostRace;
        return verdict;
      }
    }
    verdict.kind = PushVerdict::Kind::Refused;
    return verdict;
  }
  return {run.exit_code == 0 ? PushVerdict::Kind::Pushed : PushVerdict::Kind::RemoteFailed, {}};
}

// The lines of git's standard error that say something about this push: not its advice ("hint:"),
// which speaks of commands this store never runs.
std::string without_hints(std::string_view text) {
  std::string kept;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("hint:")) continue;
    kept += line + "\n";
  }
  return kept;
}

// One sync as it goes: what it did, and the first outcome it could not record.
class SyncRun {
 public:
  SyncRun(std::string_view branch, const fs::path& worktree, std::chrono::nanoseconds limit)
      : branch_(branch),
        agent_(agent_of(branch)),
        worktree_(worktree),
        w_(platform::path_to_utf8_lossy(worktree)),
        limit_(limit),
        git_(worktree, limit) {
    if (auto git_dir = detail::worktree_git_dir(worktree)) {
      git_dir_ = *git_dir;
      common_dir_ = detail::common_git_dir(*git_dir);
    }
  }

  SyncReport& report() { return report_; }

  void set_url(const std::optional<std::string>& url) {
    transport_env_ = transport_limits(w_, url);
  }

  // Fetches the branch; false when the sync cannot go on (the failure is recorded as the
  // remote's, unless the host is stopping). A branch the remote does not have yet is no failure.
  bool fetch() {
    previous_origin_ = origin_tip();
    Result<std::string, GitRunError> fetched = std::string();
    if (auto unchanged = remote_unchanged(); !unchanged) {
      // The look reaches the remote as the fetch would (the same transport, URL and limit): a
      // remote that is down, refuses or does not answer fails it the way it would fail the
      // fetch, and is not asked twice.
      fetched = unexpected(std::move(unchanged).error());
    } else if (*unchanged) {
      report_.fetch.ran = true;
      return true;
    } else {
      fetched = network({"fetch", "origin", branch_}, /*without_housekeeping=*/true);
    }
    report_.fetch.ran = true;
    if (fetched) return true;
    const GitRunError& error = fetched.error();
    if (error.kind() == GitRunError::Kind::NonZeroExit &&
        says_no_such_branch(error.stderr_text(), branch_)) {
      new_branch_ = true;
      return true;
    }
    report_.fetch.error = error;
    record_remote(fetched, "fetch");
    if (!common_dir_.empty()) remove_fetch_leftovers(common_dir_ / "objects");
    return false;
  }

  // Brings the branch onto what the remote has: nothing to do when the branch already contains
  // it (the usual case), a fast-forward when the branch has nothing of its own, otherwise a
  // replay of the branch's own commits. False when the sync cannot go on.
  bool integrate(bool record_success) {
    report_.rebase.ran = true;
    auto integrated = bring_onto_origin();
    if (!integrated) {
      report_.rebase.error = integrated.error();
      if (integrated.error().kind() != GitRunError::Kind::Cancelled) {
        record_branch(integrated.error(), "replay");
      }
      return false;
    }
    if (record_success) record(Result<std::string, GitRunError>(std::string()), "replay");
    return true;
  }

  // Pushes, and after a lost race fetches, integrates and pushes again, a few times.
  void push() {
    for (;;) {
      report_.push.ran = true;
      report_.push.error.reset();
      auto run = network_raw(
          {"push", "--porcelain", "origin", "refs/heads/" + branch_ + ":refs/heads/" + branch_});
      if (!run) {
        report_.push.error = run.error();
        record_remote(unexpected(run.error()), "push");
        return;
      }
      if (run->timed_out) {
        report_.push.error = GitRunError::timed_out();
        record_remote(unexpected(*report_.push.error), "push");
        return;
      }
      const std::string err = without_hints(text::decode_lossy(run->err));
      const PushVerdict verdict = read_push(*run, branch_, err);
      switch (verdict.kind) {
        case PushVerdict::Kind::Pushed: {
          const Result<std::string, GitRunError> ok = std::string();
          record(ok, "push");
          if (agent_) {
            note_unsaved(detail::record_agent_success(*agent_), agent_record_name(), "push",
                         "succeeded");
          }
          return;
        }
        case PushVerdict::Kind::RemoteFailed: {
          const Result<std::string, GitRunError> failed =
              unexpected(GitRunError::non_zero_exit(err, run->exit_code));
          report_.push.error = failed.error();
          record_remote(failed, "push");
          return;
        }
        case PushVerdict::Kind::LostRace:
          if (report_.lost_races < kMaxLostRaces) {
            ++report_.lost_races;
            pause_after_race(report_.lost_races);
            if (!fetch() || !integrate(/*record_success=*/false)) return;
            continue;
          }
          [[fallthrough]];
        case PushVerdict::Kind::Refused: {
          std::string why = "! " + branch_ + ": " + verdict.summary + "\n" + err;
          report_.push.error = GitRunError::non_zero_exit(std::move(why), run->exit_code);
          // A host that answers every push with "repository not found" speaks of the whole
          // remote, whichever ref it names.
          if (detail::says_remote_not_found(*report_.push.error)) {
            record_remote(unexpected(*report_.push.error), "push");
          } else {
            record_branch(*report_.push.error, "push");
          }
          return;
        }
      }
    }
  }

  // The warning for outcomes that could not be recorded: once per sync, however many.
  void warn_unrecorded() const {
    if (report_.recorded) return;
    platform::print_standard_error(
        "WARNING: sync of %s: could not record in %s that the %s %s: %s\n", branch_.c_str(),
        unrecorded_where_.c_str(), unrecorded_step_.c_str(), unrecorded_outcome_.c_str(),
        unrecorded_error_.message().c_str());
  }

 private:
  // Whether the remote's branch is where this store saw it last (the usual case: this host
  // pushed it), FETCH_HEAD then written as the fetch would have left it. The fetch would bring
  // nothing and change nothing else, but before it asks the remote it checks that what it
  // already has is connected, a walk over every worktree's HEAD: in a store of many agents
  // that costs more than the rest of the sync. False (the fetch decides) when the branch moved,
  // is gone, or was never seen; the look's failure when the remote could not be asked.
  Result<bool, GitRunError> remote_unchanged() {
    if (!previous_origin_ || git_dir_.empty()) return false;
    const std::string ref = "refs/heads/" + branch_;
    auto listed = network({"ls-remote", "origin", ref});
    if (!listed) return unexpected(std::move(listed).error());
    bool seen = false;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != ref) continue;
      if (line.substr(0, tab) != *previous_origin_) return false;
      seen = true;
    }
    if (!seen) return false;
    auto url = git_.run({"ls-remote", "--get-url", "origin"});
    if (!url) return false;
    return static_cast<bool>(detail::replace_file(
        git_dir_ / "FETCH_HEAD", detail::fetch_head_record(*previous_origin_, branch_, *url)));
  }

  std::optional<std::string> origin_tip() const {
    return detail::read_ref(common_dir_, "refs/remotes/origin/" + branch_);
  }

  Result<std::string, GitRunError> branch_tip() const {
    if (auto tip = detail::read_ref(common_dir_, "refs/heads/" + branch_)) return *tip;
    return git_.run({"rev-parse", "--verify", "-q", "refs/heads/" + branch_ + "^{commit}"});
  }

  bool is_ancestor(const std::string& ancestor, const std::string& of) const {
    auto run = git_.run_any({"merge-base", "--is-ancestor", ancestor, of});
    return run && !run->timed_out && run->exit_code == 0;
  }

  Result<std::string, GitRunError> bring_onto_origin() {
    auto local = branch_tip();
    if (!local) return local;
    const std::string old_tip = *local;
    const std::optional<std::string> origin = new_branch_ ? std::nullopt : origin_tip();
    // The usual case (this host pushed the remote's tip): merge-base is the quickest git run
    // that can say so.
    if (!origin || *origin == old_tip || is_ancestor(*origin, old_tip)) return old_tip;

    // The branch's own commits, oldest first along first parents, each with its first parent;
    // and where that walk met the remote's history (the boundary, "-<id>"). None at all: the
    // branch is wholly in the remote's history (a fast-forward); the remote's commits exclude
    // along every parent, so a branch merged into the remote counts too.
    auto listed = git_.run({"rev-list", "--reverse", "--first-parent", "--boundary", "--parents",
                            old_tip, "^" + *origin});
    if (!listed) return listed;
    std::vector<detail::ReplayCommit> commits;
    std::vector<std::string> boundary;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      const bool met = line.starts_with("-");
      std::istringstream ids(met ? line.substr(1) : line);
      detail::ReplayCommit commit;
      ids >> commit.id >> commit.parent;
      if (commit.id.empty()) continue;
      if (met) {
        boundary.push_back(std::move(commit.id));
      } else {
        commits.push_back(std::move(commit));
      }
    }

    // What the replay reads, the move does not read again.
    detail::ObjectCache objects;
    std::string new_tip = *origin;
    if (commits.empty()) {
      // A fast-forward reads no tree before the branch moves: a tree git refuses to check out
      // is refused here, with the branch and the worktree left where they are.
      if (auto readable = detail::check_tree_readable(worktree_, git_dir_, *origin, limit_);
          !readable) {
        return unexpected(std::move(readable).error());
      }
    } else {
      // The commit the branch was last seen at on the remote is still in the remote's history
      // when the walk met it there (the usual case: the agent's commits sit on what it pushed);
      // otherwise git is asked.
      const bool still_there =
          !previous_origin_ || *previous_origin_ == *origin ||
          std::find(boundary.begin(), boundary.end(), *previous_origin_) != boundary.end() ||
          is_ancestor(*previous_origin_, *origin);
      if (!still_there) {
        // Someone rewrote the branch on the remote (a forced push). Every commit of the
        // agent's that the new history lacks is replayed onto it: none is taken as already
        // there (a replayed commit whose changes the remote has is kept, with nothing to
        // change), so no message or stamp of the agent's is lost.
        report_.rewritten_from = *previous_origin_;
        platform::print_standard_error(
            "WARNING: sync of %s: the remote's history of the branch was rewritten "
            "(%.12s is no longer in it); the agent's own commits are replayed on top "
            "of it\n",
            branch_.c_str(), previous_origin_->c_str());
      }
      auto replayed =
          detail::replay_commits(worktree_, git_dir_, *origin, commits, limit_, objects);
      if (!replayed) return unexpected(std::move(replayed).error());
      new_tip = replayed->tip;
      if (!replayed->clashes.empty()) {
        std::string names;
        for (const auto& path : replayed->clashes)
          names += (names.empty() ? "" : ", ") + path;
        platform::print_standard_error(
            "WARNING: sync of %s: the remote's %s clashed with the agent's files (a file "
            "where the other has a directory); the agent's are at the tip, the remote's "
            "are in the branch's history only\n",
            branch_.c_str(), names.c_str());
      }
      for (auto& path : replayed->clashes) {
        if (std::find(report_.clashes.begin(), report_.clashes.end(), path) ==
            report_.clashes.end()) {
          report_.clashes.push_back(std::move(path));
        }
      }
    }
    auto moved = detail::move_branch(worktree_, branch_, old_tip, new_tip, limit_, &objects);
    if (!moved) return unexpected(std::move(moved).error());
    for (auto& path : moved->held_back)
      report_.held_back.push_back(std::move(path));
    return new_tip;
  }

  // A short pause of its own before trying again, so that two hosts that keep meeting do not
  // keep meeting.
  static void pause_after_race(int races) {
    thread_local std::mt19937 generator(std::random_device{}());
    const int base = 50 << std::min(races - 1, 5);
    std::uniform_int_distribution<int> ms(base, 2 * base);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(generator)));
  }

  Result<std::string, GitRunError> network(std::vector<std::string> args,
                                           bool without_housekeeping = false) {
    auto run = network_raw(std::move(args), without_housekeeping);
    if (!run) return unexpected(std::move(run).error());
    if (run->timed_out || run->exit_code != 0) {
      if (run->timed_out) return unexpected(GitRunError::timed_out());
      return unexpected(
          GitRunError::non_zero_exit(without_hints(text::decode_lossy(run->err)), run->exit_code));
    }
    return detail::git_outcome(*run);
  }

  Result<platform::ProcessOutput, GitRunError> network_raw(std::vector<std::string> args,
                                                           bool without_housekeeping = false) {
    args.insert(args.begin(), {"-C", w_});
    return detail::run_git_raw({.args = std::move(args),
                                .limit = limit_,
                                .env = transport_env_,
                                .without_housekeeping = without_housekeeping});
  }

  // A failure of the remote as a whole: the store-wide record, as every failure was before
  // failures had scopes.
  void record_remote(const Result<std::string, GitRunError>& outcome, const char* step) {
    if (outcome || outcome.error().kind() == GitRunError::Kind::Cancelled) return;
    report_.failure_scope = FailureScope::Remote;
    report_.failure_reason = detail::failure_reason(outcome.error());
    record(outcome, step);
  }

  // A failure of this branch alone: the agent's own record, which gates only this agent.
  void record_branch(const GitRunError& error, const char* step) {
    if (!agent_) {
      record_remote(unexpected(error), step);
      return;
    }
    report_.failure_scope = FailureScope::Branch;
    report_.failure_reason = detail::failure_reason(error);
    note_unsaved(detail::record_agent_failure(*agent_, report_.failure_reason), agent_record_name(),
                 step, "failed (" + report_.failure_reason + ")");
  }

  std::string agent_record_name() const {
    return git_path_string(detail::agent_sync_record_path(*agent_).filename());
  }

  void note_unsaved(const Result<void, std::error_code>& saved, std::string where, const char* step,
                    std::string outcome) {
    if (saved || !report_.recorded) return;
    report_.recorded = false;
    unrecorded_where_ = std::move(where);
    unrecorded_step_ = step;
    unrecorded_outcome_ = std::move(outcome);
    unrecorded_error_ = saved.error();
  }

  void record(const Result<std::string, GitRunError>& outcome, const char* step) {
    auto saved = detail::record_outcome(outcome);
    note_unsaved(
        saved, "settings.json", step,
        outcome ? "succeeded" : "failed (" + detail::failure_reason(outcome.error()) + ")");
  }

  std::string branch_;
  std::optional<std::string> agent_;
  fs::path worktree_;
  std::string w_;
  std::chrono::nanoseconds limit_;
  detail::Plumbing git_;
  fs::path git_dir_;
  fs::path common_dir_;
  detail::EnvList transport_env_;
  std::optional<std::string> previous_origin_;
  bool new_branch_ = false;
  SyncReport report_;
  std::string unrecorded_where_, unrecorded_step_, unrecorded_outcome_;
  std::error_code unrecorded_error_;
};

}  // namespace

namespace detail {

SyncReport sync_branch_carrying(std::string_view branch, const fs::path& worktree,
                                const SyncOptions& options, limits::PayloadSize payload) {
  SyncReport report;
  // Whether or not this sync runs: a step a killed host left is finished first.
  (void)finish_interrupted_sync(worktree, branch);
  const SyncSettings record = load_sync_settings();
  SyncSettings gate_record = record;
  if (options.ignore_backoff) gate_record.next_retry_after_ts.reset();
  const std::string now = now_timestamp();
  report.gate = sync_gate(gate_record, now);
  if (report.gate == SyncGate::Run && !options.ignore_backoff) {
    if (const auto agent = agent_of(branch)) {
      const AgentSyncRecord own = load_agent_sync_record(*agent);
      if (agent_backing_off(own, now)) {
        report.gate = SyncGate::AgentBackingOff;
        report.retry_after = own.next_retry_after_ts;
      }
    }
  }
  if (report.gate != SyncGate::Run) {
    if (report.gate == SyncGate::BackingOff) report.retry_after = record.next_retry_after_ts;
    return report;
  }

  SyncRun run(branch, worktree, limits::network() + limits::allowance(payload));
  run.report().gate = SyncGate::Run;
  run.set_url(record.remote_url);
  // Nothing is pushed after a failed fetch (the remote is down: one failure, not two) or a
  // failed replay (the push could only be refused, and the failure would count twice).
  if (run.fetch() && run.integrate(/*record_success=*/true)) run.push();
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
  (void)detail::finish_interrupted_sync(worktree, branch);
  SyncRun run(branch, worktree, limits::network());
  run.set_url(load_sync_settings().remote_url);
  if (run.fetch()) (void)run.integrate(/*record_success=*/true);
  run.warn_unrecorded();
  const SyncReport& report = run.report();
  if (report.fetch.error) return unexpected(*report.fetch.error);
  if (report.rebase.error) return unexpected(*report.rebase.error);
  return std::string();
}

Result<std::string, GitRunError> push_to_origin(std::string_view branch,
                                                const std::filesystem::path& worktree) {
  SyncRun run(branch, worktree, limits::network());
  run.set_url(load_sync_settings().remote_url);
  run.push();
  run.warn_unrecorded();
  if (run.report().push.error) return unexpected(*run.report().push.error);
  return std::string();
}

bool recover_interrupted_rebase(const std::filesystem::path& worktree) {
  // A worktree's own branch is the one its HEAD names, also while a rebase holds HEAD detached
  // (git keeps the branch in the rebase's state); quitting the rebase puts nothing over the
  // agent's files, unlike an abort, which resets them.
  const bool in_dot_git = has_rebase_state(worktree / ".git");
  const bool in_gitdir = gitdir_rebase_in_progress(worktree);
  if (!in_dot_git && !in_gitdir) return false;
  std::string branch;
  if (auto git_dir = detail::worktree_git_dir(worktree)) {
    for (const char* state : {"rebase-merge/head-name", "rebase-apply/head-name"}) {
      if (auto name = detail::read_whole_file(*git_dir / state)) {
        branch = std::string(text::trim(*name));
        break;
      }
    }
  }
  if (branch.starts_with("refs/heads/")) branch.erase(0, 11);
  if (branch.empty()) return false;
  return detail::finish_interrupted_sync(worktree, branch);
}

bool gitdir_rebase_in_progress(const std::filesystem::path& worktree) {
  const std::filesystem::path dot_git = worktree / ".git";
  auto meta = platform::metadata(dot_git);
  if (!meta || meta->kind != platform::FileKind::kRegular) return false;
  // Read through the platform, whose descriptor a worker the host forks meanwhile does not keep.
  const auto bytes = platform::read_file(dot_git);
  if (!bytes) return false;
  std::istringstream in(*bytes);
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
