// The manual page and the shell completions of orv-tracked, written from a description of its
// commands that the tool takes from its own command-line definitions, so that neither can
// drift from what the tool accepts. Pure functions of their inputs.
#pragma once

#include <string>
#include <vector>

namespace orv::cli {

struct OptionDoc {
  std::vector<std::string> names;  // as typed: "-m", "--message"
  std::string value_name;          // "MSG"; empty for a flag
  std::string description;
  std::vector<std::string> excludes = {};  // the arguments it cannot go with, by name ("AGENT")
};

struct PositionalDoc {
  std::string name;  // "AGENT"
  std::string description;
  bool required = true;
  bool repeats = false;        // takes one or more words (PATH...)
  bool names_command = false;  // a word completed from the tool's commands (help COMMAND)
  // Flags given in its place ("--all" for `sync now AGENT`): the command takes the argument or
  // one of them, so that neither is optional on its own.
  std::vector<std::string> alternatives = {};
};

struct CommandDoc {
  std::string name;  // "orv-tracked" for the tool itself, else the command's word ("status")
  std::string description;
  std::string footer;  // further paragraphs of the command's help; may be empty
  std::vector<OptionDoc> options;
  std::vector<PositionalDoc> positionals;
  std::vector<CommandDoc> commands;  // the commands below this one (sync: status, enable, ...)
};

// A section of the manual page after the commands, e.g. {"EXIT STATUS", "..."}. Paragraphs of
// the text are separated by an empty line.
struct ManualSection {
  std::string title;
  std::string text;
};

// The manual page in section 1, as troff with the man macros: NAME (the tool's name and
// `summary`), SYNOPSIS, DESCRIPTION (the tool's description), COMMANDS (every command that has
// none below it, with its options, arguments and footer), OPTIONS (the tool's own), then
// `sections`. An argument with alternatives shows as "AGENT | --all" in the usage lines, and the
// flags standing in for it are not listed among the options there. The tool's own footer is left out: `sections` are where its matter belongs.
// `version` goes into the page's header.
std::string man_page(const CommandDoc& tool, const std::string& summary, const std::string& version,
                     const std::vector<ManualSection>& sections);

// A bash completion script: defines _orv_tracked and registers it with `complete -F` for the
// tool's name. Needs no bash-completion package.
std::string bash_completion(const CommandDoc& tool);

// A zsh completion function (#compdef), for a directory on $fpath. An option that excludes an
// argument stops its completion once given.
std::string zsh_completion(const CommandDoc& tool);

// fish completions, for fish's vendor_completions.d.
std::string fish_completion(const CommandDoc& tool);

}  // namespace orv::cli
