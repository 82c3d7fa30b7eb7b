// The manual page and the completions, written from a description of commands whose texts hold
// everything a shell or troff could take for syntax, then read by the real programs.
#include "generate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using orv::testing::CommandResult;
using orv::testing::run_command;

// A flag that stands in for an argument (sync now AGENT | --all): the usage shows them as
// alternatives, and zsh stops completing the argument once the flag is given.
TEST(Generate, AFlagInPlaceOfAnArgumentShowsAsItsAlternative) {
  CommandDoc now{"now", "sync now", "", {}, {{"AGENT", "an agent", false, false, false, {"--all"}}},
                 {}};
  now.options.push_back({{"--force"}, "", "force it"});
  now.options.push_back({{"--all"}, "", "every agent", {"AGENT"}});
  const CommandDoc tool{"orv-tracked", "the tool", "", {}, {}, {now}};
  const std::string page = man_page(tool, "keep it", "1.2.3", {});
  const std::string usage =
      "\\fBorv\\-tracked now\\fR [\\fB\\-\\-force\\fR] \\fIAGENT\\fR | \\fB\\-\\-all\\fR\n";
  EXPECT_NE(page.find(".nf\n" + usage), std::string::npos) << "in the synopsis\n" << page;
  EXPECT_NE(page.find(".SS " + usage), std::string::npos) << "above its options\n" << page;
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-all\\fR\nevery agent\n"), std::string::npos)
      << "still described with the options\n"
      << page;

  const std::string zsh = zsh_completion(tool);
  EXPECT_NE(zsh.find("'(--all 1)--all[every agent]'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("'(--force)--force[force it]'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("'::AGENT: '"), std::string::npos) << zsh;
}

// Read by bash, fish, zsh and groff: POSIX programs.
#ifndef _WIN32

// Texts that would run a command, end a quote, a bracket or an entry, or be a troff request, if
// the generators passed them on as they are.
const std::string kHostile = "it's \"$(touch pwned)\" `touch pwned` $HOME \\ [x]: {a,b} ; #";

CommandDoc hostile_tool() {
  CommandDoc leaf{"leaf", kHostile, "", {}, {{"AGENT", kHostile, true, false, false}}, {}};
  leaf.options.push_back({{"-h", "--help"}, "", "Print this help and exit"});
  leaf.options.push_back({{"-m", "--message"}, "MSG", kHostile});
  CommandDoc group{"group", kHostile, "", {{{"-h", "--help"}, "", "help"}}, {}, {leaf}};
  CommandDoc alpha{"alpha", ".first line\n'second line", kHostile, {{{"--json"}, "", kHostile}}, {},
                   {}};
  CommandDoc help{"help", "help", "", {}, {{"COMMAND", "a command", false, true, true}}, {}};
  CommandDoc tool{"orv-tracked",       kHostile, "", {{{"-V", "--version"}, "", "version"}}, {},
                  {alpha, group, help}};
  return tool;
}

class Generated : public ::testing::Test {
 protected:
  // The shells run here: a command substitution that got through would leave its file behind.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    fs::current_path(previous_);
    EXPECT_FALSE(fs::exists(dir_ / "pwned")) << "a description was run as a command";
  }
  std::string write(const std::string& name, const std::string& text) {
    orv::testing::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  static bool have(const std::string& program) {
    return run_command({"sh", "-c", "command -v " + program}).exit_code == 0;
  }

  orv::testing::TempDir dir_;
  fs::path previous_;
};

TEST_F(Generated, BashCompletesCommandsAndOptionsAndRunsNoText) {
  const std::string script = write("orv-tracked.bash", bash_completion(hostile_tool()));
  const std::string complete =
      "source '" + script +
      "'\n"
      "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orv_tracked;\n"
      "  printf '%s|' \"${COMPREPLY[@]}\"; printf '\\n'; }\n"
      "complete -p orv-tracked\n"
      "t orv-tracked ''\n"
      "t orv-tracked al\n"
      "t orv-tracked --v\n"
      "t orv-tracked group ''\n"
      "t orv-tracked group leaf -\n"
      "t orv-tracked group leaf -m ''\n"
      "t orv-tracked group leaf -- -\n"
      "t orv-tracked help ''\n"
      "t orv-tracked alpha ''\n";
  CommandResult result = run_command({"bash", "--norc", "--noprofile", "-c", complete});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "complete -F _orv_tracked orv-tracked\n"
            "alpha|group|help|\n"
            "alpha|\n"
            "--version|\n"
            "leaf|\n"
            "-h|--help|-m|--message|\n"
            "|\n"  // the message itself
            "|\n"  // after --, no options
            "alpha|group|help|\n"
            "|\n");
}

TEST_F(Generated, FishCompletesWithTheDescriptionsAsWritten) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string script = write("orv-tracked.fish", fish_completion(hostile_tool()));
  CommandResult result =
      run_command({"fish", "--no-config", "-c",
                   "source '" + script +
                       "'; complete -C'orv-tracked al'; complete -C'orv-tracked group leaf --m'"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "alpha\t.first line\n--message\t" + kHostile + "\n");
}

TEST_F(Generated, ZshReadsTheCompletionFunctionAndItsSpecsAsWritten) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string script = write("_orv-tracked", zsh_completion(hostile_tool()));
  CommandResult syntax = run_command({"zsh", "-n", script});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  // Sourced into a shell with the completion system, the file registers itself.
  CommandResult loaded =
      run_command({"zsh", "-f", "-c",
                   "autoload -Uz compinit && compinit -u -d '" + (dir_ / "zcompdump").string() +
                       "' && source '" + script + "' && print -r -- ${_comps[orv-tracked]}"});
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "_orv-tracked\n") << loaded.err;

  // What the functions hand to the completion system, with its two entry points replaced by
  // ones that print their arguments (and take the first state the function offers).
  CommandResult specs = run_command({"zsh", "-f", "-c",
                                     "compdef() { :; }; source '" + script +
                                         "'\n"
                                         "_arguments() { print -rl -- \"$@\"; state=command; }\n"
                                         "_describe() { print -rl -- \"${(@P)4}\"; }\n"
                                         "_orv-tracked; _orv-tracked_group_leaf"});
  ASSERT_EQ(specs.exit_code, 0) << specs.err;
  const std::string bracketed =
      "it's \"$(touch pwned)\" `touch pwned` $HOME \\\\ \\[x\\]: {a,b} ; #";
  EXPECT_EQ(specs.out,
            "-C\n-s\n-S\n"
            "(- *)-V[version]\n"
            "(- *)--version[version]\n"
            "1:command:->command\n"
            "*::argument:->argument\n"
            "alpha:.first line\n"
            "group:" +
                kHostile +
                "\n"
                "help:help\n"
                "-C\n-s\n-S\n"
                "(- *)-h[Print this help and exit]\n"
                "(- *)--help[Print this help and exit]\n"
                "(-m --message)-m+[" +
                bracketed +
                "]:MSG: \n"
                "(-m --message)--message=[" +
                bracketed +
                "]:MSG: \n"
                ":AGENT: \n");
}

TEST_F(Generated, TroffReadsTheManualPageWithoutAWarning) {
  if (!have("groff")) GTEST_SKIP() << "groff is not installed";
  const std::string page =
      write("orv-tracked.1", man_page(hostile_tool(), "keep it", "1.2.3",
                                      {{"EXIT STATUS", "0 success.\n\n.not a request"}}));
  CommandResult checked = run_command({"groff", "-man", "-Tutf8", "-ww", "-z", page});
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");
  CommandResult shown = run_command({"sh", "-c", "groff -man -Tascii -P-cbou '" + page + "'"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const std::string& text = shown.out;
  for (const std::string& expected :
       {std::string("orv-tracked - keep it"), std::string("orv-tracked 1.2.3"),
        std::string("orv-tracked group leaf [-m MSG] AGENT"),
        std::string(".first line 'second line"), std::string("-m, --message MSG"),
        std::string(".not a request"), std::string("EXIT STATUS"), std::string("$HOME \\ [x]")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("orv-tracked group ["), std::string::npos)
      << "a command with commands below it has no synopsis of its own\n"
      << text;
}
#endif

}  // namespace
}  // namespace orv::cli
