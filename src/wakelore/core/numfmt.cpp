#include "wakelore/core/numfmt.h"

#include <algorithm>
#include <array>
#include <utility>
#include <charconv>
#include <cmath>
#include <cstdint>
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

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t pow10u(int d) { return d == 0 ? 1 : 10 * pow10u(d - 1); }

// "000" to "999", and how many zeros each ends with ("000" counts three).
struct DigitTriples {
  char text[1000][4];
  std::uint8_t trailingZeros[1000];
};
constexpr DigitTriples kTriples = [] {
  DigitTriples t{};
  for (int i = 0; i < 1000; ++i) {
    t.text[i][0] = static_cast<char>('0' + i / 100);
    t.text[i][1] = static_cast<char>('0' + i / 10 % 10);
    t.text[i][2] = static_cast<char>('0' + i % 10);
    int zeros = 0;
    for (int k = i, n = 0; n < 3 && k % 10 == 0; ++n, k /= 10) ++zeros;
    t.trailingZeros[i] = static_cast<std::uint8_t>(zeros);
  }
  return t;
}();

constexpr auto pow10Table = [] {
  std::array<std::uint64_t, 20> t{};
  for (int i = 0; i < 20; ++i) t[static_cast<std::size_t>(i)] = pow10u(i);
  return t;
}();

// Correctly rounded fixed text for the common case, without the general
// arbitrary-precision path: v * 10^d is computed with one rounding (10^d is
// exact up to 10^22), so its error is at most half an ulp. When the product's
// fraction lies clearly away from one half, rounding the product gives the same
// integer as rounding the exact decimal value. Near a half (including exact
// ties, which the general path rounds to even) and for large values this
// declines and returns nullptr. The digit count is a template argument so the
// divisions become multiplications.
template <int D>
char* writeFixedFast(char* p, double v, bool strip) {
  double x = std::fabs(v) * kPow10[D];
  if (!(x < 0x1p52)) return nullptr;
  auto whole = static_cast<std::uint64_t>(x);  // floor: x is not negative
  double frac = x - static_cast<double>(whole);  // exact below 2^52
  if (std::fabs(frac - 0.5) <= x * 0x1p-52) return nullptr;
  std::uint64_t n = whole + (frac > 0.5 ? 1 : 0);
  if (strip && n == 0) {
    *p = '0';  // "-0.000" and "0.000" both strip to "0"
    return p + 1;
  }
  if (std::signbit(v)) *p++ = '-';
  // Digits go straight to their places (building them elsewhere and copying
  // stalls on the copy). Readings are mostly below 100 with digits that vary
  // at random, so that case and the fraction are written without branches on
  // the digits: a mispredicted branch costs more than the few stores saved.
  constexpr std::uint64_t scale = pow10u(D);
  std::uint64_t ip = n / scale;
  char* q;
  if (ip < 100) {
    const char* pair = &kDigitPairs[ip * 2];
    const int single = ip < 10;
    p[0] = pair[single];
    p[1] = pair[1];
    q = p + 2 - single;
  } else {
    int intDigits = 3;
    while (intDigits < 20 && ip >= pow10Table[static_cast<std::size_t>(intDigits)]) ++intDigits;
    q = p + intDigits;
    char* w = q;
    while (ip >= 100) {
      auto pair = static_cast<std::size_t>(ip % 100) * 2;
      ip /= 100;
      *--w = kDigitPairs[pair + 1];
      *--w = kDigitPairs[pair];
    }
    if (ip >= 10) {
      *--w = kDigitPairs[ip * 2 + 1];
      *--w = kDigitPairs[ip * 2];
    } else {
      *--w = static_cast<char>('0' + ip);
    }
  }
  if constexpr (D > 0) {
    // All D digits are written; stripping only moves the end back over
    // trailing zeros (and the point when nothing is left after it). The
    // digits come three at a time from a table, from the right, so that they
    // do not wait on a chain of divisions by ten.
    std::uint64_t rest = n % scale;
    q[0] = '.';
    int zeros = 0;
    bool trailing = true;
    int i = D;
    for (; i >= 3; i -= 3) {
      const auto group = static_cast<std::size_t>(rest % 1000);
      rest /= 1000;
      std::memcpy(q + i - 2, kTriples.text[group], 3);
      zeros += trailing ? kTriples.trailingZeros[group] : 0;
      trailing &= group == 0;
    }
    for (; i > 0; --i) {
      const std::uint64_t digit = rest % 10;
      rest /= 10;
      q[i] = static_cast<char>('0' + digit);
      trailing &= digit == 0;
      zeros += trailing;
    }
    const int digits = strip ? D - zeros : D;
    q += digits > 0 ? digits + 1 : 0;
  }
  return q;
}

char* writeFloatGeneral(char* p, double v, int decimals, bool strip) {
  if (std::isnan(v)) return p;
  if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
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

// NaN and infinities fail the fast path's range check and go the general way.
template <int D>
char* writeFixed(char* p, double v, bool strip) {
  if (char* end = writeFixedFast<D>(p, v, strip)) return end;
  return writeFloatGeneral(p, v, D, strip);
}

template <std::size_t... D>
constexpr std::array<FixedWriter, sizeof...(D)> fixedWriterTable(std::index_sequence<D...>) {
  return {&writeFixed<static_cast<int>(D)>...};
}
constexpr auto kFixedWriters = fixedWriterTable(std::make_index_sequence<18>());

}  // namespace

FixedWriter fixedWriter(int decimals) {
  if (decimals >= 0 && static_cast<std::size_t>(decimals) < kFixedWriters.size())
    return kFixedWriters[static_cast<std::size_t>(decimals)];
  return nullptr;
}

char* writeFloat(char* p, double v, int decimals, bool strip) {
  decimals = std::clamp(decimals, 0, 100);
  if (FixedWriter w = fixedWriter(decimals)) return w(p, v, strip);
  return writeFloatGeneral(p, v, decimals, strip);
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
