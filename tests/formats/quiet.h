#pragma once
// Runs a reader with its messages captured, for tests that check them.
#include <gtest/gtest.h>

#include <string>

#include "wakelore/core/messages.h"

namespace wakelore::testutil {

// The reader's result; its messages go to `out` when given. A throw passes through.
template <class F>
auto quietCall(F&& read, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  try {
    auto result = read();
    flushMessages();
    std::string s = testing::internal::GetCapturedStdout();
    if (out) *out = s;
    return result;
  } catch (...) {
    flushMessages();
    testing::internal::GetCapturedStdout();
    throw;
  }
}

}  // namespace wakelore::testutil
