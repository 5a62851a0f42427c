/*
 * Turns a vector of command-line texts into typed values looked up by name, and writes the usage,
 * help and error texts that go with them. Declarations collect in args_; parse then walks the
 * texts, stores option values as it meets them, sets positional texts and unknown options aside,
 * and deals the positional texts out at the end. Wrong input leaves as a thrown UsageError, a
 * wrong declaration or lookup as std::logic_error. The help code reads the same declarations as
 * parse, so a change to an Argument shows in both.
 */
#include "app/argparse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

namespace wakelore::app {

namespace {

// Help and usage are laid out for an 80-column terminal, less a 2-column margin.
constexpr std::size_t kWidth = 78;
// The help column starts here at the latest; an invocation too long to fit before it gets a line
// of its own.
constexpr std::size_t kMaxHelpPosition = 24;
constexpr std::size_t kIndent = 2;

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Greedy word wrap after collapsing runs of white space; words longer than
// the width stand alone on their line.
std::vector<std::string> wrapWords(const std::string& text, std::size_t width) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // The clear is needed because a moved-from string has no promised content.
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<std::string> lines;
  std::string line;
  for (auto& w : words) {
    // The extra 1 is the space before the word. With width 10, "hello" and "world" need 5 + 1 + 5
    // = 11, so "world" starts a new line.
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  // Blank text yields no lines at all, which formatHelp relies on to print an entry without help.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Lays usage parts out on lines no wider than kWidth; the first line starts
// after `prefix`, later lines after `indent`.
std::vector<std::string> usageLines(const std::vector<std::string>& parts, const std::string& indent,
                                    const std::string* prefix) {
  std::vector<std::string> lines, line;
  // Each part adds its size plus one for a space, but the first part on a line has no space before
  // it, so the count starts one short. With the prefix "usage: " it starts at 6, and a 3-letter
  // program name brings it to 10, the true width.
  std::size_t lineLen = (prefix ? prefix->size() : indent.size()) - 1;
  for (const auto& part : parts) {
    // An empty line is never broken, so a part wider than the limit is still placed, alone on its
    // line.
    if (lineLen + 1 + part.size() > kWidth && !line.empty()) {
      lines.push_back(indent + joined(line, " "));
      line.clear();
      lineLen = indent.size() - 1;
    }
    line.push_back(part);
    lineLen += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(indent + joined(line, " "));
  // The first line drops the indent again, because formatUsage writes the prefix in front of it.
  if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// Reads the whole text as a number after removing outer white space and a leading plus, neither of
// which std::from_chars accepts. Empty text or leftover characters give nothing, so "1.5x" fails
// instead of yielding 1.5. The locale plays no part.
std::optional<double> parseFloat(const std::string& raw) {
  std::string s = trimmed(raw);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large: an infinity of the right sign; too small: zero.
    bool neg = s[0] == '-';
    auto e = s.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < s.size() && s[e + 1] == '-';
    // An out-of-range number must still reach the end of the text: "1e999" becomes infinity, but
    // "1e999x" is refused.
    if (p != s.data() + s.size()) return std::nullopt;
    return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads decimal integers with the same trimming as parseFloat. A value outside long long gives
// nothing rather than a clamped number, and "1.5" fails because conversion stops at the point.
std::optional<long long> parseInt(const std::string& raw) {
  std::string s = trimmed(raw);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "-5", "-1.5", "-.5", "-2e-3": values, not options, unless the parser declares such options.
bool isNegativeNumberText(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  auto digits = [&](std::size_t& i) {
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  std::size_t i = 1;
  // Digits on both sides of the point are counted together, so "-.5" and "-5." pass while "-." has
  // none and fails.
  std::size_t mantissa = digits(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it, so "-2e" and "-2e+" are not numbers.
    if (digits(i) == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Prefers single quotes and switches to double ones only when that avoids escaping; a text holding
// both kinds gets single quotes with its single ones escaped. Backslashes and control characters
// are escaped too, so a line break in a value cannot split a message. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable.
std::string quoteValue(const std::string& text) {
  char q = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // c is unsigned, so both halves index within hex; byte 0x1b is written as \x1b.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// ---- Argument ----

Argument& Argument::type(ArgType t) {
  type_ = t;
  return *this;
}
Argument& Argument::nargs(Nargs n) {
  nargs_ = n;
  return *this;
}
Argument& Argument::choices(std::vector<std::string> allowed) {
  choices_ = std::move(allowed);
  return *this;
}
Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Argument& Argument::metavar(std::string name) {
  metavar_ = std::move(name);
  return *this;
}
Argument& Argument::required(bool on) {
  required_ = on;
  return *this;
}
// A default is stored as given: parse neither converts it nor checks it against the choices. Its
// kind must therefore match the accessor used later. A Float argument with defaultValue(5) holds a
// long long, and num throws for it.
Argument& Argument::defaultValue(std::string value) {
  default_ = std::move(value);
  return *this;
}
Argument& Argument::defaultValue(double value) {
  default_ = value;
  return *this;
}
Argument& Argument::defaultValue(long long value) {
  default_ = value;
  return *this;
}

// ---- ParsedArgs ----

const ArgValue& ParsedArgs::get(const std::string& dest) const {
  auto it = values_.find(dest);
  // An undeclared name is a mistake in the calling code, not in the user's input, hence no
  // UsageError.
  if (it == values_.end()) throw std::logic_error("no argument named '" + dest + "' was declared");
  return it->second;
}

// std::monostate marks an argument that was neither given nor defaulted. Flags hold a bool from
// the start, so this is true for them even when they were not given.
bool ParsedArgs::has(const std::string& dest) const {
  return !std::holds_alternative<std::monostate>(get(dest));
}

namespace {
template <class T>
const T& expect(const ArgValue& v, const std::string& dest) {
  // The stored alternative must match exactly; an integer is not widened to double.
  if (auto p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("argument '" + dest + "' has no value of the requested kind");
}
template <class T>
std::optional<T> expectOpt(const ArgValue& v, const std::string& dest) {
  // Only absence becomes nullopt; a value of another kind still throws in expect.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return expect<T>(v, dest);
}
}  // namespace

const std::string& ParsedArgs::str(const std::string& dest) const { return expect<std::string>(get(dest), dest); }
std::optional<std::string> ParsedArgs::optStr(const std::string& dest) const {
  return expectOpt<std::string>(get(dest), dest);
}
double ParsedArgs::num(const std::string& dest) const { return expect<double>(get(dest), dest); }
std::optional<double> ParsedArgs::optNum(const std::string& dest) const { return expectOpt<double>(get(dest), dest); }
long long ParsedArgs::integer(const std::string& dest) const { return expect<long long>(get(dest), dest); }
std::optional<long long> ParsedArgs::optInteger(const std::string& dest) const {
  return expectOpt<long long>(get(dest), dest);
}
bool ParsedArgs::flag(const std::string& dest) const { return expect<bool>(get(dest), dest); }
const std::vector<std::string>& ParsedArgs::list(const std::string& dest) const {
  return expect<std::vector<std::string>>(get(dest), dest);
}

// ---- ArgumentParser ----

struct ArgumentParser::Match {
  // Points into the parser's args_, so a Match must not outlive the parser.
  const Argument* arg;
  // The option string as declared, even when an abbreviation was typed.
  std::string flag;
  // A value written in the same text, as in "--out=x" or "-ox". "--out=" gives an empty string,
  // which still counts as a value.
  std::optional<std::string> explicitValue;
};

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string usage)
    : prog_(std::move(prog)), description_(std::move(description)), usage_(std::move(usage)) {
  // Declared first, so help heads the options list and a later attempt to declare -h or --help
  // throws in addOption.
  Argument& h = addOption({"-h", "--help"});
  h.isHelp_ = true;
  h.help_ = "show this help message and exit";
}

Argument& ArgumentParser::positional(std::string name) {
  if (name.empty() || name[0] == '-') throw std::logic_error("invalid positional argument name '" + name + "'");
  // flags_ stays empty, which is what marks the argument as positional.
  Argument& a = args_.emplace_back();
  a.dest_ = std::move(name);
  return a;
}

// Checks the option strings, derives the destination name and appends the argument. The string
// checks come before emplace_back, so a refused option string leaves args_ as it was. The returned
// reference stays valid while more arguments are added, because args_ is a deque.
Argument& ArgumentParser::addOption(std::initializer_list<std::string> flags) {
  if (flags.size() == 0) throw std::logic_error("an option needs at least one option string");
  std::string dest;
  for (const auto& f : flags) {
    if (f.size() < 2 || f[0] != '-') throw std::logic_error("invalid option string '" + f + "'");
    for (const auto& a : args_)
      if (std::find(a.flags_.begin(), a.flags_.end(), f) != a.flags_.end())
        throw std::logic_error("option string '" + f + "' declared twice");
    // The first long option names the destination: {"-o", "--out-file"} gives "out-file", which
    // becomes "out_file" below. With only "-o" the name is "o".
    if (dest.empty() && f.rfind("--", 0) == 0 && f.size() > 2) dest = f.substr(2);
  }
  if (dest.empty()) dest = flags.begin()->substr(flags.begin()->find_first_not_of('-'));
  std::replace(dest.begin(), dest.end(), '-', '_');
  Argument& a = args_.emplace_back();
  a.flags_ = flags;
  a.dest_ = std::move(dest);
  return a;
}

Argument& ArgumentParser::option(std::initializer_list<std::string> flags) { return addOption(flags); }

Argument& ArgumentParser::flag(std::initializer_list<std::string> flags) {
  Argument& a = addOption(flags);
  // This type makes takesValue false and lets parse start the destination at false.
  a.type_ = ArgType::Flag;
  return a;
}

// Builds the exception but does not throw it; callers write "throw error(...)".
UsageError ArgumentParser::error(const std::string& message) const {
  return UsageError(2, formatUsage() + prog_ + ": error: " + message + "\n");
}

// A single declared option that reads as a number, such as "-1", turns this off for the whole
// parser, and "-5" is then no longer taken for a value.
bool ArgumentParser::looksLikeNegativeNumber(const std::string& arg) const {
  if (!isNegativeNumberText(arg)) return false;
  for (const auto& a : args_)
    for (const auto& f : a.flags_)
      if (isNegativeNumberText(f)) return false;
  return true;
}

// Finds the option a text names, trying an exact match, then the part before "=", then
// abbreviations and attached values. A text that names no option gives nothing, while one that
// fits several throws a UsageError, so isOptionLike can throw too.
std::optional<ArgumentParser::Match> ArgumentParser::matchOption(const std::string& arg) const {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  auto exact = [&](const std::string& s) -> const Argument* {
    for (const auto& a : args_)
      if (std::find(a.flags_.begin(), a.flags_.end(), s) != a.flags_.end()) return &a;
    return nullptr;
  };
  // An exact match wins over abbreviations, so with "--out" and "--outFormat" both declared,
  // "--out" is not ambiguous.
  if (auto a = exact(arg)) return Match{a, arg, std::nullopt};
  auto eq = arg.find('=');
  if (eq != std::string::npos) {
    // "-o=x" ends here with the value "x"; the attached-value case further down would give "=x".
    std::string name = arg.substr(0, eq);
    if (auto a = exact(name)) return Match{a, name, arg.substr(eq + 1)};
  }
  // Abbreviations of long options, and short options with the value attached.
  std::vector<Match> found;
  if (arg.rfind("--", 0) == 0) {
    std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    for (const auto& a : args_)
      for (const auto& f : a.flags_)
        if (f.rfind(prefix, 0) == 0) found.push_back({&a, f, value});
  } else {
    // After a single dash the text may carry a value, "-ofile" being "-o" with "file", or shorten
    // a longer single-dash option, "-ou" for "-out". The attached value is never empty, since a
    // bare "-o" has already matched exactly.
    std::string shortName = arg.substr(0, 2);
    for (const auto& a : args_)
      for (const auto& f : a.flags_) {
        if (f == shortName)
          found.push_back({&a, f, arg.substr(2)});
        else if (f.rfind(arg, 0) == 0)
          found.push_back({&a, f, std::nullopt});
      }
  }
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : found) names.push_back(m.flag);
    throw error("ambiguous option: " + (eq == std::string::npos ? arg : arg.substr(0, eq)) + " could match " +
                joined(names, ", "));
  }
  if (found.size() == 1) return found[0];
  return std::nullopt;
}

// Separates options from values. A lone "-" is a value, and so are negative numbers and dashed
// texts with a space, unless they match a declared option. Other dashed texts count as options
// even when unknown, so that parse reports them instead of taking them as positionals.
bool ArgumentParser::isOptionLike(const std::string& arg) const {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (matchOption(arg)) return true;
  if (looksLikeNegativeNumber(arg)) return false;
  if (arg.find(' ') != std::string::npos) return false;
  return true;
}

// An explicit metavar wins, then the choices as "{text,json}", then the destination name, in upper
// case for options: outFormat becomes OUTFORMAT.
std::string ArgumentParser::metavarOf(const Argument& a) const {
  if (!a.metavar_.empty()) return a.metavar_;
  if (!a.choices_.empty()) return "{" + joined(a.choices_, ",") + "}";
  if (a.positional()) return a.dest_;
  std::string up = a.dest_;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

namespace {
// How messages name an argument: its option strings, else its metavar or name.
std::string displayName(const std::vector<std::string>& flags, const std::string& dest, const std::string& metavar) {
  if (!flags.empty()) return joined(flags, "/");
  return metavar.empty() ? dest : metavar;
}
}  // namespace

ArgValue ArgumentParser::convert(const Argument& a, const std::string& text) const {
  std::string name = displayName(a.flags_, a.dest_, a.metavar_);
  ArgValue v;
  switch (a.type_) {
    case ArgType::Float: {
      auto d = parseFloat(text);
      if (!d) throw error("argument " + name + ": invalid float value: " + quoteValue(text));
      v = *d;
      break;
    }
    case ArgType::Int: {
      auto i = parseInt(text);
      if (!i) throw error("argument " + name + ": invalid int value: " + quoteValue(text));
      v = *i;
      break;
    }
    default:
      v = text;
  }
  // The typed text is compared, not the converted value: with the choice "5", an Int text "+5"
  // converts but is refused.
  if (!a.choices_.empty() && std::find(a.choices_.begin(), a.choices_.end(), text) == a.choices_.end()) {
    std::vector<std::string> quoted;
    for (const auto& c : a.choices_) quoted.push_back(quoteValue(c));
    throw error("argument " + name + ": invalid choice: " + quoteValue(text) + " (choose from " +
                joined(quoted, ", ") + ")");
  }
  return v;
}

ParsedArgs ArgumentParser::parse(const std::vector<std::string>& args) const {
  // Options are stored during the walk, but positional texts wait until it ends, because how many
  // each positional may take depends on the total. Every declared destination gets its starting
  // value first, so accessors can tell "not given" from "not declared".
  ParsedArgs out;
  for (const auto& a : args_) {
    // Help has no destination value, since meeting it ends parsing with an exception.
    if (a.isHelp_) continue;
    if (a.type_ == ArgType::Flag)
      out.values_[a.dest_] = false;
    else
      out.values_[a.dest_] = a.default_;
    if (a.nargs_ != Nargs::One && a.nargs_ != Nargs::Optional && a.type_ != ArgType::String)
      throw std::logic_error("argument '" + a.dest_ + "': lists of values are text only");
  }

  // Positional texts and unknown options, each with its place in the argument vector.
  std::vector<std::pair<std::size_t, std::string>> positionals, extras;
  std::set<const Argument*> seen;
  bool onlyPositionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (onlyPositionals) {
      positionals.emplace_back(i, s);
      continue;
    }
    // This test must come before isOptionLike: "--" is a prefix of every long option, so
    // matchOption would treat it as an abbreviation.
    if (s == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!isOptionLike(s)) {
      positionals.emplace_back(i, s);
      continue;
    }
    auto m = matchOption(s);
    if (!m) {
      // Unknown options are collected, not thrown at once, so one message can list them all.
      extras.emplace_back(i, s);
      continue;
    }
    const Argument& a = *m->arg;
    std::string name = joined(a.flags_, "/");
    if (!a.takesValue()) {
      if (m->explicitValue) throw error("argument " + name + ": ignored explicit argument " + quoteValue(*m->explicitValue));
      // Thrown on the spot, so help works while required arguments are missing. A bad value
      // earlier in the vector is reported instead.
      if (a.isHelp_) throw UsageError(0, formatHelp());
      out.values_[a.dest_] = true;
    } else if (m->explicitValue) {
      out.values_[a.dest_] = convert(a, *m->explicitValue);
    } else if (i + 1 < args.size() && args[i + 1] != "--" && !isOptionLike(args[i + 1])) {
      // The increment consumes the value's text as well. An option-like text is not taken as a
      // value, but it can be attached, as in "-o=-x". When an option is repeated, the last value
      // stays.
      out.values_[a.dest_] = convert(a, args[++i]);
    } else {
      throw error("argument " + name + ": expected one argument");
    }
    seen.insert(&a);
  }

  // Hand the positional texts out in declaration order; greedy, but leaving
  // enough for the positionals that follow.
  std::vector<const Argument*> declared;
  for (const auto& a : args_)
    if (a.positional()) declared.push_back(&a);
  // The fewest texts a positional can do with; Optional and ZeroOrMore can go without.
  auto minimum = [](const Argument* a) {
    return (a->nargs_ == Nargs::One || a->nargs_ == Nargs::OneOrMore) ? std::size_t{1} : std::size_t{0};
  };
  // When there are too few texts, the longest run of leading positionals that
  // they can fill gets them; the positionals after it are reported missing.
  std::size_t filled = 0;
  // With three positionals of Nargs::One and two texts, need reaches 3 at the third, so filled
  // stops at 2 and the third is reported missing.
  for (std::size_t need = 0; filled < declared.size(); ++filled) {
    need += minimum(declared[filled]);
    if (need > positionals.size()) break;
  }
  std::size_t next = 0;
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < declared.size(); ++k) {
    const Argument& a = *declared[k];
    if (k >= filled) {
      // Optional positionals after the stop keep their defaults. The one that caused the stop
      // needs a text, so missing cannot be empty when filled falls short.
      if (minimum(&a)) missing.push_back(displayName(a.flags_, a.dest_, a.metavar_));
      continue;
    }
    std::size_t later = 0;
    // Reserves what later positionals cannot do without. For a OneOrMore followed by a One and 3
    // texts, later is 1, so the first takes 2 and the second gets the last.
    for (std::size_t j = k + 1; j < filled; ++j) later += minimum(declared[j]);
    std::size_t left = positionals.size() - next;
    std::size_t available = left > later ? left - later : 0;
    std::size_t take = 0;
    switch (a.nargs_) {
      case Nargs::One:
      case Nargs::Optional:
        take = std::min<std::size_t>(available, 1);
        break;
      case Nargs::ZeroOrMore:
      case Nargs::OneOrMore:
        take = available;
        break;
    }
    if (a.nargs_ == Nargs::One || a.nargs_ == Nargs::Optional) {
      if (take) out.values_[a.dest_] = convert(a, positionals[next].second);
    } else {
      std::vector<std::string> values;
      for (std::size_t j = 0; j < take; ++j) {
        // Called only for its choices check; the list keeps the text itself.
        convert(a, positionals[next + j].second);
        values.push_back(positionals[next + j].second);
      }
      // Without values a declared default stays in place; with no default an empty list is stored,
      // so that list() does not throw.
      if (!values.empty() || std::holds_alternative<std::monostate>(a.default_)) out.values_[a.dest_] = values;
    }
    next += take;
  }
  for (; next < positionals.size(); ++next) extras.push_back(positionals[next]);

  for (const auto& a : args_)
    if (!a.positional() && a.required_ && !seen.count(&a)) missing.push_back(joined(a.flags_, "/"));
  // Missing arguments are reported ahead of unrecognized ones.
  if (!missing.empty()) throw error("the following arguments are required: " + joined(missing, ", "));

  if (!extras.empty()) {
    // Unknown options and surplus positional texts were gathered separately; sorting by index
    // restores the order in which they were typed.
    std::sort(extras.begin(), extras.end());
    std::vector<std::string> texts;
    for (auto& e : extras) texts.push_back(e.second);
    throw error("unrecognized arguments: " + joined(texts, " "));
  }
  return out;
}

// ---- help ----

std::vector<std::string> ArgumentParser::usageParts(const Argument& a) const {
  // Each returned part is a unit that line wrapping keeps whole, so "[-o O]" is never split.
  // OneOrMore gives two parts, "file" and "[file ...]", which may land on different lines.
  if (a.positional()) {
    std::string m = metavarOf(a);
    switch (a.nargs_) {
      case Nargs::One:
        return {m};
      case Nargs::Optional:
        return {"[" + m + "]"};
      case Nargs::ZeroOrMore:
        return {"[" + m + " ...]"};
      case Nargs::OneOrMore:
        return {m, "[" + m + " ...]"};
    }
  }
  std::string part = a.flags_.front();
  if (a.takesValue()) part += " " + metavarOf(a);
  return {a.required_ ? part : "[" + part + "]"};
}

std::string ArgumentParser::generatedUsage() const {
  // Options are listed before positionals, whatever the order of declaration.
  std::vector<std::string> optParts, posParts;
  for (const auto& a : args_) {
    auto parts = usageParts(a);
    auto& into = a.positional() ? posParts : optParts;
    into.insert(into.end(), parts.begin(), parts.end());
  }
  std::vector<std::string> all = optParts;
  all.insert(all.end(), posParts.begin(), posParts.end());
  std::string oneLine = prog_;
  if (!all.empty()) oneLine += " " + joined(all, " ");
  const std::string prefix = "usage: ";
  if (prefix.size() + oneLine.size() <= kWidth) return oneLine;

  std::vector<std::string> lines;
  // The limit is 58 columns, so a program name of up to 51 characters shares its line with
  // arguments.
  if (prefix.size() + prog_.size() <= kWidth * 3 / 4) {
    // Later lines align with the first argument: a 20-character program name gives an indent of 7
    // + 20 + 1 = 28.
    std::string indent(prefix.size() + prog_.size() + 1, ' ');
    if (!optParts.empty()) {
      std::vector<std::string> first{prog_};
      first.insert(first.end(), optParts.begin(), optParts.end());
      lines = usageLines(first, indent, &prefix);
      // Positionals start on a fresh line of their own once the usage has to wrap.
      auto more = usageLines(posParts, indent, nullptr);
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      std::vector<std::string> first{prog_};
      first.insert(first.end(), posParts.begin(), posParts.end());
      lines = usageLines(first, indent, &prefix);
    }
  } else {
    // A long program name stands on its own line.
    std::string indent(prefix.size(), ' ');
    lines = usageLines(all, indent, nullptr);
    // Options and positionals share a line only if everything fits on one.
    if (lines.size() > 1) {
      lines = usageLines(optParts, indent, nullptr);
      auto more = usageLines(posParts, indent, nullptr);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    lines.insert(lines.begin(), prog_);
  }
  return joined(lines, "\n");
}

std::string ArgumentParser::formatUsage() const {
  return "usage: " + (usage_.empty() ? generatedUsage() : usage_) + "\n";
}

std::string ArgumentParser::invocation(const Argument& a) const {
  if (a.positional()) return metavarOf(a);
  if (!a.takesValue()) return joined(a.flags_, ", ");
  std::string m = metavarOf(a);
  std::vector<std::string> each;
  // The placeholder is repeated for each option string, as in "-o O, --out O".
  for (const auto& f : a.flags_) each.push_back(f + " " + m);
  return joined(each, ", ");
}

std::string ArgumentParser::formatHelp() const {
  std::size_t maxLen = 0;
  for (const auto& a : args_) maxLen = std::max(maxLen, invocation(a).size() + kIndent);
  // maxLen includes the indent, and 2 more columns separate the texts. With only "-h, --help", 10
  // characters, maxLen is 12 and help starts at column 14.
  const std::size_t helpPos = std::min(maxLen + 2, kMaxHelpPosition);
  // helpPos is at most 24, so the width is at least 54 and the floor of 11 matters only if the
  // constants change.
  const std::size_t helpWidth = std::max<std::size_t>(kWidth > helpPos ? kWidth - helpPos : 0, 11);
  // This cannot wrap below zero: the help option is always declared, which keeps helpPos at 14 or
  // more.
  const std::size_t actionWidth = helpPos - kIndent - 2;

  auto entry = [&](const Argument& a) {
    std::string head = invocation(a);
    std::string out(kIndent, ' ');
    auto lines = wrapWords(a.help_, helpWidth);
    if (lines.empty()) return out + head + "\n";
    // A short invocation is padded so that help follows on the same line; at the full help
    // position that means up to 20 characters.
    if (head.size() <= actionWidth) {
      head.resize(actionWidth, ' ');
      out += head + "  " + lines[0] + "\n";
    } else {
      out += head + "\n" + std::string(helpPos, ' ') + lines[0] + "\n";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(helpPos, ' ') + lines[i] + "\n";
    return out;
  };

  std::string help = formatUsage();
  if (!description_.empty()) help += "\n" + joined(wrapWords(description_, kWidth), "\n") + "\n";
  std::string positionals, options;
  for (const auto& a : args_) (a.positional() ? positionals : options) += entry(a);
  if (!positionals.empty()) help += "\npositional arguments:\n" + positionals;
  if (!options.empty()) help += "\noptions:\n" + options;
  return help;
}

}  // namespace wakelore::app
