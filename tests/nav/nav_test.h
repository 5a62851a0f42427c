#pragma once
// The preamble of the navigation tests: the geodesy names, the table
// assertions and the message capture by their short names, and short names
// for one second and a missing value.
#include <gtest/gtest.h>

#include <cmath>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/nav/geo.h"

namespace wakelore::navtest {

inline constexpr Nanos S = kNanosPerSecond;
inline const double N = kNaN;

}  // namespace wakelore::navtest

using namespace wakelore;
using namespace wakelore::geo;
using namespace wakelore::navtest;
using wakelore::testutil::stdoutOf;
using wakelore::testutil::expectValues;
