#pragma once
// One field of delimited text as the writers put it: as it is, or enclosed in
// double quotes (inner quotes doubled) when it holds the separator, a double
// quote or a line break.
#include <string>
#include <string_view>

namespace wakelore {

void appendDelimitedField(std::string& out, std::string_view text, char sep);

}  // namespace wakelore
