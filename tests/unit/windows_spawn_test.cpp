/*
 * Checks how a Windows process launch is put together as text: arguments quoted into one command
 * line, a sorted environment block, and the search path, extensions and file names tried when
 * looking for a program. Quoting is checked twice, against literal text and by splitting the line
 * again with parse_arguments, so a wrong expectation in the table would show up too. The
 * environment tests pass compare_names_ascii as the name order and look at the raw UTF-16 block,
 * or at its entries through entries_of. The tests work on strings alone and start no process.
 */
#include "platform/windows_spawn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::platform::windows {
namespace {

using namespace std::string_literals;

// The arguments after argv[0] as CommandLineToArgvW splits them, written from its documented
// rules rather than from our quoting: white space outside quotes separates arguments; 2n
// backslashes before a quote give n backslashes and the quote toggles quoting; 2n+1 give n and a
// literal quote; backslashes anywhere else are literal.
std::vector<std::u16string> parse_arguments(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
      ++i;
    if (i == line.size()) return args;
    std::u16string arg;
    bool quoted = false;
    // Separators end the argument only while quoted is false; an unclosed quote therefore runs to
    // the end of the line.
    while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      // What follows the run of backslashes decides its meaning, so it is counted first and judged
      // here. Three backslashes and a quote give 3 / 2 = 1 backslash, and since 3 % 2 = 1 the
      // quote is literal.
      if (i < line.size() && line[i] == u'"') {
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(u'"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, u'\\');
        // After a literal run the next character may be a separator outside quotes; it is left in
        // place so that the loop condition ends the argument there.
        if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
          arg.push_back(line[i++]);
        }
      }
    }
    // Pushed even when empty: a pair of quotes enters the loop but adds no character, and it must
    // still count as an argument.
    args.push_back(std::move(arg));
  }
}

std::u16string quote(std::u16string_view argument) {
  std::u16string line;
  append_quoted_argument(line, argument);
  return line;
}

struct QuotingCase {
  std::u16string argument;
  std::u16string expected;
};

TEST(AppendQuotedArgument, FollowsTheCommandLineToArgvWRules) {
  const std::vector<QuotingCase> cases = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"line\nfeed", u"\"line\nfeed\""},
      {u" ", u"\" \""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"\"", u"\"\\\"\""},
      // Backslashes not followed by a quote are literal, quoted or not.
      {u"a\\b", u"a\\b"},
      {u"\\\\server\\share\\", u"\\\\server\\share\\"},
      {u"a\\\\b c", u"\"a\\\\b c\""},
      // Before the closing quote, trailing backslashes are doubled.
      {u"C:\\Program Files\\", u"\"C:\\Program Files\\\\\""},
      {u"a b\\\\", u"\"a b\\\\\\\\\""},
      // Before an embedded quote: doubled, plus one that escapes the quote.
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"\\\"", u"\"\\\\\\\"\""},
      {u"\u00fcn\u00ef c\u00f6d\u00e9", u"\"\u00fcn\u00ef c\u00f6d\u00e9\""},
  };
  for (const auto& c : cases) {
    std::u16string line = quote(c.argument);
    EXPECT_EQ(line, c.expected);
    // Comparing with a one-element list also catches an argument that falls apart into two because
    // its white space was left unquoted.
    EXPECT_EQ(parse_arguments(line), std::vector<std::u16string>{c.argument});
  }
}

TEST(BuildCommandLine, EveryArgumentComesBackUnchanged) {
  // Besides empty, blank and backslash-heavy arguments, the list holds characters special to
  // cmd.exe. CommandLineToArgvW gives them no meaning, so they must pass through as they are.
  std::vector<std::u16string> args = {u"",       u"-C",   u"C:\\dir with space\\",
                                      u"\\",     u"\\\\", u"\\\"\\\\\"",
                                      u"x\"\"y", u"\t",   u"%PATH%",
                                      u"^&|<>",  u"end\\"};
  auto line = build_command_line(u"git", args);
  ASSERT_TRUE(line);
  // parse_arguments does not know the separate rules for argv[0], so the program and its space,
  // four characters, are checked here and cut off before parsing.
  ASSERT_EQ(line->rfind(u"git ", 0), 0u);
  EXPECT_EQ(parse_arguments(line->substr(4)), args);
}

TEST(BuildCommandLine, TheProgramIsQuotedOnlyWhenItMustBe) {
  EXPECT_EQ(build_command_line(u"git", {u"status"}), u"git status");
  EXPECT_EQ(build_command_line(u"git", {}), u"git");
  // argv[0] knows no escapes: a trailing backslash stays single inside its quotes.
  EXPECT_EQ(build_command_line(u"C:\\Program Files\\Git\\cmd\\git.exe", {u"a b"}),
            u"\"C:\\Program Files\\Git\\cmd\\git.exe\" \"a b\"");
  EXPECT_EQ(build_command_line(u"", {}), u"\"\"");
}

TEST(BuildCommandLine, RefusesWhatNoCommandLineCanCarry) {
  // argv[0] cannot escape a quote, and a NUL would end the line early. The NUL is added to a
  // std::u16string because a plain literal converted to a view would stop at it.
  EXPECT_FALSE(build_command_line(u"gi\"t", {}));
  EXPECT_FALSE(build_command_line(u"git"s + u'\0', {}));
  EXPECT_FALSE(build_command_line(u"git", {u"a"s + u'\0' + u"b"}));
}

// Lists the entries of a block in order, without their NULs. It relies on each entry being closed
// by a NUL.
std::vector<std::u16string> entries_of(const std::u16string& block) {
  std::vector<std::u16string> entries;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find(u'\0', pos);
    // A NUL right at pos is an empty entry, which marks the end of the block.
    if (end == pos) break;
    entries.push_back(block.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

TEST(BuildEnvironmentBlock, OverridesReplaceSameNamedEntriesWhateverTheirCase) {
  // The s suffix keeps the embedded NULs. The last entry is a drive's current directory, whose
  // name is =C: with a leading equals sign, so the first equals sign does not end the name.
  std::u16string inherited = u"Path=C:\\x\0windir=C:\\W\0=C:=C:\\cwd\0\0"s;
  auto block = build_environment_block(inherited, {{u"PATH", u"D:\\y"}, {u"NEW", u"1"}},
                                       compare_names_ascii);
  ASSERT_TRUE(block);
  // The override brings its spelling as well as its value: Path is gone and PATH stands in its
  // sorted place.
  EXPECT_EQ(*block, u"=C:=C:\\cwd\0NEW=1\0PATH=D:\\y\0windir=C:\\W\0\0"s);
}

TEST(BuildEnvironmentBlock, SortsByUpperCasedName) {
  // Upper-casing puts '_' (0x5F) after the letters; lower-casing would put it before them.
  std::u16string inherited = u"_X=1\0b=2\0A=3\0Z=4\0=D:=D:\\\0"s;
  auto block = build_environment_block(inherited, {}, compare_names_ascii);
  ASSERT_TRUE(block);
  // Compared as upper case the names start with = (0x3D), A (0x41), B (0x42), Z (0x5A) and _
  // (0x5F), yet b keeps its own spelling in the result.
  EXPECT_EQ(entries_of(*block),
            (std::vector<std::u16string>{u"=D:=D:\\", u"A=3", u"b=2", u"Z=4", u"_X=1"}));
}

TEST(BuildEnvironmentBlock, TheLastOfSameNamedOverridesWins) {
  auto block =
      build_environment_block(u"", {{u"A", u"1"}, {u"B", u"x"}, {u"a", u"2"}}, compare_names_ascii);
  ASSERT_TRUE(block);
  EXPECT_EQ(entries_of(*block), (std::vector<std::u16string>{u"a=2", u"B=x"}));
}

TEST(BuildEnvironmentBlock, EndsWithTwoNulsEvenWhenEmpty) {
  EXPECT_EQ(build_environment_block(u"", {}, compare_names_ascii), u"\0\0"s);
  // Nothing after the empty entry that ends the inherited list is read.
  EXPECT_EQ(build_environment_block(u"A=1\0\0B=2\0"s, {}, compare_names_ascii), u"A=1\0\0"s);
  // An empty value is not the same as a missing variable, so A= and B= both stay as entries.
  EXPECT_EQ(build_environment_block(u"A=\0"s, {{u"B", u""}}, compare_names_ascii), u"A=\0B=\0\0"s);
}

TEST(BuildEnvironmentBlock, RefusesOverridesThatWouldCorruptTheBlock) {
  // An equals sign or NUL would shift the borders of an entry: name A=B with value v would read
  // back as A with value B=v. The name =C: is refused as an override although inherited entries of
  // that form are kept.
  for (const auto& [name, value] : EnvOverrides{{u"", u"v"},
                                                {u"A=B", u"v"},
                                                {u"=C:", u"v"},
                                                {u"A"s + u'\0' + u"B", u"v"},
                                                {u"A", u"v"s + u'\0' + u"w"}}) {
    EXPECT_FALSE(build_environment_block(u"X=1\0"s, {{name, value}}, compare_names_ascii));
  }
}

TEST(SplitSearchPath, SplitsAtSemicolonsOutsideQuotes) {
  // Quotes are dropped and shield the semicolon between them; the empty entry between two
  // semicolons and the one after the last are skipped.
  EXPECT_EQ(split_search_path(u"C:\\a;;\"C:\\b;c\";C:\\d\\;"),
            (std::vector<std::u16string>{u"C:\\a", u"C:\\b;c", u"C:\\d\\"}));
  EXPECT_EQ(split_search_path(u"\"C:\\Program Files\\Git\\cmd\""),
            std::vector<std::u16string>{u"C:\\Program Files\\Git\\cmd"});
  EXPECT_TRUE(split_search_path(u"").empty());
}

TEST(ExecutableExtensions, KeepsOnlyWhatCreateProcessCanStart) {
  using List = std::vector<std::u16string>;
  // An unset list, an empty one and one with nothing startable left give the same default pair.
  // Duplicates are found regardless of case and the first spelling stays.
  EXPECT_EQ(executable_extensions(std::nullopt), (List{u".COM", u".EXE"}));
  EXPECT_EQ(executable_extensions(u".COM;.EXE;.BAT;.CMD;.VBS"), (List{u".COM", u".EXE"}));
  EXPECT_EQ(executable_extensions(u".exe;.bat;.EXE"), (List{u".exe"}));
  EXPECT_EQ(executable_extensions(u".BAT;.CMD"), (List{u".COM", u".EXE"}));
  EXPECT_EQ(executable_extensions(u""), (List{u".COM", u".EXE"}));
}

TEST(CandidateFileNames, AppendsExtensionsUnlessOneIsThere) {
  using List = std::vector<std::u16string>;
  const List extensions = {u".COM", u".EXE"};
  EXPECT_EQ(candidate_file_names(u"git", extensions), (List{u"git.COM", u"git.EXE"}));
  EXPECT_EQ(candidate_file_names(u"git.exe", extensions), (List{u"git.exe"}));
  EXPECT_EQ(candidate_file_names(u"git-lfs.1", extensions),
            (List{u"git-lfs.1.COM", u"git-lfs.1.EXE"}));
  // A name that is nothing but an extension has no stem, so it is treated as a bare name and still
  // gets both extensions.
  EXPECT_EQ(candidate_file_names(u".exe", extensions), (List{u".exe.COM", u".exe.EXE"}));
}

TEST(NamesAPath, BareNamesAreSearchedForEverythingElseIsAPath) {
  EXPECT_FALSE(names_a_path(u"git"));
  EXPECT_FALSE(names_a_path(u"git.exe"));
  EXPECT_TRUE(names_a_path(u".\\git"));
  EXPECT_TRUE(names_a_path(u"tools/git"));
  // No separator here, but the drive prefix makes it relative to the current directory of drive C.
  EXPECT_TRUE(names_a_path(u"C:git"));
}

}  // namespace
}  // namespace orv::platform::windows
