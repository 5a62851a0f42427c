#pragma once
// New columns computed row by row on all cores.
#include <cstddef>
#include <utility>

#include "wakelore/core/logtable.h"
#include "wakelore/core/parallel.h"

namespace wakelore {

// A column of n values, the i-th being f(i), on all cores for long logs
// (f must be a pure function of i). The fresh column is not zeroed first, so
// each of its pages is first touched by the thread that writes it.
template <typename F>
NumericData columnOf(std::size_t n, F f) {
  NumericData out;
  {
    const WithoutZeroing unset;
    out.resize(n);
  }
  parallelFor(n, kRowsPerThread, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = f(i);
  });
  return out;
}

// The same with two results per row (f returns a pair), as two columns.
template <typename F>
std::pair<NumericData, NumericData> columnPairOf(std::size_t n, F f) {
  std::pair<NumericData, NumericData> out;
  {
    const WithoutZeroing unset;
    out.first.resize(n);
    out.second.resize(n);
  }
  parallelFor(n, kRowsPerThread, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) std::tie(out.first[i], out.second[i]) = f(i);
  });
  return out;
}

}  // namespace wakelore
