#pragma once
// The one JSON emitter every writer uses, so all JSON the program writes has
// the same form:
// - compact: ", " between items and ": " after keys, on one line;
// - indented: one item per line, indented by N spaces per level, "," at line
//   ends and ": " after keys;
// - key order as stored (use ordered_json where it matters);
// - text: ASCII only; everything outside printable ASCII is escaped as
//   backslash-u (surrogate pairs above U+FFFF), bytes that are not UTF-8 as
//   U+FFFD; quotes, backslashes and \n \r \t \b \f with their short escapes;
// - whole numbers as they are; floating-point numbers in the shortest form
//   that reads back to the same double, always with a point or an exponent
//   (1.0, 0.0001, 1e-05, 1e+16, -0.0); NaN and the infinities as null.
// Nested values of any depth are written without recursion.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wakelore {

using Json = nlohmann::ordered_json;

// An empty object with room for `members` keys. Members of a Json object
// live in a vector whose elements cannot be moved without the chance of an
// exception (their keys are const), so each time it grows every member value
// is deep-copied: objects that will hold large lists get their room first.
inline Json objectWithRoom(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// The compact form.
std::string dumpJson(const Json& value);
std::string dumpJson(const nlohmann::json& value);
// The indented form (indent spaces per level; 0 still breaks lines).
std::string dumpJsonIndented(const Json& value, int indent);
std::string dumpJsonIndented(const nlohmann::json& value, int indent);

// Appending forms, for writers that build large documents piece by piece.
void appendJson(std::string& out, const Json& value);
void appendJson(std::string& out, const nlohmann::json& value);
// A quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view text);
// A floating-point number as described above (null for NaN and infinities);
// the digits are those of formatShortest (core/numfmt.h).
void appendJsonDouble(std::string& out, double value);

// The deepest nesting of lists and maps accepted in JSON input: code that walks a
// document recursively (copies, comparisons, our own walks) stays far from the
// end of the stack.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON input (Json or nlohmann::json). Syntax errors throw
// nlohmann::json::parse_error; a document nested deeper than kMaxJsonDepth throws
// WakeloreError "nested deeper than 256 levels" as soon as the parser gets there.
// Callers add the file name.
template <class J = Json>
J parseJsonInput(std::string_view text);

}  // namespace wakelore
