// Formulas come from instruction documents, so they are untrusted: any JSON
// expression must give values or a WakeloreError, never a crash, a hang, an
// out-of-bounds read or a result whose values and stamps differ in number.
// The first byte picks the table (bit 0: empty) and whether the formula is
// also written as a calculated column (bit 1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/process/formula.h"
#include "wakelore/process/nodes.h"

using namespace wakelore;

namespace {

// Irregular stamps, missing values, a text column and angle columns on both seams.
LogTable makeTable() {
  LogTable t;
  const Nanos t0 = 1718352000LL * kNanosPerSecond;
  for (int s : {0, 1, 2, 5, 6, 30, 31}) t.index.push_back(t0 + s * kNanosPerSecond);
  t.columns = {
      {"BoatSpeed", NumericData{6, 6.5, kNaN, 7, 7.2, 0, 5}},
      {"TWA", NumericData{179, -179, 45, kNaN, -45, 90, 180}},
      {"AWA", NumericData{-30, 30, 170, -170, kNaN, 11, -11}},
      {"AWS", NumericData{12, 12, 11, 10, 9, 8, kNaN}},
      {"COG", NumericData{359, 1, 359, 1, kNaN, 0, 360}},
      {"Note", TextData{"1", std::nullopt, "x", "2.5e3", "", "nan", "-4"}},
  };
  return t;
}

void requireConsistent(const process::CalcValue& v) {
  if (v.isNumber()) return;
  if (v.data().size() != v.index->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const LogTable full = makeTable();
  static const LogTable empty;
  const std::uint8_t kind = data[0];
  const LogTable& table = kind & 1 ? empty : full;
  Json node;
  try {
    node = parseJsonInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const WakeloreError&) {
    return 0;
  }
  try {
    process::CalcContext context;
    requireConsistent(process::processCalcNode(table, node, &context));
    if (kind & 2) {
      LogTable copy = table;
      ParseContext parse;
      process::applyCalculatedMetric(copy, Json{{"outputMetricName", "TWA"}, {"type", "formula"}, {"formula", node}},
                                     &parse);
      fuzz::requireSanitisedTable(copy);
    }
  } catch (const WakeloreError&) {
  }
  return 0;
}
