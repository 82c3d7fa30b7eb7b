// The timestamp text the library writes everywhere: "YYYY-MM-DDTHH:MM:SSZ", UTC, whole seconds.
#include <algorithm>
#include <array>
#include <chrono>

#include "common/settings_internal.hpp"
#include "orv/settings.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::sys_seconds kFirstTimestamp{
    std::chrono::sys_days{std::chrono::year{0} / std::chrono::January / 1}};
constexpr std::chrono::sys_seconds kLastTimestamp{
    std::chrono::sys_days{std::chrono::year{9999} / std::chrono::December / 31} + 86399s};

void append_digits(std::string& out, unsigned value, int width) {
  std::array<char, 4> digits{};
  for (int i = width - 1; i >= 0; --i, value /= 10) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

// The ASCII digits text[pos, pos + width) as a number; nothing if any is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t pos, std::size_t width) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

namespace detail {

std::string timestamp_of(std::chrono::system_clock::time_point time) {
  // floor, not duration_cast: the cast truncates toward zero, which would move a time before
  // 1970 to the later second.
  return format_timestamp(std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace detail

std::string now_timestamp() {
  return detail::timestamp_of(std::chrono::system_clock::now());
}

std::string format_timestamp(std::chrono::sys_seconds time) {
  time = std::clamp(time, kFirstTimestamp, kLastTimestamp);
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  std::string out;
  out.reserve(20);
  append_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += 'Z';
  return out;
}

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  auto hours = digits_at(text, 11, 2), minutes = digits_at(text, 14, 2),
       seconds = digits_at(text, 17, 2);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{*month}, std::chrono::day{*day}};
  if (!date.ok() || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{*hours} + std::chrono::minutes{*minutes} +
         std::chrono::seconds{*seconds};
}

std::optional<std::string> add_seconds(std::string_view text, std::int64_t seconds) {
  auto time = parse_timestamp(text);
  if (!time) return std::nullopt;
  // Any addend beyond the whole span of the form clamps the same way, and bounding it first
  // keeps the sum from overflowing.
  constexpr std::int64_t kSpan = (kLastTimestamp - kFirstTimestamp).count() + 1;
  return format_timestamp(*time + std::chrono::seconds{std::clamp(seconds, -kSpan, kSpan)});
}

}  // namespace orv
