#pragma once
// JSON documents read from files by the format readers.
#include <string>
#include <string_view>

#include "wakelore/core/json.h"

namespace wakelore {

// Parses a file's JSON; syntax errors and nesting beyond kMaxJsonDepth fail
// with FileFormatError naming the file.
Json parseJsonFile(std::string_view text, const std::string& fileName);

}  // namespace wakelore
