// The convert command: options -> ParseOptions/OutputOptions, the conversion,
// the optional race-info and NMEA-source listings and the exit rules.
#include <algorithm>
#include <cstdio>
#include <map>

#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/convert.h"
#include "wakelore/process/instructions.h"
#include "wakelore/race/extract.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore::app {

namespace {

// A value written the way a map of texts, numbers and sets reads in messages:
// {'key': 'text', 'n': 1, 'metrics': {'AWA', 'AWS'}}.
void appendRepr(std::string& out, const Json& v, bool asSet = false) {
  if (v.is_string()) {
    out += quoteValue(v.get<std::string>());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += quoteValue(it.key());
      out += ": ";
      // Arrays under these two keys stand for sets, so just their values get braces. The flag is
      // not handed down to the elements, so an array inside such a set is written with square
      // brackets again.
      appendRepr(out, it.value(), it.key() == "metrics" || it.key() == "preferredForMetrics");
    }
    out += '}';
  } else if (v.is_array()) {
    out += asSet ? '{' : '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      appendRepr(out, e);
    }
    // A set without elements has no brace form, since {} would read as an empty map. The '{'
    // already written is therefore cut off and set() put in its place; an empty plain array still
    // becomes [].
    if (asSet && v.empty()) out = out.substr(0, out.size() - 1) + "set()";
    else out += asSet ? '}' : ']';
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "True" : "False";
  } else if (v.is_null()) {
    out += "None";
  } else {
    out += dumpJson(v);
  }
}

// Writes one line per source, each followed by an empty one. The entries hold pointers into the
// context's JSON, so that has to stay unchanged while the listing runs.
void printNmeaSources(const ParseContext& context) {
  const Json& sources = context.nmeaSources;
  if (!sources.is_object() || sources.empty()) {
    message("No NMEA sources found");
    return;
  }
  // Numeric bus addresses in numeric order, then talker texts in text order.
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = sources.begin(); it != sources.end(); ++it) entries.emplace_back(it.key(), &it.value());
  // An empty key counts as text. The characters are taken as unsigned char because std::isdigit is
  // undefined for negative values, which bytes above 127 can have as plain char.
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  // Comparing the values rather than the texts puts 2 before 10, where text order would give 10
  // first. The keys 10, GP, 2 come out as 2, 10, GP.
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    bool na = numeric(a.first), nb = numeric(b.first);
    if (na != nb) return na;
    if (na) return std::stoll(a.first) < std::stoll(b.first);
    return a.first < b.first;
  });
  for (const auto& [key, record] : entries) {
    std::string line = "NMEA Source ";
    char buf[32];
    // At most 17 digits take the number format, which a long long surely holds. The space flag
    // reserves a place for the sign, so 12345 is written with one leading space.
    if (numeric(key) && key.size() < 18) {
      std::snprintf(buf, sizeof buf, "% 5lld", std::stoll(key));
      line += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%5s", key.c_str());
      line += buf;
    }
    line += ": ";
    appendRepr(line, *record);
    message(line);
    message("");
  }
}

// With `leading` set, an item's time and eventType are inserted first under the names timestamp
// and type, then the other keys follow unchanged. Every line ends with a comma, the last one too.
void printList(const Json& items, const char* title, const char* none, bool leading) {
  if (!items.is_array() || items.empty()) {
    message(none);
    return;
  }
  message("");
  message(title);
  message("");
  for (const auto& item : items) {
    if (leading) {
      Json line = Json::object();
      if (item.contains("time")) line["timestamp"] = item["time"];
      if (item.contains("eventType")) line["type"] = item["eventType"];
      for (auto it = item.begin(); it != item.end(); ++it)
        if (it.key() != "time" && it.key() != "eventType") line[it.key()] = it.value();
      message(dumpJson(line) + ",");
    } else {
      message(dumpJson(item) + ",");
    }
  }
}

void printRaceInfo(const ReadFilesResult& r) {
  // The merge starts from an empty object and adds what each segment yields together with the race
  // info that was read. With no segments the loop adds nothing, so that race info is taken as it
  // is.
  RaceInfo info = Json::object();
  for (const LogTable& segment : r.segments)
    info = unionRaceInfo(info, extractRaceInfo(segment, r.raceInfo));
  if (r.segments.empty()) info = r.raceInfo;
  info = sanitizeRaceInfo(info, true, true);
  if (info.contains("races") && info["races"].is_array() && !info["races"].empty()) {
    message("");
    message("Races:");
    message("");
    for (const auto& race : info["races"]) message(dumpJsonIndented(race, 2));
  } else {
    message("No races detected");
  }
  printList(info.value("legs", Json::array()), "Legs:", "No legs detected", true);
  printList(info.value("events", Json::array()), "Events:", "No events detected", true);
  printList(info.value("marks", Json::array()), "Marks:", "No marks detected", false);
}

}  // namespace

int WakeloreCli::convert() {
  ArgumentParser p(subProg("convert"), "Convert log files");
  p.positional("file").nargs(Nargs::OneOrMore).help("one or more input files");
  p.option({"-o"}).help("output file");
  p.option({"--boatLength"}).type(ArgType::Float).help("length of boat in meters");
  p.option({"--gpsOffset"}).type(ArgType::Float).help("offset of the GPS position relative to boat (0=stern, 1=bow)");
  p.option({"--outFormat"}).choices({"csv", "hdf5", "json", "jsonl", "bravo", "bincols", "html"});
  p.option({"--outRate"}).type(ArgType::Int);
  p.option({"--maxSampleRate"}).type(ArgType::Float);
  p.option({"--timeAdjustSeconds"}).type(ArgType::Float);
  p.option({"--inputTimeZone"}).help("Time zone identifier of time zone in which to interpret all files");
  p.option({"--inputTimeZoneData"}).help("Time zone identifier of time zone in which to interpret data files");
  p.option({"--inputTimeZoneRaceInfo"})
      .help("Time zone identifier of time zone in which to interpret race info files");
  p.option({"--inputDate"}).help("Date (YYYY-MM-DD) in which to interpret all files with time-only data");
  p.flag({"--printRaceInfo"});
  p.flag({"--printNmeaSources"});
  p.flag({"--forceSingleSegment"});
  p.option({"--processSteps"});
  p.option({"--dateFormat"}).choices({"dmy", "mdy", "ymd"});
  p.option({"--outPrecision"}).choices({"fixed", "auto", "native"}).defaultValue("fixed");
  p.flag({"--skipCalculatedMetrics"});
  const ParsedArgs a = p.parse(subArgs());

  ParseOptions opts;
  if (auto v = a.optNum("boatLength")) opts.set("boatLength", *v);
  if (auto v = a.optNum("gpsOffset")) opts.set("gpsOffset", *v);
  if (auto v = a.optInteger("outRate")) opts.set("outputRate", *v);
  // A rate of 0 is treated like a missing option, so no entry is set.
  if (auto v = a.optNum("maxSampleRate"); v && *v != 0) opts.set("maxSampleRate", *v);
  if (auto v = a.optNum("timeAdjustSeconds")) opts.set("timeAdjustSeconds", *v);
  if (auto v = a.optStr("inputTimeZone")) opts.set("inputTimeZone", *v);
  if (auto v = a.optStr("inputTimeZoneData")) opts.values["dataFiles"]["inputTimeZone"] = *v;
  if (auto v = a.optStr("inputTimeZoneRaceInfo")) opts.values["raceInfoFiles"]["inputTimeZone"] = *v;
  if (auto v = a.optStr("inputDate")) opts.set("inputDate", *v);
  if (a.flag("forceSingleSegment")) opts.set("forceSingleSegment", true);
  // An empty text counts as not given. Both kinds of parse failure end in the same message, which
  // names the option, and the steps are set only once they have parsed.
  if (auto v = a.optStr("processSteps"); v && !v->empty()) {
    Json steps;
    try {
      steps = parseJsonInput(*v);
    } catch (const Json::parse_error&) {
      throw WakeloreError("--processSteps is not valid JSON: " + *v);
    } catch (const WakeloreError& e) {
      throw WakeloreError(std::string("--processSteps is not valid JSON: ") + e.what());
    }
    opts.set("processSteps", steps);
  }
  if (auto v = a.optStr("dateFormat")) opts.set("dateformat", *v);
  if (a.flag("skipCalculatedMetrics")) opts.set("skipCalculatedMetrics", true);

  OutputOptions out;
  out.precision = a.str("outPrecision");
  auto outName = a.optStr("o");
  // An explicit --outFormat wins over the file name. Otherwise the text after the last dot
  // decides, compared with case: track.csv gives csv, track.CSV is refused, and a name without a
  // dot is its own type, so "-o csv" works. bravo and bincols are not in the name list and need
  // --outFormat.
  if (auto f = a.optStr("outFormat")) {
    out.format = *f;
  } else if (outName) {
    auto dot = outName->rfind('.');
    std::string ext = dot == std::string::npos ? *outName : outName->substr(dot + 1);
    static const std::vector<std::string> byName = {"hdf5", "csv", "json", "jsonl", "gpx", "html"};
    if (std::find(byName.begin(), byName.end(), ext) == byName.end()) {
      message("Unrecognized output file type: " + ext);
      flushMessages();
      std::fputs(p.formatHelp().c_str(), stdout);
      return 1;
    }
    out.format = ext;
  }
  if (out.format == "bincols") opts.set("forceSingleSegment", true);

  process::installProcessSteps();
  ReadFilesResult r = wakelore::convert(a.list("file"), outName, opts, out);

  // The listings come before the exit rules, so they are printed even when the run ends with
  // status 1 below.
  if (a.flag("printRaceInfo")) printRaceInfo(r);
  if (a.flag("printNmeaSources")) printNmeaSources(*r.context);

  // Having no segments is a failure only when an output was asked for. Without -o the run may
  // serve the listings alone: it returns 0, and segments that went nowhere give just a warning.
  if (r.segments.empty() && outName) {
    message("No files could be converted");
    return 1;
  }
  if (!r.segments.empty() && !outName) message("Warning: no output files written, use -o option");
  return 0;
}

}  // namespace wakelore::app
