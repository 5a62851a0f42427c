/*
 * Pushes an XML document through expat, hands its elements to an XmlStreamHandler, and turns the
 * number and date-time texts of such documents into values. parseXmlStream registers C callbacks
 * that share one ParseState as expat's user data; they split names, gather character data and call
 * the handler. Since an exception must not cross expat, a callback parks it in the state and stops
 * the parser, and parseXmlStream re-throws it once expat has returned. Names, attributes and text
 * reach the handler as views that hold only during the call.
 */
#include "wakelore/input/xmlstream.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"

namespace wakelore {

namespace {

// Expat joins a namespace URI and a local name with this character; it can
// never occur in a local name, so the last one splits the pair.
constexpr char kNsSeparator = '\n';
constexpr std::size_t kChunk = 1 << 16;

// Both views point into expat's string. "urn:a\nPoint" splits into "urn:a" and "Point"; a name
// outside any namespace has no separator and gets an empty ns.
QName splitName(const XML_Char* name) {
  std::string_view s(name);
  auto pos = s.rfind(kNsSeparator);
  if (pos == std::string_view::npos) return {{}, s};
  return {s.substr(0, pos), s.substr(pos + 1)};
}

}  // namespace

// The text is clipped before it is escaped, so the result can be longer than the clipped part: a
// byte 0x1b grows to the four characters "\x1b".
std::string printableText(std::string_view text) {
  const EchoedInput shown = echoInput(text);
  std::string out;
  out.reserve(shown.text.size());
  for (char c : shown.text) {
    // Where char is signed, UTF-8 bytes are negative and would pass the `< 0x20` test; as unsigned
    // they are 0x80 or more and are copied unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  if (shown.clipped) out += kClipMark;
  return out;
}

namespace {

// Lives on parseXmlStream's stack and owns neither the parser nor the handler.
struct ParseState {
  XML_Parser parser = nullptr;
  XmlStreamHandler* handler = nullptr;
  // Emptied at a start tag but not at an end tag: for <a>x<b>y</b>z</a>, b ends with "y" and a
  // with "yz".
  std::string text;
  // Set when a callback refuses the document; fail() prints it instead of expat's text, which
  // would only report an aborted parse.
  std::optional<std::string> stopReason;
  std::exception_ptr fatal;  // re-thrown once the parser has returned

  // Keeps the first exception, because expat may still deliver some callbacks after the stop.
  // XML_FALSE makes the stop final, so the running expat call returns an error and control reaches
  // fail().
  void stopFor(std::exception_ptr e) {
    if (!fatal) fatal = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

// Calls one handler method. No exception may unwind through the C parser: a
// failure loses only that element's value, with a warning, while running out
// of memory stops the parse and ends the read once the parser has returned.
template <class Call>
void callHandler(ParseState* st, const QName& q, Call&& call) {
  try {
    // The outer catch takes what the inner one lets through: exceptions not derived from
    // std::exception, and those thrown while the warning itself is made.
    try {
      call();
    } catch (const std::exception& e) {
      rethrowIfOutOfMemory();
      warn("Warning: could not read <{}> element: {}", printableText(q.local), printableText(e.what()));
    }
  } catch (...) {
    st->stopFor(std::current_exception());
  }
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(userData);
  st->text.clear();
  QName q = splitName(name);
  callHandler(st, q, [&] { st->handler->startElement(q, attrs); });
}

void XMLCALL onEnd(void* userData, const XML_Char* name) {
  auto* st = static_cast<ParseState*>(userData);
  QName q = splitName(name);
  callHandler(st, q, [&] { st->handler->endElement(q, st->text); });
}

void XMLCALL onText(void* userData, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(userData);
  try {
    // Expat may deliver one run of text in several calls and without a terminating null, hence
    // appending by length.
    st->text.append(s, static_cast<std::size_t>(len));
  } catch (...) {
    st->stopFor(std::current_exception());
  }
}

// Entity declarations are the road to entity-expansion attacks; no track
// file needs them, so the document is refused.
void XMLCALL onEntityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* st = static_cast<ParseState*>(userData);
  // The reason must be in place by the time fail() runs. Predefined entities such as &amp; and
  // numeric references need no declaration and still work.
  if (!st->stopReason) st->stopReason = "entity declarations are not allowed";
  XML_StopParser(st->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Reads fixed positions and gives nothing when the text departs from the form. With an offset the
// value is UTC: 12:00 at +02:00 gives offsetSeconds 7200 and the value of 10:00. Without one the
// clock reading stays as written and offsetSeconds is empty.
std::optional<ParsedDateTime> parseIsoDateTime(std::string_view s) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][Z|+HH[:MM]|-HH[:MM]]
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec = 0;
  // `digits` checks its own bounds, but the size test must come before s[4] and the later direct
  // indexing.
  if (!digits(0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi)) return std::nullopt;
  std::size_t pos = 16;
  Nanos frac = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t start = pos;
      // The first fraction digit counts 100,000,000 ns, so ".25" adds 200,000,000 + 50,000,000.
      // After nine digits the scale is 0 and further digits are consumed without effect.
      Nanos scale = 100'000'000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::optional<int> offset;
  if (pos < s.size()) {
    char c = s[pos];
    if ((c == 'Z' || c == 'z') && pos + 1 == s.size()) {
      offset = 0;
    } else if (c == '+' || c == '-') {
      int oh, om = 0;
      if (!digits(pos + 1, 2, oh)) return std::nullopt;
      // Minutes may follow with or without a colon and must end the text: "+05:30" and "+0530"
      // both give 19800 seconds, while "+05:" is refused.
      std::size_t p = pos + 3;
      if (p < s.size()) {
        if (s[p] == ':') ++p;
        if (!digits(p, 2, om) || p + 2 != s.size()) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = (c == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // A date outside what 64-bit nanoseconds hold is no time at all.
  const auto local = civilToNanos(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                  (h * 3600LL + mi * 60LL + sec) * kNanosPerSecond + frac);
  if (!local) return std::nullopt;
  ParsedDateTime out;
  out.value = *local;
  // Local time minus offset is UTC. A result equal to kNaT is refused, as it would read as a
  // missing time.
  if (offset && (__builtin_sub_overflow(out.value, static_cast<Nanos>(*offset) * kNanosPerSecond, &out.value) ||
                 out.value == kNaT))
    return std::nullopt;
  out.offsetSeconds = offset;
  return out;
}

}  // namespace

// Expat writes a namespaced attribute as URI, separator and local name, so a plain `name` matches
// unprefixed attributes only.
std::optional<std::string_view> xmlAttribute(const char** attrs, std::string_view name) {
  if (!attrs) return std::nullopt;
  for (const char** a = attrs; a[0] && a[1]; a += 2)
    if (name == a[0]) return std::string_view(a[1]);
  return std::nullopt;
}

// Returns false for a document that expat or a callback rejects; running out of memory throws
// instead. `rest` is read between expat calls, so an exception from it may pass straight to the
// caller, with the parser freed by its unique_ptr.
bool parseXmlStream(std::string_view head, InputStream* rest, XmlStreamHandler& handler, std::string_view fileName) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kNsSeparator));
  if (!parser) throw WakeloreError(fmt::format("{}: cannot create an XML parser", fileName));
  XML_Parser p = parser.get();
  ParseState st;
  st.parser = p;
  st.handler = &handler;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetEntityDeclHandler(p, onEntityDecl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  // The order matters: a parked exception or lack of memory must end the read, not be reported as
  // malformed XML.
  auto fail = [&]() {
    if (st.fatal) std::rethrow_exception(st.fatal);
    if (XML_GetErrorCode(p) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
    std::string reason = st.stopReason ? *st.stopReason : std::string(XML_ErrorString(XML_GetErrorCode(p)));
    message(fmt::format(
        "Encountered error when parsing XML data, aborting (XmlParseError: {}:{}:{}: {}); keeping what was read "
        "before byte {}",
        fileName, XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p), reason, XML_GetCurrentByteIndex(p)));
    return false;
  };

  // Whole documents may exceed what one expat call takes: feed them in pieces.
  constexpr std::size_t kMaxPiece = 1 << 20;
  // Runs at least once, so an empty `head` without `rest` still gets the final call, in which
  // expat reports that there is no element. A head of 2.5 MiB goes in three pieces; `last` is set
  // on the third, and only when no stream follows.
  do {
    std::size_t n = std::min(head.size(), kMaxPiece);
    bool last = rest == nullptr && n == head.size();
    if (XML_Parse(p, head.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) return fail();
    head.remove_prefix(n);
  } while (!head.empty());
  if (!rest) return true;
  for (;;) {
    // The stream reads straight into expat's own buffer, which saves a copy; null means expat
    // could not provide it.
    void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
    if (!buf) return fail();
    std::size_t n = rest->read(static_cast<char*>(buf), kChunk);
    // A read of zero bytes is the end of the input, and passing it on as final lets expat detect
    // elements left open.
    if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) return fail();
    if (n == 0) return true;
  }
}

std::optional<double> parseXmlNumber(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars accepts no leading plus. It is dropped unless another sign follows, so "+5" reads
  // as 5 while "+-5" and a lone "+" are refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // "INF", "NaN" and values beyond the double range are no reading.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<ParsedDateTime> parseXmlDateTime(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (auto iso = parseIsoDateTime(text)) return iso;
  auto general = parseDateTimeText(text);
  if (!general || !general->hasDate || general->value == kNaT) return std::nullopt;
  return general;
}

// A read may return less than asked, so it repeats until n bytes are there or a read gives zero.
// The bytes are consumed: pass the result as `head` to parseXmlStream with the same stream as
// `rest`.
std::string readStreamHead(InputStream& in, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = in.read(out.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

}  // namespace wakelore
