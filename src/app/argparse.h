#pragma once
// A small command-line option parser with the conventions users of Python-style
// tools expect: "usage: ..." lines wrapped at 78 columns, `-h`/`--help`, long
// option abbreviations, `--opt=value` and `-ovalue`, and errors written as
// "usage: ...\n<prog>: error: <message>\n" with exit status 2.
//
// Each sub-command declares its options in a few lines:
//
//   ArgumentParser p(prog + " getFileTypes", "Print file types");
//   p.positional("file").nargs(Nargs::OneOrMore).help("input files");
//   p.option({"-o"}).defaultValue("-").help("output file");
//   p.option({"--outFormat"}).choices({"text", "json"}).defaultValue("text");
//   ParsedArgs args = p.parse(argsFrom2);   // throws UsageError
//
// Parsing never ends the program: help requests and usage errors are thrown
// as UsageError, which carries the text to write and the exit status.
#include <deque>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wakelore::app {

// Ends the command: status 0 with help text for standard output, or status 2
// with usage and error text for standard error.
class UsageError : public std::exception {
 public:
  UsageError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status() const { return status_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

enum class ArgType { String, Float, Int, Flag };
// How many values an argument takes: exactly one, zero or one, any number, at least one.
enum class Nargs { One, Optional, ZeroOrMore, OneOrMore };

using ArgValue = std::variant<std::monostate, bool, long long, double, std::string, std::vector<std::string>>;

// One declared argument; the setters return the argument so declarations chain.
class Argument {
 public:
  Argument& type(ArgType t);
  Argument& nargs(Nargs n);
  Argument& choices(std::vector<std::string> allowed);
  Argument& help(std::string text);
  Argument& metavar(std::string name);
  Argument& required(bool on = true);
  Argument& defaultValue(std::string value);
  Argument& defaultValue(const char* value) { return defaultValue(std::string(value)); }
  Argument& defaultValue(double value);
  Argument& defaultValue(long long value);
  Argument& defaultValue(int value) { return defaultValue(static_cast<long long>(value)); }

 private:
  friend class ArgumentParser;
  std::vector<std::string> flags_;  // option strings; empty for a positional
  std::string dest_;
  ArgType type_ = ArgType::String;
  Nargs nargs_ = Nargs::One;
  std::vector<std::string> choices_;
  std::string help_;
  std::string metavar_;
  bool required_ = false;
  bool isHelp_ = false;
  ArgValue default_;

  bool positional() const { return flags_.empty(); }
  bool takesValue() const { return type_ != ArgType::Flag && !isHelp_; }
};

// The parsed values by destination name (the positional's name, or the first
// long option without its dashes, e.g. "outFormat"; "o" for "-o").
// Accessors throw std::logic_error for a name or kind the parser never declared.
class ParsedArgs {
 public:
  // True when the argument was given or has a default.
  bool has(const std::string& dest) const;
  const std::string& str(const std::string& dest) const;
  std::optional<std::string> optStr(const std::string& dest) const;
  double num(const std::string& dest) const;
  std::optional<double> optNum(const std::string& dest) const;
  long long integer(const std::string& dest) const;
  std::optional<long long> optInteger(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  const std::vector<std::string>& list(const std::string& dest) const;

 private:
  friend class ArgumentParser;
  const ArgValue& get(const std::string& dest) const;
  std::map<std::string, ArgValue> values_;
};

class ArgumentParser {
 public:
  // `usage` replaces the generated usage text (without the "usage: " prefix).
  explicit ArgumentParser(std::string prog, std::string description = "", std::string usage = "");

  Argument& positional(std::string name);
  Argument& option(std::initializer_list<std::string> flags);
  // An option without a value that stores true when given.
  Argument& flag(std::initializer_list<std::string> flags);

  ParsedArgs parse(const std::vector<std::string>& args) const;

  const std::string& prog() const { return prog_; }
  std::string formatUsage() const;  // "usage: ...\n"
  std::string formatHelp() const;
  // The exception for a usage error with this parser's usage and program name.
  UsageError error(const std::string& message) const;

 private:
  struct Match;
  std::string prog_, description_, usage_;
  std::deque<Argument> args_;  // stable references for the chained setters

  Argument& addOption(std::initializer_list<std::string> flags);
  std::optional<Match> matchOption(const std::string& arg) const;
  bool looksLikeNegativeNumber(const std::string& arg) const;
  bool isOptionLike(const std::string& arg) const;
  ArgValue convert(const Argument& a, const std::string& text) const;
  std::string metavarOf(const Argument& a) const;
  std::string invocation(const Argument& a) const;
  std::vector<std::string> usageParts(const Argument& a) const;
  std::string generatedUsage() const;
};

// A text quoted the way messages show values: 'abc', "it's".
std::string quoteValue(const std::string& text);

}  // namespace wakelore::app
