#pragma once
// Reading and output options of a run. `ParseOptions` is a keyed map (JSON
// object) because it nests (`dataFiles`, `raceInfoFiles`, `perFileType`) and
// `process` documents pass it through unchanged.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wakelore {

struct ParseOptions {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();

  bool has(std::string_view key) const { return values.is_object() && values.contains(key); }
  // The value of a key converted to T, or `fallback` when absent or null.
  template <class T>
  T get(std::string_view key, T fallback) const {
    if (!has(key)) return fallback;
    const auto& v = values.at(std::string(key));
    if (v.is_null()) return fallback;
    return v.get<T>();
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    const auto& v = values.at(std::string(key));
    if (v.is_null()) return std::nullopt;
    return v.get<T>();
  }
  template <class T>
  void set(std::string_view key, T value) {
    values[std::string(key)] = std::move(value);
  }
  void erase(std::string_view key) {
    if (values.is_object()) values.erase(std::string(key));
  }
};

struct OutputOptions {
  std::string precision = "fixed";  // "fixed", "auto", "native" or a whole number of decimals
  std::string format;               // "" when nothing is written
};

}  // namespace wakelore
