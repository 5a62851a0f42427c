#include "wakelore/core/numfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace wakelore {

char* writeShortest(char* p, double v) {
  if (std::isnan(v)) return std::copy_n("nan", 3, p);
  if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  auto ePos = s.find('e');
  std::string_view mant = s.substr(0, ePos);
  int exp = 0;
  std::from_chars(s.data() + ePos + 1 + (s[ePos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (neg) *p++ = '-';
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      *p++ = '0';
      *p++ = '.';
      p = std::fill_n(p, -exp - 1, '0');
      p = std::copy_n(digits, nd, p);
    } else {
      std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
      if (nd <= intDigits) {
        p = std::copy_n(digits, nd, p);
        p = std::fill_n(p, intDigits - nd, '0');
        *p++ = '.';
        *p++ = '0';
      } else {
        p = std::copy_n(digits, intDigits, p);
        *p++ = '.';
        p = std::copy_n(digits + intDigits, nd - intDigits, p);
      }
    }
  } else {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      p = std::copy_n(digits + 1, nd - 1, p);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, a).ptr;
  }
  return p;
}

void appendShortest(std::string& out, double v) {
  char buf[kShortestMaxChars];
  out.append(buf, static_cast<std::size_t>(writeShortest(buf, v) - buf));
}

std::string formatShortest(double v) {
  std::string s;
  appendShortest(s, v);
  return s;
}

char* writeFloat(char* p, double v, int decimals, bool strip) {
  if (std::isnan(v)) return p;
  if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
  decimals = std::clamp(decimals, 0, 100);
  char* begin = p;
  char* end = std::to_chars(p, p + kFixedMaxChars, v, std::chars_format::fixed, decimals).ptr;
  if (strip) {
    if (decimals > 0) {
      while (end > begin && end[-1] == '0') --end;
      if (end > begin && end[-1] == '.') --end;
    }
    std::size_t n = static_cast<std::size_t>(end - begin);
    if ((n == 2 && begin[0] == '-' && begin[1] == '0') || (n == 1 && begin[0] == '-')) {
      *begin = '0';
      return begin + 1;
    }
  }
  return end;
}

void appendFloat(std::string& out, double v, int decimals, bool strip) {
  char buf[kFixedMaxChars];
  out.append(buf, static_cast<std::size_t>(writeFloat(buf, v, decimals, strip) - buf));
}

std::string formatFloat(double v, int decimals, bool strip) {
  std::string s;
  appendFloat(s, v, decimals, strip);
  return s;
}

std::string formatFloatNative(double v) {
  if (std::isnan(v)) return "";
  return formatShortest(v);
}

}  // namespace wakelore

namespace wakelore {
std::string formatThousands(double v) {
  std::string digits = formatFloat(v, 0, false);
  if (digits.empty()) return digits;
  std::size_t start = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, start);
  std::size_t n = digits.size() - start;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[start + i];
  }
  return out;
}
}  // namespace wakelore
