/*
 * Decodes, checks, trims, escapes and lower-cases UTF-8 text that may hold invalid bytes. Forward
 * scans rest on decode_at, which yields either a code point with its byte length or the number of
 * bad bytes to step over, so a loop moves on through any input. quoted and to_lower take code
 * points through for_each_code_point and write them back with append_utf8, while character classes
 * come from utf8proc. Counting and cutting by code points skip decoding and look only at the top
 * two bits of a byte. No state is kept between calls.
 */
#include "text/utf8.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace orv::text {
namespace {

// Test `length` before using `code_point`: after a failure the latter is a skip distance, not a
// character.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the position do not start a valid sequence
};

// Decodes one UTF-8 sequence at bytes[pos]. On an invalid sequence, `length` is 0 and
// `code_point` holds the number of bytes of the maximal invalid subpart (at least 1).
Decoded decode_at(std::string_view bytes, std::size_t pos) noexcept {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise turn negative and
  // fail the range tests below. `pos` must be less than the size, since the lead byte is read
  // unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t needed;
  // Bounds for the first continuation byte only. Some leads narrow them: after 0xE0 a byte below
  // 0xA0 would spell a value under U+0800, which has a shorter form. Leads 0xC0 and 0xC1 are
  // refused outright for the same reason.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, 0};
  }

  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < needed; ++k, ++i) {
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      // Counts the lead and the continuation bytes accepted so far, not the byte that failed,
      // which may start a sequence of its own. For E2 82 41 this gives 2, and decoding resumes at
      // 41.
      return {static_cast<char32_t>(i - pos), 0};
    }
    value = (value << 6) | (byte(i) & 0x3F);
    // The narrowed range applied to the first continuation byte alone; later ones may be anything
    // from 0x80 to 0xBF.
    low = 0x80;
    high = 0xBF;
  }
  return {value, needed + 1};
}

// Decodes the code point that ends at bytes[end - 1] in valid UTF-8.
Decoded decode_before(std::string_view bytes, std::size_t end) noexcept {
  // `end` must be at least 1. The walk goes back over continuation bytes, at most three, as a
  // sequence has at most four bytes.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80 &&
         end - start < 4) {
    --start;
  }
  Decoded d = decode_at(bytes, start);
  if (d.length != end - start) return {static_cast<unsigned char>(bytes[end - 1]), 1};
  return d;
}

// Expects a value no higher than U+10FFFF and does not check it. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls f(code_point) for every code point of the text, decoded lossily.
template <class F>
void for_each_code_point(std::string_view bytes, F&& f) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Decoded d = decode_at(bytes, pos);
    if (d.length == 0) {
      f(char32_t{0xFFFD});
      pos += d.code_point;
    } else {
      f(d.code_point);
      pos += d.length;
    }
  }
}

bool is_grapheme_extend(char32_t c) {
  // utf8proc exposes Grapheme_Cluster_Break=Extend, which is Grapheme_Extend plus the five
  // emoji skin-tone modifiers.
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTEND;
}

// Decides what quoted may show as it is. Controls, format characters, unassigned code points and
// spaces other than U+0020 are refused because they would be invisible or ambiguous; extending
// marks are refused because they would attach to the character before them.
bool is_printable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return c == U' ';
    default:
      return !is_grapheme_extend(c);
  }
}

bool is_cased_letter(char32_t c) {
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
         category == UTF8PROC_CATEGORY_LT;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_at(bytes, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  // Valid text is copied whole; the rebuilding loop runs only when there is something to replace.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Decoded d = decode_at(bytes, pos);
    if (d.length == 0) {
      out.append(kReplacement);
      pos += d.code_point;
    } else {
      out.append(bytes.substr(pos, d.length));
      pos += d.length;
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    Decoded d = decode_before(text, end);
    if (!is_white_space(d.code_point)) break;
    end -= d.length;
  }
  return text.substr(0, end);
}

// Stops at the first invalid sequence, which counts as content. The result is a view into `text`,
// so the caller's storage must outlive it; text of white space alone gives an empty view.
std::string_view trim(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    Decoded d = decode_at(text, start);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  return trim_end(text.substr(start));
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for_each_code_point(text, [&](char32_t c) {
    switch (c) {
      case U'\\':
        out += "\\\\";
        return;
      case U'"':
        out += "\\\"";
        return;
      case U'\0':
        out += "\\0";
        return;
      case U'\t':
        out += "\\t";
        return;
      case U'\r':
        out += "\\r";
        return;
      case U'\n':
        out += "\\n";
        return;
      default:
        break;
    }
    if (is_printable(c)) {
      append_utf8(out, c);
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    char32_t v = c;
    do {
      digits[n++] = kHex[v & 0xF];
      v >>= 4;
    } while (v != 0);
    out += "\\u{";
    while (n > 0)
      out.push_back(digits[--n]);
    out.push_back('}');
  });
  out.push_back('"');
  return out;
}

std::string to_lower(std::string_view text) {
  // All code points are collected first because the sigma rule needs the neighbours on both sides,
  // in their original case.
  std::u32string points;
  points.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { points.push_back(c); });

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to two code points
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
      continue;
    }
    if (c == 0x3A3) {  // GREEK CAPITAL SIGMA: final form at the end of a word
      bool after_letter = i > 0 && is_cased_letter(points[i - 1]);
      bool before_letter = i + 1 < points.size() && is_cased_letter(points[i + 1]);
      // In "ΟΣ" the sigma follows a letter and none comes after, so it becomes U+03C2; a sigma
      // standing alone or before a letter becomes U+03C3.
      append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points when
// the text is valid.
std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t count = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts only where the next code point starts, so the last one kept retains its continuation
      // bytes. With bytes 61 C3 A9 62 and a count of 2, the cut falls at index 3.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Joins the non-blank lines with "; ", each stripped of outer spaces and tabs. CR and LF both end
// a line, so CRLF leaves an empty piece that is dropped: "a\r\n  b" gives "a; b".
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace orv::text
