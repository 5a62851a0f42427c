#pragma once
// Number texts shared by every writer.
#include <string>

namespace wakelore {

// Shortest text that reads back as the same double, in the familiar
// "repr" form: fixed notation for exponents -4..15 with at least one
// fraction digit ("12.0", "0.1"), scientific otherwise ("1e-05", "1.5e+16").
// "nan", "inf", "-inf" for the special values.
std::string formatShortest(double v);
// Appends formatShortest(v) to out (no allocation for the common case).
void appendShortest(std::string& out, double v);
// Writes formatShortest(v) at p (room for kShortestMaxChars) and returns the end.
inline constexpr int kShortestMaxChars = 40;
char* writeShortest(char* p, double v);

// Fixed-point text with `decimals` digits, correctly rounded from the binary
// value. With `strip`, trailing zeros and a trailing point go, and "-0" becomes "0".
// NaN gives "".
std::string formatFloat(double v, int decimals, bool strip);
void appendFloat(std::string& out, double v, int decimals, bool strip);
// Decimals above 100 are written as 100.
// Writes formatFloat(v, decimals, strip) at p (room for kFixedMaxChars) and returns the end.
inline constexpr int kFixedMaxChars = 440;  // 309 integer digits, sign, point, 100 decimals
char* writeFloat(char* p, double v, int decimals, bool strip);
// writeFloat for one number of decimals, resolved once for a column of
// values: (p, v, strip) -> end. nullptr for decimals outside 0..17.
using FixedWriter = char* (*)(char* p, double v, bool strip);
FixedWriter fixedWriter(int decimals);

// Native precision: the shortest text, "" for missing.
std::string formatFloatNative(double v);

}  // namespace wakelore

namespace wakelore {
// Whole number (rounded, halves to even) with "," between thousands: 1234567.4 -> "1,234,567".
std::string formatThousands(double v);
}  // namespace wakelore
