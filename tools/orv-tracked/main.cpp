// orv-tracked: the tracked store from the command line. Parses the arguments and hands each
// command to its function in commands.cpp.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "commands.hpp"
#include "interrupt.hpp"
#include "orv/home.hpp"
#include "orv/version.hpp"
#include "system.hpp"

namespace {

using namespace orv::cli;

// Each member of commands tests true once the parser has seen that command, and the first match
// decides. The result is the command's own exit status, which main still passes through
// exit_status_after_interrupt.
int dispatch(const CLI::App& app, const Commands& commands, const Arguments& args) {
  const Output io{std::cout, std::cerr};
  if (*commands.home) return run_home(io);
  if (*commands.ensure) return run_ensure(io, args.agent, args.json);
  if (*commands.commit) {
    // The values are matched by position, so their order here has to follow CommitRequest's.
    return run_commit(io, CommitRequest{args.agent, args.paths, args.message, args.quiet,
                                        args.project, args.from_stdin, args.json});
  }
  if (*commands.status) {
    // An AGENT given empty is an invalid id, not the store-wide record alone.
    const auto agent =
        commands.status->count("AGENT") > 0 ? std::optional<std::string>(args.agent) : std::nullopt;
    return run_sync_status(io, args.json, agent);
  }
  if (*commands.enable) return run_sync_enable(io, args.url, args.json);
  if (*commands.disable) return run_sync_disable(io);
  if (*commands.now) {
    return args.all ? run_sync_now_all(io, args.force)
                    : run_sync_now(io, args.agent, args.force, args.json);
  }
  if (*commands.agents) return run_agents(io, args.json, standard_output_is_terminal());
  if (*commands.log) {
    // A negative count becomes nullopt, while 0 stays an actual count of 0. The sign is tested
    // before the cast because -1 would otherwise turn into 18446744073709551615.
    const auto max_count =
        args.max_count < 0
            ? std::nullopt
            : std::optional<std::uint64_t>(static_cast<std::uint64_t>(args.max_count));
    return run_log(io, args.agent, max_count, args.json);
  }
  if (*commands.help) return run_help(app, args.help_words, io);
  if (*commands.generate) {
    return run_generate(app, ORV_TRACKED_VERSION_STRING, args.generate_kind, args.generate_file,
                        io);
  }
  return kExitUsage;  // unreachable: the parser requires one of the commands above
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before parsing, since --help, --version and usage errors already print from there.
  use_binary_output();
  CLI::App app(
      "Keeps AI agents' durable memory in git: one worktree and branch (a-<id>) per agent, one "
      "stamped commit per payload, synced with a remote when enabled.",
      "orv-tracked");
  Arguments args;
  const Commands commands = define_commands(app, args, ORV_TRACKED_VERSION_STRING);
  try {
    // CLI11 takes a vector of arguments last first.
    std::vector<std::string> words = utf8_arguments(argc, argv);
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::Success& done) {  // --help, --version
    // CLI11 derives Success from ParseError, so this handler has to stay first; below the other
    // one, --help would be reported as a usage error.
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    return report_usage_error(app, error, std::cerr);
  }

  try {
    stop_git_on_interrupt();
    // The interrupt handling is set up before any command runs, and the status is adjusted only
    // after dispatch returns. A command that throws skips that adjustment and gets its status from
    // the handlers below.
    return exit_status_after_interrupt(dispatch(app, commands, args));
  } catch (const orv::FatalError& error) {
    // Caught ahead of std::exception to keep a separate exit status for a broken environment.
    std::cerr << "orv-tracked: " << error.what() << '\n';
    return kExitBrokenEnvironment;
  } catch (const std::exception& error) {
    std::cerr << "orv-tracked: " << error.what() << '\n';
    return kExitFailed;
  }
}
