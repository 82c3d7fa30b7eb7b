/*
 * Runs the git commands a sync is built from and turns their output into changed paths, object
 * contents, blob ids and index entries. Each Plumbing command is put together by call(), which
 * fixes the worktree, the index, the time limit and the housekeeping settings. Reads and blob
 * writes go to git in batches; answers are matched to requests by position, and a wrong number of
 * them is an error. When an object cache is set, objects() answers from it first, while
 * prefetch(), objects() and write_blobs() fill it. StoppedRunLock stands apart: it removes a lock
 * file that a stopped git run left behind.
 */
#include "common/sync/git_plumbing.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

// ":<old mode> <new mode> <old id> <new id> <status>\0<path>\0" per changed path.
bool read_change_header(std::string_view header, TreeChange& change) {
  // For ":100644 100644 <a> <b> M" the five fields are two modes, two ids and the status. Missing
  // fields come out empty, and an empty status rejects the header.
  if (header.size() < 2 || header[0] != ':') return false;
  header.remove_prefix(1);
  std::string_view fields[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = header.find(' ');
    fields[i] = header.substr(0, space);
    header = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
  }
  const auto entry = [](std::string_view mode, std::string_view oid) {
    TreeEntry e;
    // An added path has old mode 000000, so its "before" stays an empty entry; a deleted path has
    // the same for "after". The zero id that goes with it is dropped.
    if (mode.find_first_not_of('0') == std::string_view::npos) return e;  // absent
    e.mode = std::string(mode);
    e.oid = std::string(oid);
    return e;
  };
  // Both modes come before both ids, so the old side is fields 0 and 2 and the new side is fields
  // 1 and 3.
  change.before = entry(fields[0], fields[2]);
  change.after = entry(fields[1], fields[3]);
  if (fields[4].empty()) return false;
  // Only the letter is kept; a score after it, as in "R100", would be dropped.
  change.status = fields[4][0];
  return true;
}

}  // namespace

// The directories above a path, outermost first: "a/b/c" gives "a" and "a/b", and a path with no
// slash gives none.
std::vector<std::string> parent_dirs(const std::string& path) {
  std::vector<std::string> dirs;
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    dirs.push_back(path.substr(0, slash));
  }
  return dirs;
}

// Expects exactly one path per header, so the diff must be made with --no-renames: a rename record
// has two paths and would put the reader out of step. A record cut off before its second NUL ends
// the reading, and one with a bad header is skipped.
std::vector<TreeChange> parse_tree_changes(std::string_view raw) {
  std::vector<TreeChange> changes;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t header_end = raw.find('\0', at);
    if (header_end == std::string_view::npos) break;
    const std::size_t path_end = raw.find('\0', header_end + 1);
    if (path_end == std::string_view::npos) break;
    TreeChange change;
    change.path = std::string(raw.substr(header_end + 1, path_end - header_end - 1));
    if (read_change_header(raw.substr(at, header_end - at), change)) {
      changes.push_back(std::move(change));
    }
    at = path_end + 1;
  }
  return changes;
}

// The time limit is checked first, because the exit code of a run that was stopped says nothing
// about git's own verdict. Where standard error is blank, standard output serves as the message.
GitRunError run_failure(const platform::ProcessOutput& run) {
  if (run.timed_out) return GitRunError::timed_out();
  std::string text = text::decode_lossy(run.err);
  if (text::trim(text).empty()) text = text::decode_lossy(run.out);
  return GitRunError::non_zero_exit(std::move(text), run.exit_code);
}

// Must be built before the git run it watches, since it notes whether the lock already existed.
// The second initializer reads lock_, so lock_ has to be declared first in the class.
StoppedRunLock::StoppedRunLock(fs::path lock)
    : lock_(std::move(lock)), there_before_(platform::symlink_metadata(lock_).has_value()) {}

void StoppedRunLock::release_if_stopped(const GitRunError& failure) const {
  if (failure.kind() == GitRunError::Kind::TimedOut ||
      failure.kind() == GitRunError::Kind::Cancelled) {
    release();
  }
}

void StoppedRunLock::release_if_stopped(
    const Result<platform::ProcessOutput, GitRunError>& run) const {
  // In a raw run a timeout arrives as output with a flag set, while a cancellation arrives as an
  // error, so each side of the result needs its own test.
  if (run ? run->timed_out : run.error().kind() == GitRunError::Kind::Cancelled) release();
}

void StoppedRunLock::release() const {
  // A lock that was there before the run belongs to some other process, and removing it would let
  // two writers at the same file.
  if (there_before_) return;
  std::error_code ignored;
  fs::remove(lock_, ignored);
}

Plumbing::Plumbing(const fs::path& worktree, std::chrono::nanoseconds limit,
                   std::optional<fs::path> index)
    : worktree_(worktree), w_(platform::path_to_utf8_lossy(worktree)), limit_(limit) {
  if (index) index_ = platform::path_to_utf8_lossy(*index);
}

GitCall Plumbing::call(std::vector<std::string> args, std::optional<std::string_view> input,
                       EnvList env) const {
  // -C is an option of git itself and has to stand before the subcommand, hence the insertion at
  // the front.
  args.insert(args.begin(), {"-C", w_});
  // Points git at a separate index, so that commands which read or write the index leave the
  // worktree's own one alone.
  if (index_) env.emplace_back("GIT_INDEX_FILE", *index_);
  return {.args = std::move(args),
          .input = input,
          .limit = limit_,
          .env = std::move(env),
          // Nothing the sync runs may start git's housekeeping inside its limit.
          .config = {{"gc.auto", "0"}, {"maintenance.auto", "false"}}};
}

Result<std::string, GitRunError> Plumbing::run(std::vector<std::string> args,
                                               std::optional<std::string_view> input, EnvList env,
                                               EnvList config) const {
  GitCall c = call(std::move(args), input, std::move(env));
  // The caller's settings are added to the housekeeping ones from call() and do not replace them.
  c.config.insert(c.config.end(), config.begin(), config.end());
  return run_git_call(c);
}

// Gives standard output just as the process result holds it, which the NUL-separated and sized
// formats read here depend on. A timeout or a non-zero exit becomes an error.
Result<std::string, GitRunError> Plumbing::run_raw(std::vector<std::string> args,
                                                   std::optional<std::string_view> input,
                                                   EnvList env) const {
  auto ran = run_git_raw(call(std::move(args), input, std::move(env)));
  if (!ran) return unexpected(std::move(ran).error());
  if (ran->timed_out || ran->exit_code != 0) return unexpected(run_failure(*ran));
  return std::move(ran->out);
}

// For callers to whom a non-zero exit is an answer: exit code and timeout flag are left in the
// output for them to check.
Result<platform::ProcessOutput, GitRunError> Plumbing::run_any(
    std::vector<std::string> args) const {
  return run_git_raw(call(std::move(args), std::nullopt, {}));
}

Result<std::vector<TreeChange>, GitRunError> Plumbing::changes(std::string_view from,
                                                               std::string_view to) const {
  // -r lists files inside changed directories instead of the directories, and -z leaves unusual
  // paths unquoted. A rename shows up as a deletion and an addition.
  auto raw = run_raw({"diff-tree", "-r", "-z", "--no-renames", "--no-commit-id", std::string(from),
                      std::string(to)});
  if (!raw) return unexpected(std::move(raw).error());
  return parse_tree_changes(*raw);
}

// Each pair is (parent, commit), with an empty parent for a root commit. The result has one list
// per pair in the same order, so a single git run serves them all.
Result<std::vector<std::vector<TreeChange>>, GitRunError> Plumbing::commit_changes(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<std::vector<TreeChange>> all;
  if (pairs.empty()) return all;
  // "<commit> <parent>" asks for the commit's changes against that one parent, a lone
  // "<commit>" (--root) for a root commit's against the empty tree.
  std::string input;
  for (const auto& [from, to] : pairs)
    input += from.empty() ? to + "\n" : to + " " + from + "\n";
  // Each answer opens with the commit's id, also when nothing changed (--always); then one
  // record per changed path, as for a single pair.
  auto raw =
      run_raw({"diff-tree", "--stdin", "--always", "--root", "-r", "-z", "--no-renames"}, input);
  if (!raw) return unexpected(std::move(raw).error());
  const std::string_view out(*raw);
  std::size_t at = 0;
  bool read = true;
  while (read && at < out.size()) {
    const std::size_t header_end = out.find('\0', at);
    if (header_end == std::string_view::npos) break;
    if (out[at] != ':') {
      // A field that does not begin with ':' is a commit id, as no hex id can. It must equal the
      // commit of the next pair, so pairs have to hold full object ids; a short id or a branch
      // name would fail here.
      read =
          all.size() < pairs.size() && out.substr(at, header_end - at) == pairs[all.size()].second;
      all.emplace_back();
      at = header_end + 1;
      continue;
    }
    const std::size_t path_end = out.find('\0', header_end + 1);
    // A change before any commit id has no list to go into.
    if (path_end == std::string_view::npos || all.empty()) break;
    // The slice runs to the NUL after the path, inclusive, as the parser needs both NULs to accept
    // a record.
    for (auto& change : parse_tree_changes(out.substr(at, path_end + 1 - at)))
      all.back().push_back(std::move(change));
    at = path_end + 1;
  }
  // Leaving the loop early leaves `at` short of the end, so cut-off output is caught here along
  // with missing or unexpected commits.
  if (!read || at != out.size() || all.size() != pairs.size()) {
    return unexpected(GitRunError::non_zero_exit("diff-tree answered " +
                                                 std::to_string(all.size()) + " of " +
                                                 std::to_string(pairs.size()) + " commits"));
  }
  return all;
}

namespace {

// Whether a name stands for the same content whatever happens to the repository's refs: a full
// object id, or one followed by ":<path>".
bool fixed_name(std::string_view name) {
  // 40 hex digits make a SHA-1 id and 64 a SHA-256 id. "HEAD:file" stops at 4 and is refused,
  // since HEAD can move.
  const std::size_t end = std::min(name.find(':'), name.size());
  if (end != 40 && end != 64) return false;
  return name.substr(0, end).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Whether a name's answer is kept: an object id that is missing may yet arrive (a fetch); a path
// of a commit that is not there never will be.
bool keeps(const std::string& name, const std::optional<std::string>& content) {
  return fixed_name(name) && (content || name.find(':') != std::string::npos);
}

Result<std::vector<std::optional<std::string>>, GitRunError> Plumbing::read_objects(
    const std::vector<const std::string*>& names) const {
  std::vector<std::optional<std::string>> contents(names.size());
  if (names.empty()) return contents;
  std::string input;
  for (const std::string* name : names) {
    // A name is one line of input: one that holds a line feed cannot be asked for.
    input += name->find('\n') == std::string::npos ? *name : std::string("-");
    input += '\n';
  }
  auto raw = run_raw({"cat-file", "--batch"}, input);
  if (!raw) return unexpected(std::move(raw).error());
  // "<id> <type> <size>\n<content>\n" per object, "<name> missing\n" (or "ambiguous") for
  // one that is not there, in the order asked.
  std::string_view out(*raw);
  std::size_t answered = 0;
  while (!out.empty() && answered < names.size()) {
    const std::size_t eol = out.find('\n');
    if (eol == std::string_view::npos) break;
    const std::string_view header = out.substr(0, eol);
    out.remove_prefix(eol + 1);
    const std::size_t first = header.find(' ');
    const std::size_t second = header.find(' ', first == std::string_view::npos ? 0 : first + 1);
    // The slot is taken before the header is judged, so an object that is not there uses up its
    // place and stays empty.
    std::optional<std::string>& content = contents[answered++];
    if (first == std::string_view::npos || second == std::string_view::npos) continue;  // missing
    const std::uint64_t size =
        std::strtoull(std::string(header.substr(second + 1)).c_str(), nullptr, 10);
    // The size leaves out the line feed that git adds after the content: for "<id> blob 5" six
    // bytes must be there, five are kept and six are skipped.
    if (size + 1 > out.size()) {
      return unexpected(GitRunError::non_zero_exit("short object: " + std::string(header)));
    }
    content = std::string(out.substr(0, size));
    out.remove_prefix(size + 1);
  }
  if (answered != names.size()) {
    return unexpected(GitRunError::non_zero_exit("cat-file answered " + std::to_string(answered) +
                                                 " of " + std::to_string(names.size()) +
                                                 " objects"));
  }
  return contents;
}

Result<std::vector<std::optional<std::string>>, GitRunError> Plumbing::objects(
    const std::vector<std::string>& names) const {
  std::vector<std::optional<std::string>> contents(names.size());
  // Position k in asked, asked_names and the answer means the same name; asked[k] leads back to
  // its place in the result.
  std::vector<std::size_t> asked;  // the names not in the cache
  std::vector<const std::string*> asked_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto found = cache_ ? cache_->find(names[i]) : ObjectCache::iterator();
    if (cache_ && found != cache_->end()) {
      contents[i] = found->second;
    } else {
      asked.push_back(i);
      asked_names.push_back(&names[i]);
    }
  }
  auto read = read_objects(asked_names);
  if (!read) return unexpected(std::move(read).error());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::string& name = names[asked[k]];
    // The cache takes its copy first, because the next line moves the content away.
    if (cache_ && keeps(name, (*read)[k])) cache_->insert_or_assign(name, (*read)[k]);
    contents[asked[k]] = std::move((*read)[k]);
  }
  return contents;
}

// Loads many objects in one git run so that later objects() calls need none. Without a cache there
// is nowhere to keep them, so it does nothing.
Result<void, GitRunError> Plumbing::prefetch(const std::vector<std::string>& names) const {
  if (!cache_) return {};
  std::set<std::string_view> seen;
  std::vector<const std::string*> asked;
  for (const auto& name : names) {
    // Names that can change meaning are skipped, as their answers could not be kept, and a
    // repeated name is asked for once.
    if (fixed_name(name) && !cache_->contains(name) && seen.insert(name).second) {
      asked.push_back(&name);
    }
  }
  auto read = read_objects(asked);
  if (!read) return unexpected(std::move(read).error());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (keeps(*asked[k], (*read)[k])) cache_->insert_or_assign(*asked[k], std::move((*read)[k]));
  }
  return {};
}

Result<std::vector<std::string>, GitRunError> Plumbing::write_blobs(
    const std::vector<std::string>& contents) const {
  std::vector<std::string> ids;
  if (contents.empty()) return ids;
  // hash-object reads paths, not bytes, when given several: the contents go through temporary
  // files in the worktree's git directory, private to this sync.
  std::vector<fs::path> files;
  std::string list;
  const auto cleanup = [&files] {
    std::error_code ignored;
    for (const auto& f : files)
      fs::remove(f, ignored);
  };
  // The directory as git names it: the paths travel on standard input, where git reads them
  // in its own spelling.
  auto git_dir = run({"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return unexpected(std::move(git_dir).error());
  const fs::path dir = platform::path_from_utf8(*git_dir);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path file = dir / ("orv-merge-" + std::to_string(i));
    // Listed before it is written, so that cleanup also covers a file whose writing fails.
    files.push_back(file);
    if (auto written = replace_file(file, contents[i], {.durable = false}); !written) {
      cleanup();
      return unexpected(GitRunError::io(written.error()));
    }
    list += platform::path_to_utf8_lossy(file) + "\n";
  }
  // --no-filters stores the bytes as given; otherwise line-ending conversion or other filters set
  // for the repository could alter them.
  auto hashed = run({"hash-object", "-w", "--no-filters", "--stdin-paths"}, list);
  // Runs before the result is looked at, so the temporary files go whether or not hashing worked.
  cleanup();
  if (!hashed) return unexpected(std::move(hashed).error());
  std::string_view out(*hashed);
  while (!out.empty()) {
    const std::size_t eol = out.find('\n');
    ids.emplace_back(out.substr(0, eol));
    // The last id may come without a line feed after it.
    if (eol == std::string_view::npos) break;
    out.remove_prefix(eol + 1);
  }
  if (ids.size() != contents.size()) {
    return unexpected(GitRunError::non_zero_exit("hash-object gave " + std::to_string(ids.size()) +
                                                 " ids for " + std::to_string(contents.size())));
  }
  if (cache_) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The contents are already at hand, so reading a new blob back through objects() needs no
      // git run.
      if (fixed_name(ids[i])) cache_->insert_or_assign(ids[i], contents[i]);
    }
  }
  return ids;
}

// Sends all entries in one update-index run, each as "<mode> <id>", a tab, the path and a NUL. An
// entry that is not present is sent with mode 0, which tells git to remove the path.
Result<void, GitRunError> Plumbing::set_index_entries(
    const std::vector<std::pair<std::string, TreeEntry>>& entries) const {
  if (entries.empty()) return {};
  std::string input;
  for (const auto& [path, entry] : entries) {
    if (entry.present()) {
      input += entry.mode + " " + entry.oid;
    } else {
      input += "0 0000000000000000000000000000000000000000";
    }
    input += '\t';
    input += path;
    // With -z the NUL ends the record, so a path may itself hold a line feed.
    input += '\0';
  }
  auto set = run_raw({"update-index", "-z", "--index-info"}, input);
  if (!set) return unexpected(std::move(set).error());
  return {};
}

}  // namespace orv::detail
