#pragma once
// Assertions for tables and series whose missing values are NaN (output capture
// is in testutil.h).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/messages.h"

namespace wakelore::testutil {

// Element-wise comparison where NaN expects NaN.
inline void expectValues(const NumericData& got, const NumericData& want, double tol = 1e-9) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    else
      EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
  }
}


}  // namespace wakelore::testutil
