// orv-tracked: the tracked store from the command line. Parses the arguments and hands each
// command to its function in commands.cpp.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cwchar>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "orv/home.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

using namespace orv::cli;

constexpr const char* kFooter =
    "Exit status: 0 success; 1 the operation failed; 2 usage error; 3 broken environment\n"
    "(no usable home directory).\n"
#ifdef _WIN32
    "The home directory is %ORV_HOME%, else %LOCALAPPDATA%\\orv, else\n"
    "%USERPROFILE%\\AppData\\Local\\orv.";
#else
    "The home directory is $ORV_HOME, else $XDG_DATA_HOME/orv, else $HOME/.local/share/orv.";
#endif

// The arguments after the program name, as UTF-8. On Windows the C runtime's argv went through
// the ANSI code page, which cannot hold every character; the wide command line holds them all.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int length = static_cast<int>(std::wcslen(wide[i]));
    std::string arg(static_cast<std::size_t>(length) * 3, '\0');
    arg.resize(static_cast<std::size_t>(::WideCharToMultiByte(
        CP_UTF8, 0, wide[i], length, arg.data(), static_cast<int>(arg.size()), nullptr, nullptr)));
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// What the tool writes is the same bytes on every platform: standard output and error in text
// mode would turn each line feed into CR LF on Windows, and scripts would read different text.
void use_binary_output() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// The subcommand the parse reached, and the words that name it ("orv-tracked sync enable"),
// so that a usage error shows the usage of what was being typed.
std::pair<const CLI::App*, std::string> innermost(const CLI::App& app) {
  const CLI::App* current = &app;
  std::string words = app.get_name();
  for (auto selected = current->get_subcommands(); !selected.empty();
       selected = current->get_subcommands()) {
    current = selected.front();
    words += " " + current->get_name();
  }
  return {current, words};
}

int usage_error(const CLI::App& app, const CLI::ParseError& error) {
  auto [command, words] = innermost(app);
  std::string message = error.what();
  // CLI11 sets aside what it does not know and then reports what is missing (a subcommand, a
  // path): the word typed is the better clue.
  const auto left = command->remaining();
  if (!left.empty() && left.front().size() > 1 && left.front().starts_with("-")) {
    message = "unknown option: " + left.front();
    if (!command->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
      message += " (an argument that begins with '-' goes after --)";
    }
  } else if (!left.empty() && !command->get_subcommands({}).empty()) {
    message = "unknown command: " + left.front();
  }
  std::cerr << "orv-tracked: " << message << '\n'
            << CLI::Formatter().make_usage(command, words) << "Run '" << words
            << " --help' for more information.\n";
  return kExitUsage;
}

// What the command line said, filled in by the parser.
struct Arguments {
  std::string agent;
  std::string message;
  std::string url;
  std::vector<std::string> paths;
  bool json = false;
};

struct Commands {
  CLI::App* home;
  CLI::App* ensure;
  CLI::App* commit;
  CLI::App* status;
  CLI::App* enable;
  CLI::App* disable;
  CLI::App* now;
  CLI::App* agents;
};

Commands define_commands(CLI::App& app, Arguments& args) {
  app.set_version_flag("--version", std::string("orv-tracked ") + ORV_TRACKED_VERSION,
                       "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  // CLI11 reads "/x" as an option on Windows; a URL or path may begin with '/' there too, and
  // a command line means the same on every platform.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  Commands commands{};

  commands.home = app.add_subcommand("home", "Print the home directory");

  commands.ensure =
      app.add_subcommand("ensure", "Create the agent's worktree if needed; print its path");
  commands.ensure->add_option("AGENT", args.agent, "Agent id ([A-Za-z0-9_-]+)")->required();

  commands.commit = app.add_subcommand(
      "commit", "Commit the paths on the agent's branch, then sync it when sync is enabled");
  commands.commit->add_option("AGENT", args.agent, "Agent id ([A-Za-z0-9_-]+)")->required();
  commands.commit
      ->add_option("PATH", args.paths,
                   "Files to commit, relative to the agent's worktree or absolute; after --, "
                   "a path may begin with '-'")
      ->required();
  commands.commit->add_option("-m,--message", args.message,
                              "Commit message (default: empty); taken as given even when it "
                              "begins with '-'");

  auto* sync = app.add_subcommand("sync", "Show or change remote sync, or sync a branch now");
  sync->require_subcommand(1);
  commands.status = sync->add_subcommand(
      "status", "Print the stored sync record (a password in the remote URL shown as ***)");
  commands.status->footer(
      "For people: aligned lines, times also relative to now, absent fields as '-', and a\n"
      "password in the remote URL (scheme://user:password@host) shown as ***.\n"
      "With --json: the record exactly as settings.json stores it, password included.");
  commands.status->add_flag("--json", args.json,
                            "Print the record as the JSON object settings.json holds");
  commands.enable = sync->add_subcommand(
      "enable", "Set the state to \"enabled\" and the remote URL; other fields are kept");
  commands.enable->add_option("URL", args.url, "Remote repository URL or path")->required();
  commands.disable =
      sync->add_subcommand("disable", "Set the state to \"declined\"; other fields are kept");
  commands.now =
      sync->add_subcommand("now", "Sync the agent's branch with the remote now, as after a commit");
  commands.now->footer("Exits 1, saying why, when sync is not enabled, is backing off, or fails.");
  commands.now->add_option("AGENT", args.agent, "Agent id ([A-Za-z0-9_-]+)")->required();

  commands.agents = app.add_subcommand(
      "agents", "List agent worktrees: id, branch, last commit, commits not yet on the remote");
  commands.agents->footer(
      "The count is taken against the remote-tracking branch origin/a-<id>; a branch without\n"
      "one shows \"never pushed\".");

  // Set last, so that the subcommands, which copy their parent's settings when they are made,
  // keep their help to themselves.
  app.footer(kFooter);
  return commands;
}

int dispatch(const Commands& commands, const Arguments& args) {
  const Output io{std::cout, std::cerr};
  if (*commands.home) return run_home(io);
  if (*commands.ensure) return run_ensure(io, args.agent);
  if (*commands.commit) return run_commit(io, args.agent, args.paths, args.message);
  if (*commands.status) return run_sync_status(io, args.json);
  if (*commands.enable) return run_sync_enable(io, args.url);
  if (*commands.disable) return run_sync_disable(io);
  if (*commands.now) return run_sync_now(io, args.agent);
  if (*commands.agents) return run_agents(io);
  return kExitUsage;  // unreachable: the parser requires one of the commands above
}

}  // namespace

int main(int argc, char** argv) {
  use_binary_output();
  CLI::App app(
      "Keeps AI agents' durable memory in git: one worktree and branch (a-<id>) per agent, one "
      "stamped commit per payload, synced with a remote when enabled.",
      "orv-tracked");
  Arguments args;
  const Commands commands = define_commands(app, args);
  try {
    // CLI11 takes a vector of arguments last first.
    std::vector<std::string> args = utf8_arguments(argc, argv);
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error);
  }

  try {
    return dispatch(commands, args);
  } catch (const orv::FatalError& error) {
    std::cerr << "orv-tracked: " << error.what() << '\n';
    return kExitBrokenEnvironment;
  } catch (const std::exception& error) {
    std::cerr << "orv-tracked: " << error.what() << '\n';
    return kExitFailed;
  }
}
