// Records one note for the agent "quill": its worktree, a payload commit, and the sync of the
// commit to the remote named on the command line.
#include <iostream>
#include <string>

#include "orv/settings.hpp"
#include "orv/tracked.hpp"

int fail(const std::string& why) {
  std::cerr << "consumer: " << why << '\n';
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: consumer REMOTE-URL");

  // Once, when the user agrees to sync: from then on every commit is followed by a sync.
  auto saved = orv::update_sync_settings([&](orv::SyncSettings& sync) {
    sync.state = orv::SyncState::Enabled;
    sync.remote_url = argv[1];
  });
  if (!saved) return fail("cannot save the settings: " + saved.error().message());

  // The agent's files, written into its worktree and committed in one call: under the agent's
  // lock, and never through a link that whoever can push to the remote may have put there.
  auto committed =
      orv::commit_agent_files("quill", {{"notes.md", "remember the milk\n"}}, "first note");
  if (!committed) return fail(committed.error().message());

  // The commit stands whatever the sync did; how the sync went is in the settings.
  const orv::SyncSettings sync = orv::load_sync_settings();
  std::cout << "committed; failed syncs in a row: " << sync.consecutive_failures << '\n';
  return sync.consecutive_failures == 0 ? 0 : 1;
}
