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
  constexpr Nanos kDay = 86400 * kNanosPerSecond;
  const Nanos day = floorDiv(t, kDay), rest = floorMod(t, kDay);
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
  r.value = local;
  // Near the ends of the 64-bit range the offset can carry a time out of it.
  if (offset && (__builtin_sub_overflow(local, *offset * kNanosPerSecond, &r.value) || r.value == kNaT))
    return std::nullopt;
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

struct CivilDate {
  int year;
  int month;
  int day;
};

// The general parser. The tokens are read left to right into date parts
// (numbers and at most one month name), a time of day with AM/PM, and a zone;
// the date parts are then ordered into year, month and day.
class GeneralParser {
 public:
  explicit GeneralParser(const std::vector<Token>& toks) : toks_(toks) {}

  // Reads every token; false as soon as one does not fit.
  bool readTokens() {
    std::size_t i = 0;
    while (i < toks_.size()) {
      const Token::Kind kind = toks_[i].kind;
      const bool ok = kind == Token::Sym ? readSymbol(i) : kind == Token::Num ? readNumber(i) : readWord(i);
      if (!ok) return false;
    }
    return true;
  }

  // The instant (or the time alone) that the tokens read describe.
  std::optional<ParsedDateTime> result(DateOrder order) const {
    Nanos tod = 0;
    if (haveTime_) {
      auto t = clockTime();
      if (!t) return std::nullopt;
      tod = *t;
    }
    if (date_.empty()) {
      if (!haveTime_) return std::nullopt;
      return finish(tod, offset_, false);
    }
    auto d = orderedDate(order);
    if (!d) return std::nullopt;
    auto v = civilToNanos(d->year, static_cast<unsigned>(d->month), static_cast<unsigned>(d->day), tod);
    if (!v) return std::nullopt;
    return finish(*v, offset_, true);
  }

 private:
  bool symAt(std::size_t i, char c) const {
    return i < toks_.size() && toks_[i].kind == Token::Sym && toks_[i].text[0] == c;
  }
  bool numAt(std::size_t i) const { return i < toks_.size() && toks_[i].kind == Token::Num; }

  // A sign after a time or a zone word starts an offset; blanks and date
  // separators are passed over.
  bool readSymbol(std::size_t& i) {
    const char c = toks_[i].text[0];
    if ((c == '+' || c == '-') && (afterTime_ || zoneWord_) && numAt(i + 1)) {
      auto n = readOffset(i);
      if (!n) return false;
      i = *n;
      afterTime_ = true;
      zoneWord_ = false;
      return true;
    }
    if (c == ' ') {
      ++i;
      return true;
    }
    if (c == ',' || c == '/' || c == '-' || c == '.' || c == '_' || c == ';') {
      afterTime_ = false;
      zoneWord_ = false;
      ++i;
      return true;
    }
    return false;
  }

  // A number before ":" starts a time; otherwise it is a date part (or a
  // compact YYYYMMDD or YYYYMMDDhhmmss).
  bool readNumber(std::size_t& i) {
    zoneWord_ = false;
    if (symAt(i + 1, ':')) {
      auto n = readTime(i);
      if (!n) return false;
      i = *n;
      afterTime_ = true;
      return true;
    }
    afterTime_ = false;
    std::string_view d = toks_[i].text;
    if (d.size() == 8 && date_.empty()) {  // YYYYMMDD
      pushCompactDate(d);
    } else if (d.size() == 14 && date_.empty() && !haveTime_) {  // YYYYMMDDhhmmss
      pushCompactDate(d);
      hour_ = digitsValue(d.substr(8, 2));
      minute_ = digitsValue(d.substr(10, 2));
      second_ = digitsValue(d.substr(12, 2));
      haveTime_ = true;
    } else if (d.size() <= 4 && date_.size() < 3) {
      date_.push_back({digitsValue(d), d.size()});
    } else {
      return false;
    }
    ++i;
    return true;
  }

  void pushCompactDate(std::string_view d) {
    date_.push_back({digitsValue(d.substr(0, 4)), 4});
    date_.push_back({digitsValue(d.substr(4, 2)), 2});
    date_.push_back({digitsValue(d.substr(6, 2)), 2});
  }

  // Month names, the ISO "T", zone words, AM/PM and the words that may stand
  // around a date; an unknown capital abbreviation after a time is a zone we
  // cannot resolve.
  bool readWord(std::size_t& i) {
    std::string_view w = toks_[i].text;
    if (int m = monthFromWord(w)) {
      if (monthNamePos_ >= 0 || date_.size() >= 3) return false;
      monthNamePos_ = static_cast<int>(date_.size());
      date_.push_back({m, 0});
      afterTime_ = zoneWord_ = false;
      ++i;
      return true;
    }
    if (wordIs(w, "t") && !haveTime_ && numAt(i + 1)) {
      auto n = symAt(i + 2, ':') ? readTime(i + 1) : readCompactTime(i + 1);
      if (!n) return false;
      i = *n;
      afterTime_ = true;
      return true;
    }
    if (wordIs(w, "z") || wordIs(w, "utc") || wordIs(w, "gmt") || wordIs(w, "ut")) {
      if (offset_ && *offset_ != 0) return false;
      offset_ = 0;
      zoneWord_ = true;
      afterTime_ = false;
      ++i;
      return true;
    }
    if (wordIs(w, "am") || wordIs(w, "pm")) {
      if (!haveTime_ || ampm_) return false;
      ampm_ = wordIs(w, "am") ? 1 : 2;
      afterTime_ = true;
      ++i;
      return true;
    }
    if (isWeekday(w) || wordIs(w, "at") || wordIs(w, "on") || wordIs(w, "of") || wordIs(w, "and")) {
      afterTime_ = zoneWord_ = false;
      ++i;
      return true;
    }
    const bool ordinal = wordIs(w, "st") || wordIs(w, "nd") || wordIs(w, "rd") || wordIs(w, "th");
    if ((ordinal && i > 0 && toks_[i - 1].kind == Token::Num) || (afterTime_ && isUpperAbbreviation(w))) {
      ++i;
      return true;
    }
    return false;
  }

  // Reads H:M[:S[.f]] starting at the number at i; returns the index after it.
  std::optional<std::size_t> readTime(std::size_t i) {
    if (haveTime_ || toks_[i].text.size() > 2) return std::nullopt;
    hour_ = digitsValue(toks_[i].text);
    if (!symAt(i + 1, ':') || !numAt(i + 2) || toks_[i + 2].text.size() != 2) return std::nullopt;
    minute_ = digitsValue(toks_[i + 2].text);
    i += 3;
    if (symAt(i, ':')) {
      if (!numAt(i + 1) || toks_[i + 1].text.size() != 2) return std::nullopt;
      second_ = digitsValue(toks_[i + 1].text);
      i += 2;
      if ((symAt(i, '.') || symAt(i, ',')) && numAt(i + 1)) {
        frac_ = fractionNanos(toks_[i + 1].text);
        i += 2;
      }
    }
    haveTime_ = true;
    return i;
  }

  // Compact hh[mm[ss[.f]]] after an ISO "T".
  std::optional<std::size_t> readCompactTime(std::size_t i) {
    std::string_view d = toks_[i].text;
    if (haveTime_ || (d.size() != 2 && d.size() != 4 && d.size() != 6)) return std::nullopt;
    hour_ = digitsValue(d.substr(0, 2));
    if (d.size() >= 4) minute_ = digitsValue(d.substr(2, 2));
    if (d.size() == 6) second_ = digitsValue(d.substr(4, 2));
    ++i;
    if (d.size() == 6 && (symAt(i, '.') || symAt(i, ',')) && numAt(i + 1)) {
      frac_ = fractionNanos(toks_[i + 1].text);
      i += 2;
    }
    haveTime_ = true;
    return i;
  }

  // Reads a signed offset (hh, hhmm or hh:mm) at i (the sign); returns the index after it.
  std::optional<std::size_t> readOffset(std::size_t i) {
    int sign = toks_[i].text[0] == '-' ? -1 : 1;
    if (!numAt(i + 1) || offset_.value_or(0) != 0) return std::nullopt;
    std::string_view d = toks_[i + 1].text;
    int oh, om = 0;
    i += 2;
    if (d.size() == 4) {
      oh = digitsValue(d.substr(0, 2));
      om = digitsValue(d.substr(2, 2));
    } else if (d.size() <= 2) {
      oh = digitsValue(d);
      if (symAt(i, ':') && numAt(i + 1) && toks_[i + 1].text.size() == 2) {
        om = digitsValue(toks_[i + 1].text);
        i += 2;
      }
    } else {
      return std::nullopt;
    }
    if (oh > 18 || om > 59) return std::nullopt;
    offset_ = sign * (oh * 3600 + om * 60);
    return i;
  }

  // The time read, with AM/PM applied.
  std::optional<Nanos> clockTime() const {
    int hour = hour_;
    if (ampm_) {
      if (hour < 1 || hour > 12) return std::nullopt;
      if (ampm_ == 1 && hour == 12) hour = 0;
      if (ampm_ == 2 && hour != 12) hour += 12;
    }
    return timeOfDay(hour, minute_, second_, frac_);
  }

  // Year, month and day from the three date parts. With a month name, the
  // year is the number that looks like one (else the first for YMD, the
  // last otherwise). Numbers only: a year first (or YMD with short numbers)
  // reads year-month-day; a year last reads day and month in `order` (month
  // first unless DMY), swapped when the month cannot be one.
  std::optional<CivilDate> orderedDate(DateOrder order) const {
    if (date_.size() != 3) return std::nullopt;
    auto isYearLike = [](const DatePart& p) { return p.digits >= 3 || p.value > 31; };
    int year = 0, month = 0, day = 0;
    std::size_t yearDigits = 4;
    if (monthNamePos_ >= 0) {
      month = date_[monthNamePos_].value;
      std::array<DatePart, 2> nums{};
      std::size_t k = 0;
      for (std::size_t j = 0; j < 3; ++j)
        if (static_cast<int>(j) != monthNamePos_) nums[k++] = date_[j];
      bool firstYear = isYearLike(nums[0]) || (!isYearLike(nums[1]) && order == DateOrder::YMD);
      const DatePart& y = firstYear ? nums[0] : nums[1];
      const DatePart& d = firstYear ? nums[1] : nums[0];
      year = y.value;
      yearDigits = y.digits;
      day = d.value;
    } else {
      bool shortYear = date_[0].digits <= 2 && date_[2].digits <= 2 && date_[0].value <= 31 && date_[2].value <= 31;
      if (isYearLike(date_[0]) || (shortYear && order == DateOrder::YMD)) {
        year = date_[0].value;
        yearDigits = date_[0].digits;
        month = date_[1].value;
        day = date_[2].value;
      } else if (isYearLike(date_[2]) || shortYear) {
        year = date_[2].value;
        yearDigits = date_[2].digits;
        bool dayFirst = order == DateOrder::DMY;
        day = dayFirst ? date_[0].value : date_[1].value;
        month = dayFirst ? date_[1].value : date_[0].value;
        if (month > 12 && day <= 12) std::swap(month, day);
      } else {
        return std::nullopt;
      }
    }
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    return CivilDate{expandYear(year, yearDigits), month, day};
  }

  const std::vector<Token>& toks_;
  std::vector<DatePart> date_;
  int monthNamePos_ = -1;
  bool haveTime_ = false;
  int hour_ = 0, minute_ = 0, second_ = 0;
  Nanos frac_ = 0;
  int ampm_ = 0;  // 1 am, 2 pm
  std::optional<int> offset_;
  bool afterTime_ = false;  // the last meaningful token belonged to the time or its zone
  bool zoneWord_ = false;   // "UTC"/"GMT" just seen: a signed number is its offset
};

std::optional<ParsedDateTime> parseGeneral(std::string_view s, DateOrder order) {
  std::vector<Token> toks;
  toks.reserve(16);
  if (!tokenize(s, toks)) return std::nullopt;
  GeneralParser parser(toks);
  if (!parser.readTokens()) return std::nullopt;
  return parser.result(order);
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
