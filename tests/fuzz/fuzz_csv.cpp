// Fuzzes the delimited-text tokenizer (strict and tolerant passes, with reading
// options taken from the first bytes) and the date-time text parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wakelore/core/errors.h"
#include "wakelore/core/time.h"
#include "wakelore/input/csvparse.h"

// Spends the first two bytes on reading options and parses the rest twice with them, strict then
// tolerant. Either pass may throw WakeloreError, but a column whose length differs from the row
// count traps. The same text then goes to the date-time parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t more = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  CsvReadOptions o;
  static constexpr char kSeps[] = {',', ';', '\t', ' ', '|', '"', '#', '\n'};
  o.sep = kSeps[flags & 7];
  o.decimal = (flags & 8) ? ',' : '.';
  o.encoding = (flags & 16) ? TextEncoding::Latin1 : TextEncoding::Utf8;
  o.skipinitialspace = flags & 32;
  if (flags & 64) o.comment = '#';
  o.header = !(flags & 128);
  o.quotechar = (more & 1) ? '\0' : '"';
  o.indexCol.kind = static_cast<IndexCol::Kind>((more >> 1) % 2);
  // Row limit and skip count share their upper bits: 0xAC gives nrows 10 and skiprows 5.
  if (more & 8) o.nrows = more >> 4;
  if (more & 4) o.skiprows = more >> 5;
  for (bool tolerant : {false, true}) {
    try {
      LogTable t = parseDelimitedText(text, o, "fuzz", tolerant);
      for (const auto& c : t.columns)
        if (c.size() != t.rows()) __builtin_trap();
    } catch (const WakeloreError&) {
    }
  }
  // This runs outside the try, so even a WakeloreError ends the run here.
  for (auto order : {DateOrder::Auto, DateOrder::DMY, DateOrder::MDY, DateOrder::YMD})
    (void)parseDateTimeText(text.substr(0, 80), order);
  return 0;
}
