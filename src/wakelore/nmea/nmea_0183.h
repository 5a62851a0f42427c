#pragma once
// NMEA 0183 sentence decoder: turns text lines into records of the NMEA
// accumulator, every value tagged with its talker and sentence. Besides the
// standard sentences it reads the Adrena extensions (custom navigation
// sentence, waypoints, annotations, race segments) and the "PI" proprietary
// sentences (time-stamp wrapper, attitude, heart rate, cadence).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wakelore/nmea/nmea_common.h"

namespace wakelore {

// Talker identifier -> description.
struct TalkerMnemonic {
  std::string_view talker;
  std::string_view description;
};
extern const std::vector<TalkerMnemonic> talkerMnemonics;

// Positions of the core metrics in the body of the Adrena "NAV" sentence.
struct AdrenaField {
  std::string_view metric;
  std::size_t position;
};
extern const std::vector<AdrenaField> adrenaCoreFields;

std::string getTalkerModel(std::string_view talker);
// Text -> number (surrounding blanks and a leading "+" allowed), or nothing.
std::optional<double> parseDouble(std::string_view text);
// "ddmm.mmm" and a hemisphere letter -> signed decimal degrees.
std::optional<double> nmeaMinToDecimal(std::string_view text, std::string_view hemisphere);
std::optional<double> nmeaDegToDecimal(std::string_view text, std::string_view hemisphere);
std::optional<double> nmeaSpeedToKnots(std::string_view text, std::string_view unit);
std::string normalizeAdrenaFieldName(std::string_view name);
// A decimal number of `unit` nanoseconds (1'000'000'000 for seconds, 1'000'000
// for milliseconds), exact for plain decimal texts; nothing for other texts.
std::optional<Nanos> parseDecimalNanos(std::string_view text, Nanos unit);

class Nmea0183Parser : public NmeaParser {
 public:
  explicit Nmea0183Parser(ParseContext* context);

  // Decodes one line; a line that cannot be decoded is reported and skipped.
  void parseLine(std::string_view line, std::optional<Nanos> recordedTime = std::nullopt);
  // Decodes one line (throws on a damaged line); returns whether it gave a record.
  bool decodeLine(std::string_view line, std::optional<Nanos> recordedTime = std::nullopt);
  bool decodeMessage(std::string_view talker, std::string_view sentence, std::string_view body,
                     std::optional<Nanos> recordedTime);

  nlohmann::ordered_json sourceDefaultObject(std::string_view talker) override;
  void flush() override { flushRace(); }
  LogTable to_table(const ParseOptions& options, const std::vector<FileHandlePtr>* handles = nullptr) {
    return NmeaParser::to_table(options, handles);
  }

  // Race information gathered from Adrena lines: {"races", "events", "marks"} as present.
  const nlohmann::ordered_json& raceInfo() const { return raceInfo_; }

  // Encapsulated ("!") sentences passed over so far: AIS traffic carries
  // other vessels' positions, never our own, so it is counted and skipped.
  std::int64_t encapsulatedSentences = 0;

 private:
  struct Mark {
    double lat, lon;
    std::string name;
  };
  void flushRace();
  void decodeAdrenaLine(std::string_view line);
  bool decodeFields(std::string_view talker, std::string_view sentence);

  std::vector<std::pair<std::string, std::size_t>> customFields_;  // metric, position in NAV
  std::map<std::string, Mark> marks_;
  std::optional<nlohmann::ordered_json> pendingRace_;
  nlohmann::ordered_json raceInfo_ = nlohmann::ordered_json::object();
  std::vector<std::string_view> fields_;  // reused for every sentence
};

}  // namespace wakelore
