/*
 * Scans the field first, then appends it whole or quoted.
 */
#include "wakelore/core/textfield.h"

namespace wakelore {

void appendDelimitedField(std::string& out, std::string_view text, char sep) {
  // The NUL must end the set: find_first_of reads it as a C string.
  const char special[] = {sep, '"', '\r', '\n', '\0'};
  if (text.find_first_of(special) == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace wakelore
