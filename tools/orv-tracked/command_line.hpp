// The command line of orv-tracked: its commands and options (CLI11), the usage errors in the
// tool's own words, `help [COMMAND]`, and the description of the commands from which the manual
// page and the shell completions are written.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "generate.hpp"

namespace orv::cli {

// What the command line said, filled in by the parser.
struct Arguments {
  std::string agent;
  std::string message;
  std::string url;
  std::vector<std::string> paths;
  bool quiet = false;       // commit -q
  std::string project;      // commit --project
  bool from_stdin = false;  // commit --stdin
  bool force = false;       // sync now --force
  bool all = false;         // sync now --all
  bool json = false;
  std::int64_t max_count = -1;  // log -n; -1 when not given
  std::vector<std::string> help_words;
  std::string generate_kind;
  std::string generate_file;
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
  CLI::App* log;
  CLI::App* help;
  CLI::App* generate;  // hidden: __generate man|bash|zsh|fish [FILE]
};

// Defines every command and option on `app` (a fresh CLI::App) and where their values go.
Commands define_commands(CLI::App& app, Arguments& args, const std::string& version);

// For a parse that failed: the message in the tool's words ("orv-tracked: unknown command: comit
// (did you mean 'commit'?)"), the usage of the command being typed and where to read more, all
// on `err`. Returns kExitUsage.
int report_usage_error(const CLI::App& app, const CLI::ParseError& error, std::ostream& err);

// `help [COMMAND...]`: the help of the named command on `out`, the tool's own without words; a
// word that names no command is a usage error.
int run_help(const CLI::App& app, const std::vector<std::string>& words, Output io);

// `__generate KIND [FILE]`: the manual page or a shell's completion, written from `app`'s
// definitions to FILE or to `out`.
int run_generate(const CLI::App& app, const std::string& version, const std::string& kind,
                 const std::string& file, Output io);

// The visible commands and options of `app`, for the generators.
CommandDoc describe_commands(const CLI::App& app);

}  // namespace orv::cli
