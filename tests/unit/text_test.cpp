/*
 * Checks the UTF-8 text helpers on fixed inputs: lossy decoding and validation, trimming, debug
 * quoting, lower-casing, counting and cutting by code point, and folding a message into one line.
 * Most tests walk a table of input and expected output, and the failure message shows the input
 * through quoted, which has its own test here. The tests share only one constant string, so they
 * can run in any order. Non-ASCII text is written as byte escapes, which makes the exact encoding
 * under test visible.
 */
#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace orv::text {
namespace {

// Held as a std::string so that table entries can be built with +, as in "a" + R + "b".
const std::string R(kReplacement);

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(DecodeLossy, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  // The literal after \xFF is split because a hex escape takes every hex digit that follows, so
  // "\xFFb" would be read as one escape. In the standard's example, F1 80 80, E1 80 and C2 are
  // each a cut-off sequence and give one replacement apiece, while the later lone 80, 80 and BF
  // give one each.
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82", R},
      {"\xE2\x82"
       "x",
       R + "x"},
      // Overlong encodings and surrogates: every byte on its own.
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", R + R + R + R},
      // The example of the Unicode standard (chapter 3, U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.input), c.expected) << orv::text::quoted(c.input);
    // Decoding changes a string exactly when it holds invalid bytes, so the same table also yields
    // the expected validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << orv::text::quoted(c.input);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80value\xE2\x80\xA8"), "value");  // NBSP, U+3000, U+2028
  EXPECT_EQ(trim("\xC2\x85x\xE1\x9A\x80"), "x");                      // U+0085, U+1680
  EXPECT_EQ(trim(" \n "), "");
  // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_end("  x  "), "  x");
}

TEST(Quoted, EscapesLikeADebugForm) {
  // The explicit length 6 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after the quote character. An invalid byte comes out as a literal U+FFFD, not
  // as an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "\"a b\""},
      {std::string("\\\"\0\t\r\n", 6), R"("\\\"\0\t\r\n")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute accent
      {"\xE2\x80\x8B", R"("\u{200b}")"},             // ZERO WIDTH SPACE (Cf)
      {"\xC2\xA0", R"("\u{a0}")"},                   // NO-BREAK SPACE (Zs)
      {"\xE2\x80\xA8", R"("\u{2028}")"},             // LINE SEPARATOR (Zl)
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use (Co)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // an emoji is printable
      {"'", "\"'\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(orv::text::quoted(input), expected);
}

TEST(ToLower, FullUnicodeLowerCasing) {
  EXPECT_EQ(to_lower("Fatal: Already EXISTS"), "fatal: already exists");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // The result can be longer than the input: two bytes become three, an i followed by U+0307.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                                   // U+0130
  // Sigma depends on its neighbours: at the end of a word it becomes CF 82, standing alone CF 83,
  // so mapping each code point by itself would fail here.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3 \xCE\xA3"), "\xCE\xBF\xCF\x82 \xCF\x83");  // final sigma
}

TEST(CodePoints, CountAndCutAtCodePointBoundaries) {
  // Seven bytes, 1 + 2 + 4, make three code points; the first two of them take three bytes.
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(first_code_points("a\xC3\xA9\xF0\x9F\x98\x80", 2), "a\xC3\xA9");
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(first_code_points("ab", 5), "ab");
}

TEST(Text, OneLineJoinsTheLinesOfAMessage) {
  // Both \r and \n end a line, lines left blank add no separator, and white space at a line's end
  // goes while inner runs stay. The \xFF passes through unchanged, as no decoding takes place.
  const struct {
    std::string_view text, expected;
  } cases[] = {
      {"fatal: disk on fire\n", "fatal: disk on fire"},
      {"Preparing worktree (new branch 'a-x')\nfatal: could not create directory\n",
       "Preparing worktree (new branch 'a-x'); fatal: could not create directory"},
      {"error: one\r\nhint:   indented\t\r\n\nhint: after an empty line",
       "error: one; hint:   indented; hint: after an empty line"},
      {"progress 10%\rprogress 100%\r", "progress 10%; progress 100%"},
      {"  \n\t\n", ""},
      {"", ""},
      {"caf\xC3\xA9 \xFF\nsecond", "caf\xC3\xA9 \xFF; second"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.text), c.expected) << quoted(c.text);
  }
}

}  // namespace
}  // namespace orv::text
