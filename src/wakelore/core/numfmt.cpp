#include "wakelore/core/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace wakelore {

void appendShortest(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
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
  if (neg) out += '-';
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else {
      std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
      if (nd <= intDigits) {
        out.append(digits, nd);
        out.append(intDigits - nd, '0');
        out += ".0";
      } else {
        out.append(digits, intDigits);
        out += '.';
        out.append(digits + intDigits, nd - intDigits);
      }
    }
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
}

std::string formatShortest(double v) {
  std::string s;
  appendShortest(s, v);
  return s;
}

void appendFloat(std::string& out, double v, int decimals, bool strip) {
  if (std::isnan(v)) return;
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  char* end = res.ptr;
  if (strip) {
    if (std::memchr(buf, '.', static_cast<std::size_t>(end - buf))) {
      while (end > buf && end[-1] == '0') --end;
      if (end > buf && end[-1] == '.') --end;
    }
    std::size_t n = static_cast<std::size_t>(end - buf);
    if ((n == 2 && buf[0] == '-' && buf[1] == '0') || (n == 1 && buf[0] == '-')) {
      out += '0';
      return;
    }
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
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
