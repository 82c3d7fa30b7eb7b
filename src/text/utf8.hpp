// UTF-8 text helpers shared by the library: validation, lossy decoding, White_Space trimming,
// the quoted (debug) form of a text, Unicode lower-casing, and folding lines into one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::text {

// Unicode replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with one U+FFFD (the
// Unicode standard's recommended practice). Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// The Unicode White_Space property (25 code points: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) noexcept;

// Removes White_Space code points from both ends / the end. Input must be valid UTF-8.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// The text between double quotes with \\, \", \0, \t, \r and \n escaped and every code point
// that is not printable (categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than U+0020, and
// Grapheme_Extend marks) written as \u{hex}. Invalid UTF-8 is decoded lossily first.
std::string quoted(std::string_view text);

// Full Unicode lower-casing (including U+0130 to "i" + U+0307 and the final-sigma rule).
// Invalid UTF-8 is decoded lossily first.
std::string to_lower(std::string_view text);

// Number of code points in valid UTF-8 text.
std::size_t count_code_points(std::string_view text) noexcept;

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count) noexcept;

// The text as one line, for a message that embeds git's standard error (which often spans
// several lines): its lines, each without the spaces and tabs at its ends, joined by "; ", with
// empty ones (and so the final line break) left out. CR, LF and CR LF all end a line.
std::string one_line(std::string_view text);

}  // namespace orv::text
