#include "command_line.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "format.hpp"
#include "suggest.hpp"

namespace orv::cli {
namespace {

constexpr const char* kAgentHelp = "Agent id ([A-Za-z0-9_-]+)";
constexpr const char* kSummary = "keep AI agents' durable memory in git";
constexpr const char* kExitStatus =
    "0 success; 1 the operation failed (the reason on standard error);\n2 usage error; 3 broken "
    "environment (no usable home directory);\n130 interrupted (SIGINT), 143 terminated (SIGTERM).";
constexpr const char* kHome =
#ifdef _WIN32
    "The home directory is %ORV_HOME%, else %LOCALAPPDATA%\\orv, else\n"
    "%USERPROFILE%\\AppData\\Local\\orv.";
#else
    "The home directory is $ORV_HOME, else $XDG_DATA_HOME/orv, else $HOME/.local/share/orv.";
#endif

// The sections of the manual page that the terminal's help keeps to a line or two.
std::vector<ManualSection> manual_sections() {
  return {
      {"EXIT STATUS", kExitStatus},
      {"ENVIRONMENT",
       std::string(kHome) +
           "\n\nORV_HOME: the home directory of the store. XDG_DATA_HOME, HOME: where the home "
           "directory is without ORV_HOME.\n\ngit runs with LC_ALL=C and GIT_TERMINAL_PROMPT=0 "
           "added to the environment, and without git's repository, identity, date and pathspec "
           "variables (GIT_DIR, GIT_INDEX_FILE, GIT_AUTHOR_NAME, GIT_LITERAL_PATHSPECS, ...); "
           "everything else, credential helpers included, is the user's."},
      {"FILES",
       "<home>/settings.json: the remote-sync record, under its member \"sync\".\n\n"
       "<home>/psyches/tracked/seed: the bare repository every agent's worktree shares, with "
       "its configuration (the remote origin among it).\n\n"
       "<home>/psyches/tracked/agents/<id>: the worktree of agent <id>, on branch a-<id>.\n\n"
       "<home>/psyches/tracked/agents/<id>.sync.json: the agent's own sync record: the "
       "failures of its branch alone, which hold back this agent only."},
      {"SEE ALSO", "git(1), gitcredentials(7)"},
  };
}

// The words that name a command ("orv-tracked sync enable").
std::string command_words(const CLI::App& command) {
  std::string words = command.get_name();
  for (const CLI::App* parent = command.get_parent(); parent; parent = parent->get_parent()) {
    words = parent->get_name() + " " + words;
  }
  return words;
}

// The subcommand the parse reached.
const CLI::App* innermost(const CLI::App& app) {
  const CLI::App* current = &app;
  for (auto selected = current->get_subcommands(); !selected.empty();
       selected = current->get_subcommands()) {
    current = selected.front();
  }
  return current;
}

std::vector<const CLI::App*> visible_commands(const CLI::App& command) {
  return command.get_subcommands(
      [](const CLI::App* sub) { return !sub->get_group().empty() && !sub->get_disabled(); });
}

std::vector<std::string> visible_command_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : visible_commands(command))
    names.push_back(sub->get_name());
  return names;
}

std::string join(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

std::string unknown_command(const CLI::App& command, const std::string& word) {
  std::string message = "unknown command: " + word;
  if (auto meant = closest_match(word, visible_command_names(command))) {
    message += " (did you mean '" + *meant + "'?)";
  }
  return message;
}

std::string unknown_option(const CLI::App& command, const std::string& word) {
  std::string message = "unknown option: " + word;
  // Long names are compared without their dashes ("jsno" with "json"), so that the dashes do
  // not count as letters in common; a one-letter option has no near neighbour worth naming.
  if (word.starts_with("--")) {
    const std::string typed = word.substr(2, word.find('=') - 2);
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
      for (const auto& name : option->get_lnames())
        names.push_back(name);
    }
    if (auto meant = closest_match(typed, names)) {
      return message + " (did you mean '--" + *meant + "'?)";
    }
  }
  if (!command.get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
    message += " (an argument that begins with '-' goes after --)";
  }
  return message;
}

// CLI11's own messages begin with a capital and name its concepts ("A subcommand is
// required"); the tool says what is wrong in its own words, and for what it does not know
// keeps CLI11's text with a lower-case start.
std::string usage_message(const CLI::App& command, const CLI::ParseError& error) {
  // CLI11 sets aside what it does not know and then reports what is missing (a subcommand, a
  // path): the word typed is the better clue.
  const auto left = command.remaining();
  if (!left.empty() && left.front().size() > 1 && left.front().starts_with("-")) {
    return unknown_option(command, left.front());
  }
  if (!left.empty() && !visible_commands(command).empty()) {
    return unknown_command(command, left.front());
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    if (command.get_require_subcommand_min() > 0 && command.get_subcommands().empty()) {
      return "missing command: one of " + join(visible_command_names(command), ", ");
    }
    for (const CLI::Option* option : command.get_options()) {
      if (option->get_positional() && option->get_required() && option->count() == 0) {
        return "missing " + option->get_name();
      }
    }
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
    // "AGENT excludes --all"
    const std::string text = error.what();
    const std::size_t verb = text.find(" excludes ");
    if (verb != std::string::npos) {
      return text.substr(verb + 10) + " cannot be given with " + text.substr(0, verb);
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) && !left.empty()) {
    return (left.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") +
           join(left, " ");
  }
  std::string text = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // "--message: 1 required TEXT missing", "--message: At Most 1 required but received 2"
    const std::string name = text.substr(0, text.find(':'));
    if (text.find("missing") != std::string::npos) return name + " needs a value";
    if (text.find("At Most") != std::string::npos) return name + " given more than once";
  }
  // "Could not convert", not "KIND: ..." (a placeholder keeps its capitals).
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// CLI11's help without the options an option excludes in its column ("--all Excludes: AGENT"):
// the description says it in words, and the column stays a list of names.
class ToolFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    std::string text = CLI::Formatter::make_option_opts(option);
    // CLI11 writes the excluded options last.
    if (const auto at = text.find(" " + get_label("Excludes") + ":"); at != std::string::npos) {
      text.erase(at);
    }
    return text;
  }
};

// CLI11's help in the tool's words: commands are commands.
std::shared_ptr<CLI::Formatter> formatter() {
  auto formatter = std::make_shared<ToolFormatter>();
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("SUBCOMMANDS", "COMMANDS");
  formatter->label("Positionals", "Arguments");
  return formatter;
}

int usage_error(const CLI::App& command, const std::string& message, std::ostream& err) {
  const std::string words = command_words(command);
  err << "orv-tracked: " << message << '\n'
      << formatter()->make_usage(&command, words) << "Run '" << words
      << " --help' for more information.\n";
  return kExitUsage;
}

// -n takes a count of commits: CLI11 would otherwise explain a bad one in its own words.
CLI::Validator count_of_commits() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return c >= '0' && c <= '9';
        });
        return digits && text.size() <= 18 ? "" : "not a number of commits: " + text;
      },
      "");
}

// A project to stamp must be there: a mistyped one would be stamped by its last path component,
// as if it were a project.
CLI::Validator existing_directory() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::error_code ec;
        return std::filesystem::is_directory(path_from_text(text), ec) ? ""
                                                                       : "not a directory: " + text;
      },
      "");
}

}  // namespace

Commands define_commands(CLI::App& app, Arguments& args, const std::string& version) {
  // Subcommands copy their parent's formatter, group and settings when they are made: these
  // come first.
  app.formatter(formatter());
  app.group("Commands");
  app.set_version_flag("-V,--version", "orv-tracked " + version, "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  // CLI11 reads "/x" as an option on Windows; a URL or path may begin with '/' there too, and a
  // command line means the same on every platform.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  Commands commands{};

  commands.home = app.add_subcommand("home", "Print the home directory");

  commands.ensure =
      app.add_subcommand("ensure", "Create the agent's worktree if needed; print its path");
  commands.ensure->add_option("AGENT", args.agent, kAgentHelp)->type_name("")->required();
  commands.ensure->add_flag("--json", args.json,
                            "Print one JSON object: the agent, its branch and worktree");

  commands.commit = app.add_subcommand(
      "commit", "Commit the paths on the agent's branch, then sync it when sync is enabled");
  commands.commit->add_option("AGENT", args.agent, kAgentHelp)->type_name("")->required();
  commands.commit
      ->add_option("PATH", args.paths,
                   "Files to commit, relative to the agent's worktree or absolute; after --, "
                   "a path may begin with '-'")
      ->type_name("")
      ->required();
  commands.commit
      ->add_option("-m,--message", args.message,
                   "Commit message, taken as given even when it begins with '-' (default, and "
                   "for an empty one: \"update\" and the paths)")
      ->type_name("MSG");
  commands.commit->add_flag("-q,--quiet", args.quiet,
                            "Print nothing on success (by default: [a-AGENT <commit>] <subject>)");
  commands.commit
      ->add_option("--project", args.project,
                   "The project the commit's stamp describes (default: the current directory)")
      ->type_name("DIR")
      ->check(existing_directory());
  commands.commit->add_flag("--stdin", args.from_stdin,
                            "Write standard input to the one PATH in the agent's worktree, then "
                            "commit it, all under the agent's lock");
  commands.commit->add_flag("--json", args.json,
                            "Print one JSON object: the commit and what its sync did (a failure: "
                            "its code and message)");
  // A usage error, as any other wrong count of arguments: found before anything is read.
  commands.commit->callback([&args] {
    if (args.from_stdin && args.paths.size() != 1) {
      throw CLI::ValidationError("--stdin takes exactly one PATH, the file it writes");
    }
  });

  auto* sync = app.add_subcommand("sync", "Show or change remote sync, or sync a branch now");
  sync->require_subcommand(1);
  commands.status = sync->add_subcommand(
      "status", "Print the stored sync record and where the store's origin points");
  commands.status->footer(
      "For people: aligned lines, times also relative to now, absent fields as '-', and a\n"
      "password in a URL (scheme://user:password@host) shown as ***. The last line, origin_url,\n"
      "is the remote every agent's worktree pushes to, marked when it differs from remote_url.\n"
      "With AGENT, the agent's own record follows: the failures of its branch alone (the\n"
      "remote refused it, its replay failed), which hold back this agent only, and unpushed,\n"
      "the commits the remote lacks (all of its own when the branch was never pushed).\n"
      "With --json: one JSON object (see docs/cli-json.md), the record under \"sync\", the\n"
      "agent's under \"agent\", the password shown as *** there too.");
  commands.status->add_flag("--json", args.json, "Print one JSON object");
  commands.status
      ->add_option("AGENT", args.agent, "Also print this agent's own sync record ([A-Za-z0-9_-]+)")
      ->type_name("");
  commands.enable = sync->add_subcommand(
      "enable",
      "Set the state to \"enabled\" and the remote URL, and point the store's origin at it");
  commands.enable->add_option("URL", args.url, "Remote repository URL or path")
      ->type_name("")
      ->required();
  commands.enable->add_flag("--json", args.json,
                            "Print one JSON object: the URL and what became of origin");
  commands.enable->footer(
      "The other fields of the record are kept. origin lives in the seed repository's\n"
      "configuration, which every agent's worktree shares. A URL that begins with '-' goes\n"
      "after --. A password in the URL is stored in clear: prefer a credential helper\n"
      "(git help credentials).");
  commands.disable =
      sync->add_subcommand("disable", "Set the state to \"declined\"; other fields are kept");
  commands.now = sync->add_subcommand(
      "now",
      "Sync the agent's branch with the remote now, as after a commit (or, with --all, "
      "every agent with something to send)");
  commands.now->footer(
      "Exits 1, saying why, when sync is not enabled, is backing off (unless --force), or fails.\n"
      "With --all: every agent that has commits the remote lacks or a failure on its own\n"
      "record, in id order, one line each on standard output (\"quill: synced\", \"wren: not\n"
      "synced: ...\", \"lark: sync failed at the push: ...\"); nothing when none has. Exits 1\n"
      "when any did not reach the remote. For a runtime starting again after an outage.");
  CLI::Option* agent = commands.now->add_option("AGENT", args.agent, kAgentHelp)->type_name("");
  commands.now->add_flag("--force", args.force,
                         "Sync even while a back-off after failures is pending (for a remote "
                         "that has been mended)");
  commands.now
      ->add_flag("--all", args.all,
                 "Instead of AGENT: sync every agent with commits the remote lacks or a failure "
                 "on its own record")
      ->excludes(agent);
  commands.now
      ->add_flag("--json", args.json,
                 "Print one JSON object: what the sync did, or which gate stopped it (AGENT only)")
      ->excludes("--all");
  // AGENT is required unless --all stands in its place, which CLI11 cannot say.
  commands.now->callback([agent, &args] {
    if (agent->count() == 0 && !args.all) {
      throw CLI::RequiredError("missing AGENT (or --all for every agent with something to send)",
                               CLI::ExitCodes::RequiredError);
    }
  });

  commands.agents = app.add_subcommand(
      "agents",
      "List agent worktrees: id, branch, last commit, commits not yet on the remote, sync state");
  commands.agents->add_flag("--json", args.json, "Print one JSON object");
  commands.agents->footer(
      "Columns: AGENT, BRANCH, COMMIT, UNPUSHED, SYNC, SUBJECT (the header only on a terminal).\n"
      "The subject comes last, so that the columns before it are single words. UNPUSHED counts\n"
      "the commits that the remote-tracking branch origin/a-<id> lacks; \"-\" when there is\n"
      "none (never pushed). SYNC is the agent's own record: \"ok\" after a sync that reached\n"
      "the remote, \"failing(N)\" after N failures of its branch in a row, \"backing-off\"\n"
      "while its back-off is pending, \"-\" when nothing is recorded. Failures of the remote\n"
      "as a whole are in sync status.");

  commands.log = app.add_subcommand(
      "log", "Show the agent's commits, newest first, with the stamp each one carries");
  commands.log->add_option("AGENT", args.agent, kAgentHelp)->type_name("")->required();
  commands.log->add_option("-n,--max-count", args.max_count, "Show at most N commits")
      ->type_name("N")
      ->check(count_of_commits());
  commands.log->add_flag("--json", args.json, "Print one JSON object");
  commands.log->footer(
      "The stamp: the machine, the project, its branch and its head commit where the commit\n"
      "was made, read from the commit's trailers.");

  commands.help = app.add_subcommand("help", "Print the help of a command, or of orv-tracked");
  commands.help->add_option("COMMAND", args.help_words, "The command, e.g. \"sync enable\"")
      ->type_name("");

  commands.generate = app.add_subcommand("__generate", "Write the manual page or a completion");
  commands.generate->group("");
  commands.generate->add_option("KIND", args.generate_kind, "man, bash, zsh or fish")
      ->type_name("")
      ->required()
      ->check(CLI::IsMember({"man", "bash", "zsh", "fish"}));
  commands.generate->add_option("FILE", args.generate_file, "Where to write it")->type_name("");

  // Set last, so that the commands keep their help to themselves.
  app.footer(std::string("Exit status: ") + kExitStatus + "\n" + kHome);
  return commands;
}

int report_usage_error(const CLI::App& app, const CLI::ParseError& error, std::ostream& err) {
  const CLI::App* command = innermost(app);
  return usage_error(*command, usage_message(*command, error), err);
}

int run_help(const CLI::App& app, const std::vector<std::string>& words, Output io) {
  const CLI::App* command = &app;
  for (const auto& word : words) {
    const CLI::App* below = nullptr;
    for (const CLI::App* sub : visible_commands(*command)) {
      if (sub->get_name() == word) below = sub;
    }
    if (!below) {
      const CLI::App* help = innermost(app);
      return usage_error(*help, unknown_command(*command, word), io.err);
    }
    command = below;
  }
  // Not command->help(): that shows the help of the command the parse selected, here `help`.
  io.out << command->get_formatter()->make_help(command, command_words(*command),
                                                CLI::AppFormatMode::Normal);
  return kExitSuccess;
}

CommandDoc describe_commands(const CLI::App& app) {
  CommandDoc doc;
  doc.name = app.get_name();
  doc.description = app.get_description();
  doc.footer = app.get_footer();
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) {
      PositionalDoc described{option->get_name(), option->get_description(), option->get_required(),
                              option->get_items_expected_max() > 1, app.get_name() == "help"};
      // A flag that excludes an optional argument stands in its place (sync now --all).
      for (const CLI::Option* other : option->get_excludes()) {
        if (!other->get_positional() && !option->get_required()) {
          described.alternatives.push_back(other->get_name());
        }
      }
      doc.positionals.push_back(std::move(described));
      continue;
    }
    OptionDoc described;
    for (const auto& name : option->get_snames())
      described.names.push_back("-" + name);
    for (const auto& name : option->get_lnames())
      described.names.push_back("--" + name);
    if (option->get_type_size_max() > 0) described.value_name = option->get_type_name();
    described.description = option->get_description();
    for (const CLI::Option* other : option->get_excludes()) {
      if (other->get_positional()) described.excludes.push_back(other->get_name());
    }
    doc.options.push_back(std::move(described));
  }
  for (const CLI::App* sub : visible_commands(app))
    doc.commands.push_back(describe_commands(*sub));
  return doc;
}

int run_generate(const CLI::App& app, const std::string& version, const std::string& kind,
                 const std::string& file, Output io) {
  const CommandDoc tool = describe_commands(app);
  std::string text;
  if (kind == "man") text = man_page(tool, kSummary, version, manual_sections());
  if (kind == "bash") text = bash_completion(tool);
  if (kind == "zsh") text = zsh_completion(tool);
  if (kind == "fish") text = fish_completion(tool);
  if (file.empty()) {
    io.out << text;
    return kExitSuccess;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    io.err << "orv-tracked: cannot write " << file << '\n';
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace orv::cli
