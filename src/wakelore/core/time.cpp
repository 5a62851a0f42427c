#include "wakelore/core/time.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

namespace wakelore {

char* writeIsoMicros(char* p, Nanos t) {
  using namespace std::chrono;
  if (t == kNaT) return std::copy_n("NaT", 3, p);
  // Floor to whole days so instants before 1970 format correctly.
  Nanos day = t / (86400 * kNanosPerSecond);
  if (t % (86400 * kNanosPerSecond) < 0) --day;
  Nanos rest = t - day * 86400 * kNanosPerSecond;
  year_month_day ymd{sys_days{days{day}}};
  long long secs = rest / kNanosPerSecond;
  long long micros = (rest % kNanosPerSecond) / 1000;
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", year,
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                          (secs / 60) % 60, secs % 60, micros);
    return std::copy_n(buf, std::clamp(n, 0, static_cast<int>(kIsoMicrosMaxChars)), p);
  }
  // Written digit by digit: this runs once per row of every CSV output.
  auto put = [&](std::size_t at, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  p[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  p[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  p[10] = 'T';
  put(11, secs / 3600, 2);
  p[13] = ':';
  put(14, (secs / 60) % 60, 2);
  p[16] = ':';
  put(17, secs % 60, 2);
  p[19] = '.';
  put(20, micros, 6);
  p[26] = 'Z';
  return p + 27;
}

std::string formatIsoMicros(Nanos t) {
  char buf[kIsoMicrosMaxChars];
  return std::string(buf, writeIsoMicros(buf, t));
}

std::optional<DateOrder> dateOrderFromText(std::string_view text) {
  std::string up;
  for (char c : text) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up == "AUTO") return DateOrder::Auto;
  if (up == "DMY") return DateOrder::DMY;
  if (up == "MDY") return DateOrder::MDY;
  if (up == "YMD") return DateOrder::YMD;
  return std::nullopt;
}

const char* dateOrderName(DateOrder order) {
  switch (order) {
    case DateOrder::DMY: return "DMY";
    case DateOrder::MDY: return "MDY";
    case DateOrder::YMD: return "YMD";
    case DateOrder::Auto: break;
  }
  return "AUTO";
}

std::optional<Nanos> civilToNanos(int year, unsigned month, unsigned day, Nanos timeOfDay) {
  using namespace std::chrono;
  if (year < 1 || year > 9999) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  Nanos days = sys_days{ymd}.time_since_epoch().count();
  // Instants are nanoseconds in 64 bits: about the years 1678 to 2261.
  Nanos result;
  if (__builtin_mul_overflow(days, 86400 * kNanosPerSecond, &result) ||
      __builtin_add_overflow(result, timeOfDay, &result) || result == kNaT)
    return std::nullopt;
  return result;
}

namespace {

constexpr Nanos kNanosPerMinute = 60 * kNanosPerSecond;
constexpr Nanos kNanosPerHour = 60 * kNanosPerMinute;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Value of a run of at most 9 digits (callers check the length).
int digitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Fraction digits as nanoseconds (digits beyond nine are truncated).
Nanos fractionNanos(std::string_view digits) {
  Nanos v = 0;
  std::size_t i = 0;
  for (; i < digits.size() && i < 9; ++i) v = v * 10 + (digits[i] - '0');
  for (; i < 9; ++i) v *= 10;
  return v;
}

std::optional<Nanos> timeOfDay(int h, int m, int s, Nanos frac) {
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return h * kNanosPerHour + m * kNanosPerMinute + s * kNanosPerSecond + frac;
}

int expandYear(int value, std::size_t digits) {
  if (digits <= 2) return value < 70 ? 2000 + value : 1900 + value;
  return value;
}

std::optional<ParsedDateTime> finish(Nanos local, std::optional<int> offset, bool hasDate) {
  ParsedDateTime r;
  r.hasDate = hasDate;
  r.offsetSeconds = offset;
  r.value = offset ? local - *offset * kNanosPerSecond : local;
  return r;
}

// The common machine layout "YYYY-MM-DD[T ]HH:MM[:SS[.f]][Z|+hh:mm|+hhmm]" by position;
// nothing when the text has any other shape (the general parser then decides).
std::optional<ParsedDateTime> parseIsoFixed(std::string_view s) {
  auto digitsAt = [&](std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
      if (!isDigit(s[i])) return false;
    return true;
  };
  if (s.size() < 10 || !digitsAt(0, 4) || s[4] != '-' || !digitsAt(5, 2) || s[7] != '-' || !digitsAt(8, 2))
    return std::nullopt;
  int year = digitsValue(s.substr(0, 4));
  unsigned month = static_cast<unsigned>(digitsValue(s.substr(5, 2)));
  unsigned day = static_cast<unsigned>(digitsValue(s.substr(8, 2)));
  std::size_t p = 10;
  Nanos tod = 0;
  if (p < s.size()) {
    if ((s[p] != 'T' && s[p] != ' ') || !digitsAt(p + 1, 2) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digitsAt(p + 4, 2))
      return std::nullopt;
    int h = digitsValue(s.substr(p + 1, 2));
    int m = digitsValue(s.substr(p + 4, 2));
    int sec = 0;
    Nanos frac = 0;
    p += 6;
    if (p < s.size() && s[p] == ':') {
      if (!digitsAt(p + 1, 2)) return std::nullopt;
      sec = digitsValue(s.substr(p + 1, 2));
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        std::size_t q = p + 1;
        while (q < s.size() && isDigit(s[q])) ++q;
        if (q == p + 1) return std::nullopt;
        frac = fractionNanos(s.substr(p + 1, q - p - 1));
        p = q;
      }
    }
    auto t = timeOfDay(h, m, sec, frac);
    if (!t) return std::nullopt;
    tod = *t;
  }
  std::optional<int> offset;
  if (p < s.size()) {
    if (s[p] == 'Z' && p + 1 == s.size()) {
      offset = 0;
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1;
      std::string_view rest = s.substr(p + 1);
      int oh, om = 0;
      if (rest.size() == 2 && digitsAt(p + 1, 2)) {
        oh = digitsValue(rest);
      } else if (rest.size() == 4 && digitsAt(p + 1, 4)) {
        oh = digitsValue(rest.substr(0, 2));
        om = digitsValue(rest.substr(2, 2));
      } else if (rest.size() == 5 && rest[2] == ':' && digitsAt(p + 1, 2) && digitsAt(p + 4, 2)) {
        oh = digitsValue(rest.substr(0, 2));
        om = digitsValue(rest.substr(3, 2));
      } else {
        return std::nullopt;
      }
      if (oh > 18 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  auto v = civilToNanos(year, month, day, tod);
  if (!v) return std::nullopt;
  return finish(*v, offset, true);
}

struct Token {
  enum Kind { Num, Word, Sym } kind;
  std::string_view text;
};

// Splits into digit runs, letter runs and single other characters (blanks dropped,
// but a blank is kept as a " " symbol so that adjacency can be judged).
bool tokenize(std::string_view s, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    std::size_t j = i + 1;
    if (isDigit(c)) {
      while (j < s.size() && isDigit(s[j])) ++j;
      out.push_back({Token::Num, s.substr(i, j - i)});
    } else if (isAlpha(c)) {
      while (j < s.size() && isAlpha(s[j])) ++j;
      out.push_back({Token::Word, s.substr(i, j - i)});
    } else if (c == ' ' || c == '\t') {
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      out.push_back({Token::Sym, " "});
    } else {
      out.push_back({Token::Sym, s.substr(i, 1)});
    }
    i = j;
    if (out.size() > 64) return false;
  }
  return true;
}

bool wordIs(std::string_view w, std::string_view lowerName) {
  if (w.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (lower(w[i]) != lowerName[i]) return false;
  return true;
}

int monthFromWord(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kFull = {"january", "february", "march",     "april",
                                                             "may",     "june",     "july",      "august",
                                                             "september", "october", "november", "december"};
  for (int m = 0; m < 12; ++m) {
    if (wordIs(w, kFull[m]) || (w.size() == 3 && wordIs(w, kFull[m].substr(0, 3)))) return m + 1;
  }
  if (wordIs(w, "sept")) return 9;
  return 0;
}

bool isWeekday(std::string_view w) {
  static constexpr std::array<std::string_view, 7> kFull = {"monday", "tuesday", "wednesday", "thursday",
                                                            "friday", "saturday", "sunday"};
  for (auto d : kFull)
    if (wordIs(w, d) || (w.size() == 3 && wordIs(w, d.substr(0, 3)))) return true;
  return wordIs(w, "tues") || wordIs(w, "thur") || wordIs(w, "thurs");
}

bool isUpperAbbreviation(std::string_view w) {
  if (w.size() < 2 || w.size() > 5) return false;
  for (char c : w)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

struct DatePart {
  int value;
  std::size_t digits;  // 0 for a month name
};

std::optional<ParsedDateTime> parseGeneral(std::string_view s, DateOrder order) {
  std::vector<Token> toks;
  toks.reserve(16);
  if (!tokenize(s, toks)) return std::nullopt;

  std::vector<DatePart> date;
  int monthNamePos = -1;
  bool haveTime = false;
  int hour = 0, minute = 0, second = 0;
  Nanos frac = 0;
  int ampm = 0;  // 1 am, 2 pm
  std::optional<int> offset;
  bool afterTime = false;   // the last meaningful token belonged to the time or its zone
  bool zoneWord = false;    // "UTC"/"GMT" just seen: a signed number is its offset

  auto symAt = [&](std::size_t i, char c) {
    return i < toks.size() && toks[i].kind == Token::Sym && toks[i].text[0] == c;
  };
  auto numAt = [&](std::size_t i) { return i < toks.size() && toks[i].kind == Token::Num; };

  // Reads H:M[:S[.f]] starting at the number at i; returns the index after it.
  auto readTime = [&](std::size_t i) -> std::optional<std::size_t> {
    if (haveTime || toks[i].text.size() > 2) return std::nullopt;
    hour = digitsValue(toks[i].text);
    if (!symAt(i + 1, ':') || !numAt(i + 2) || toks[i + 2].text.size() != 2) return std::nullopt;
    minute = digitsValue(toks[i + 2].text);
    i += 3;
    if (symAt(i, ':')) {
      if (!numAt(i + 1) || toks[i + 1].text.size() != 2) return std::nullopt;
      second = digitsValue(toks[i + 1].text);
      i += 2;
      if ((symAt(i, '.') || symAt(i, ',')) && numAt(i + 1)) {
        frac = fractionNanos(toks[i + 1].text);
        i += 2;
      }
    }
    haveTime = true;
    return i;
  };
  // Compact hhmm[ss[.f]] after an ISO "T".
  auto readCompactTime = [&](std::size_t i) -> std::optional<std::size_t> {
    std::string_view d = toks[i].text;
    if (haveTime || (d.size() != 2 && d.size() != 4 && d.size() != 6)) return std::nullopt;
    hour = digitsValue(d.substr(0, 2));
    if (d.size() >= 4) minute = digitsValue(d.substr(2, 2));
    if (d.size() == 6) second = digitsValue(d.substr(4, 2));
    ++i;
    if (d.size() == 6 && (symAt(i, '.') || symAt(i, ',')) && numAt(i + 1)) {
      frac = fractionNanos(toks[i + 1].text);
      i += 2;
    }
    haveTime = true;
    return i;
  };
  // Reads a signed offset at i (the sign); returns the index after it.
  auto readOffset = [&](std::size_t i) -> std::optional<std::size_t> {
    int sign = toks[i].text[0] == '-' ? -1 : 1;
    if (!numAt(i + 1) || offset.value_or(0) != 0) return std::nullopt;
    std::string_view d = toks[i + 1].text;
    int oh, om = 0;
    i += 2;
    if (d.size() == 4) {
      oh = digitsValue(d.substr(0, 2));
      om = digitsValue(d.substr(2, 2));
    } else if (d.size() <= 2) {
      oh = digitsValue(d);
      if (symAt(i, ':') && numAt(i + 1) && toks[i + 1].text.size() == 2) {
        om = digitsValue(toks[i + 1].text);
        i += 2;
      }
    } else {
      return std::nullopt;
    }
    if (oh > 18 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    return i;
  };

  std::size_t i = 0;
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.kind == Token::Sym) {
      char c = t.text[0];
      if ((c == '+' || c == '-') && (afterTime || zoneWord) && numAt(i + 1)) {
        auto n = readOffset(i);
        if (!n) return std::nullopt;
        i = *n;
        afterTime = true;
        zoneWord = false;
        continue;
      }
      if (c == ' ') {
        ++i;
        continue;
      }
      if (c == ',' || c == '/' || c == '-' || c == '.' || c == '_' || c == ';') {
        afterTime = false;
        zoneWord = false;
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (t.kind == Token::Num) {
      zoneWord = false;
      if (symAt(i + 1, ':')) {
        auto n = readTime(i);
        if (!n) return std::nullopt;
        i = *n;
        afterTime = true;
        continue;
      }
      afterTime = false;
      std::string_view d = t.text;
      if (d.size() == 8 && date.empty()) {  // YYYYMMDD
        date.push_back({digitsValue(d.substr(0, 4)), 4});
        date.push_back({digitsValue(d.substr(4, 2)), 2});
        date.push_back({digitsValue(d.substr(6, 2)), 2});
      } else if (d.size() == 14 && date.empty() && !haveTime) {  // YYYYMMDDhhmmss
        date.push_back({digitsValue(d.substr(0, 4)), 4});
        date.push_back({digitsValue(d.substr(4, 2)), 2});
        date.push_back({digitsValue(d.substr(6, 2)), 2});
        hour = digitsValue(d.substr(8, 2));
        minute = digitsValue(d.substr(10, 2));
        second = digitsValue(d.substr(12, 2));
        haveTime = true;
      } else if (d.size() <= 4 && date.size() < 3) {
        date.push_back({digitsValue(d), d.size()});
      } else {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    // A word.
    std::string_view w = t.text;
    if (int m = monthFromWord(w)) {
      if (monthNamePos >= 0 || date.size() >= 3) return std::nullopt;
      monthNamePos = static_cast<int>(date.size());
      date.push_back({m, 0});
      afterTime = zoneWord = false;
      ++i;
      continue;
    }
    if (wordIs(w, "t") && !haveTime && numAt(i + 1)) {
      auto n = symAt(i + 2, ':') ? readTime(i + 1) : readCompactTime(i + 1);
      if (!n) return std::nullopt;
      i = *n;
      afterTime = true;
      continue;
    }
    if (wordIs(w, "z") || wordIs(w, "utc") || wordIs(w, "gmt") || wordIs(w, "ut")) {
      if (offset && *offset != 0) return std::nullopt;
      offset = 0;
      zoneWord = true;
      afterTime = false;
      ++i;
      continue;
    }
    if (wordIs(w, "am") || wordIs(w, "pm")) {
      if (!haveTime || ampm) return std::nullopt;
      ampm = wordIs(w, "am") ? 1 : 2;
      afterTime = true;
      ++i;
      continue;
    }
    if (isWeekday(w) || wordIs(w, "at") || wordIs(w, "on") || wordIs(w, "of") || wordIs(w, "and")) {
      afterTime = zoneWord = false;
      ++i;
      continue;
    }
    if ((wordIs(w, "st") || wordIs(w, "nd") || wordIs(w, "rd") || wordIs(w, "th")) && i > 0 &&
        toks[i - 1].kind == Token::Num) {
      ++i;
      continue;
    }
    if (afterTime && isUpperAbbreviation(w)) {  // a zone abbreviation we cannot resolve
      ++i;
      continue;
    }
    return std::nullopt;
  }

  Nanos tod = 0;
  if (haveTime) {
    if (ampm) {
      if (hour < 1 || hour > 12) return std::nullopt;
      if (ampm == 1 && hour == 12) hour = 0;
      if (ampm == 2 && hour != 12) hour += 12;
    }
    auto t = timeOfDay(hour, minute, second, frac);
    if (!t) return std::nullopt;
    tod = *t;
  }
  if (date.empty()) {
    if (!haveTime) return std::nullopt;
    return finish(tod, offset, false);
  }
  if (date.size() != 3) return std::nullopt;

  auto isYearLike = [](const DatePart& p) { return p.digits >= 3 || p.value > 31; };
  int year = 0;
  int month = 0;
  int day = 0;
  std::size_t yearDigits = 4;
  if (monthNamePos >= 0) {
    month = date[monthNamePos].value;
    std::array<DatePart, 2> nums{};
    std::size_t k = 0;
    for (std::size_t j = 0; j < 3; ++j)
      if (static_cast<int>(j) != monthNamePos) nums[k++] = date[j];
    bool firstYear = isYearLike(nums[0]) || (!isYearLike(nums[1]) && order == DateOrder::YMD);
    const DatePart& y = firstYear ? nums[0] : nums[1];
    const DatePart& d = firstYear ? nums[1] : nums[0];
    year = y.value;
    yearDigits = y.digits;
    day = d.value;
  } else {
    bool shortYear = date[0].digits <= 2 && date[2].digits <= 2 && date[0].value <= 31 && date[2].value <= 31;
    if (isYearLike(date[0]) || (shortYear && order == DateOrder::YMD)) {
      year = date[0].value;
      yearDigits = date[0].digits;
      month = date[1].value;
      day = date[2].value;
    } else if (isYearLike(date[2]) || shortYear) {
      year = date[2].value;
      yearDigits = date[2].digits;
      bool dayFirst = order == DateOrder::DMY;
      day = dayFirst ? date[0].value : date[1].value;
      month = dayFirst ? date[1].value : date[0].value;
      if (month > 12 && day <= 12) std::swap(month, day);
    } else {
      return std::nullopt;
    }
  }
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  auto v = civilToNanos(expandYear(year, yearDigits), static_cast<unsigned>(month), static_cast<unsigned>(day), tod);
  if (!v) return std::nullopt;
  return finish(*v, offset, true);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ParsedDateTime> parseDateTimeText(std::string_view text, DateOrder order) {
  text = trimBlanks(text);
  if (text.empty() || text.size() > 128) return std::nullopt;
  if (auto r = parseIsoFixed(text)) return r;
  return parseGeneral(text, order);
}

}  // namespace wakelore
