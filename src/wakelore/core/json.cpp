/*
 * Turns JSON values into text and text into JSON values. The dump and append functions all go
 * through emit, which walks the value with its own stack of open containers and appends to the
 * string it is given. Strings pass through appendJsonString and doubles through appendJsonDouble,
 * which can also be called directly. A negative indent selects the one-line form inside emit, so
 * the indented entry points raise negative indents to 0. Parsing shares no state with writing.
 */
#include "wakelore/core/json.h"

#include "wakelore/core/errors.h"
#include "wakelore/core/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace wakelore {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Expects one UTF-16 unit, at most 0xFFFF; higher bits would be lost, so larger code points must
// be split first. Leading zeros are kept: 0xE9 gives the digits 00e9.
void appendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length,
// or U+FFFD and length 1 for a byte that does not start a valid sequence.
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t minimum;
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only code points past
  // U+10FFFF, so neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values out of range. E0 80 80, for example, decodes to
  // 0, below the three-byte minimum 0x800. Length 1 makes the caller resume at the very next byte.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

template <class J>
void emit(std::string& out, const J& root, int indent) {
  const bool pretty = indent >= 0;
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  // Holds the open containers from the outermost in. Frames point into root, which must stay
  // unchanged during the walk.
  std::vector<Frame> stack;
  const auto newline = [&](std::size_t depth) {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  // Writes a scalar or an empty container, or opens a container (pushes a frame).
  const auto value = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array: {
        const bool isObject = v.is_object();
        // Written whole without a frame, so the indented form puts no line break between the two
        // brackets.
        if (v.empty()) {
          out += isObject ? "{}" : "[]";
        } else {
          out += isObject ? '{' : '[';
          stack.push_back(Frame{&v, v.cbegin(), true});
        }
        break;
      }
      case nlohmann::json::value_t::string:
        appendJsonString(out, v.template get_ref<const typename J::string_t&>());
        break;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
        out.append(buf, r.ptr);
        break;
      }
      // Kept apart from the signed case so that values above the int64 maximum are written
      // correctly.
      case nlohmann::json::value_t::number_unsigned: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
        out.append(buf, r.ptr);
        break;
      }
      case nlohmann::json::value_t::number_float:
        appendJsonDouble(out, v.template get<double>());
        break;
      default:  // null, binary, discarded
        out += "null";
        break;
    }
  };

  value(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      const bool isObject = f.node->is_object();
      stack.pop_back();
      // After the pop the stack size is the depth of the container itself, so the closing bracket
      // lines up with the line that opened it. With indent 2, the 1 in {"a": [1]} gets four spaces
      // and its closing bracket two.
      if (pretty) newline(stack.size());
      out += isObject ? '}' : ']';
      continue;
    }
    if (!f.first) out += pretty ? "," : ", ";
    f.first = false;
    if (pretty) newline(stack.size());
    if (f.node->is_object()) {
      appendJsonString(out, f.it.key());
      out += ": ";
    }
    const J& child = *f.it;
    // Advancing first means the parent continues with its next child once this one is finished.
    // The child reference points into the document, so it survives a reallocation of the stack.
    ++f.it;
    value(child);  // may push a frame, so `f` is not used after this
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Control characters and 0x7F end up here; those without a short escape get the four-digit
    // form.
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(text, i);
    i += len;
    // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUnicodeEscape(out, 0xD800 + (cp >> 10));
      appendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendUnicodeEscape(out, cp);
    }
  }
  out += '"';
}

void appendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  appendShortest(out, value);
}

void appendJson(std::string& out, const Json& value) { emit(out, value, -1); }
void appendJson(std::string& out, const nlohmann::json& value) { emit(out, value, -1); }

std::string dumpJson(const Json& value) {
  std::string out;
  emit(out, value, -1);
  return out;
}
std::string dumpJson(const nlohmann::json& value) {
  std::string out;
  emit(out, value, -1);
  return out;
}
std::string dumpJsonIndented(const Json& value, int indent) {
  std::string out;
  emit(out, value, indent < 0 ? 0 : indent);
  return out;
}
std::string dumpJsonIndented(const nlohmann::json& value, int indent) {
  std::string out;
  emit(out, value, indent < 0 ? 0 : indent);
  return out;
}

// The callback returns true to keep each parsed element; returning false would silently drop it
// from the result, so excess depth is reported by throwing.
template <class J>
J parseJsonInput(std::string_view text) {
  // The parser counts the outermost list or map as depth 0.
  return J::parse(text, [](int depth, nlohmann::json::parse_event_t, J&) {
    if (depth >= kMaxJsonDepth) throw WakeloreError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  });
}

// The header only declares the template, so these two instantiations are the types other sources
// can link against.
template Json parseJsonInput<Json>(std::string_view text);
template nlohmann::json parseJsonInput<nlohmann::json>(std::string_view text);

}  // namespace wakelore
