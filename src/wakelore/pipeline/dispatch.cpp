/*
 * Finds the reader for a file type by walking an ordered table of routes, then runs it and gathers
 * its results. findRoute returns the first row that matches, so the order of the rows is part of
 * the logic, and runRoute calls that row's function once per file or once for the whole group.
 * Both tables end in a row that matches any type but has no function, which runRoute turns into
 * the unsupported-type error. readTablesInternal ties this together for the second table and makes
 * sure a failure names the files it concerns. The ParseContext is passed by reference through
 * every reader call, so what one reader leaves in it is there for the next.
 */
#include "wakelore/pipeline/dispatch.h"

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/pipeline/readers.h"

namespace wakelore {

namespace {

using M = MatchKind;

// Shorthand for the tables below. Leaving out read gives a row with an empty function, which still
// matches in findRoute but makes runRoute throw. The keys and the reader label come in as string
// views; the tables pass literals, which last for the whole run.
ReaderRoute row(M match, std::vector<std::string_view> keys, std::string_view reader, bool perHandle,
                RouteReader read = {}) {
  return ReaderRoute{match, std::move(keys), reader, perHandle, std::move(read)};
}

// Full paths, for the unsupported-type message; the progress and failure messages use the shorter
// lastComponent.
std::string handlePaths(const HandleList& handles) {
  std::string out;
  for (std::size_t i = 0; i < handles.size(); ++i) out += (i ? ", " : "") + handles[i]->path;
  return out;
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A reader's failure that does not say which input it is about gets the
// names of the group's files in front, so the user knows where to look.
[[noreturn]] void rethrowNamingFiles(const WakeloreError& e, const HandleList& handles, const std::string& names) {
  const std::string what = e.what();
  // A message that already mentions one of the files goes on unchanged. The bare throw re-raises
  // the exception being handled, with its real type, so this function may be called only from
  // inside a catch block; elsewhere it would end the program.
  for (const auto& h : handles)
    if (what.find(lastComponent(h->path)) != std::string::npos) throw;
  // The type is rebuilt by hand so that callers catching these two kinds still can. Any other kind
  // derived from WakeloreError leaves here as a plain WakeloreError, so a new kind that callers
  // must tell apart needs its own line. For files x.csv and y.csv, "bad header" becomes "x.csv,
  // y.csv: bad header".
  if (dynamic_cast<const FileTypeNotSupportedException*>(&e)) throw FileTypeNotSupportedException(names + ": " + what);
  if (dynamic_cast<const FileFormatError*>(&e)) throw FileFormatError(names + ": " + what);
  throw WakeloreError(names + ": " + what);
}

}  // namespace

bool routeMatches(const ReaderRoute& route, std::string_view fileType) {
  // Answered before the loop because the catch-all rows have no keys: the loop would not run and
  // the result would be false.
  if (route.match == MatchKind::Otherwise) return true;
  for (auto key : route.keys) {
    switch (route.match) {
      case MatchKind::EndsWith:
        // Whatever stands before the key is ignored, but nothing may follow it: the key "csv.f50"
        // does not match the type "csv.f50.v2".
        if (fileType.ends_with(key)) return true;
        break;
      case MatchKind::Contains:
        if (fileType.find(key) != std::string_view::npos) return true;
        break;
      case MatchKind::Equals:
        if (fileType == key) return true;
        break;
      // Not reached, as this kind has returned above; it keeps the switch complete over the match
      // kinds.
      case MatchKind::Otherwise:
        return true;
    }
  }
  return false;
}

// First match wins, even if a later row has a longer or more exact key. The pointer leads into the
// table passed in, so it is valid as long as that table lives and is not changed. Null means no
// row matched, which cannot happen with the two tables here because of their catch-all rows.
const ReaderRoute* findRoute(const std::vector<ReaderRoute>& table, std::string_view fileType) {
  for (const auto& r : table)
    if (routeMatches(r, fileType)) return &r;
  return nullptr;
}

// Does not return, which callers rely on: readTablesInternal and runRoute use the route right
// after calling this for a missing one.
void throwUnsupported(std::string_view fileType, const HandleList& handles) {
  throw FileTypeNotSupportedException("Unsupported file type '" + std::string(fileType) + "' in files " +
                                      handlePaths(handles));
}

const std::vector<ReaderRoute>& firstRoutingTable() {
  // Built on the first call and kept until the program ends, so pointers from findRoute stay good.
  // Most rows compare the end of the type, which is why "csv.polars" can stand before
  // "csv.polars.bg"; as a Contains row it would swallow the later one. The row with a function
  // returning an empty result accepts its type without reading anything, unlike the last row,
  // which has no function.
  static const std::vector<ReaderRoute> table = {
      row(M::EndsWith, {"csv.polars"}, "polars.readCSV", true, readers::polarCsv),
      row(M::EndsWith, {"csv.polars.bg"}, "polars.readBspTwaVmgCSV", true, readers::polarBspTwaVmg),
      row(M::EndsWith, {"txt.polars.expedition"}, "polars.readExpeditionTSV", true, readers::polarExpedition),
      row(M::Equals, {"txt.polars.deckman.perfpol"}, "polars.readDeckmanTSV", true, readers::polarDeckman),
      row(M::Equals, {"csv.polars.adrena"}, "polars.readAdrenaTSV", true, readers::polarAdrena),
      row(M::Equals, {"csv.polars.sailgrib", "csv.polars.orc"}, "polars.readSailgribCsv", true, readers::polarSailgrib),
      row(M::Equals, {"json.quorl.polar"}, "polars.readJson", true, readers::polarJson),
      row(M::Equals, {"txt.polars.matrix"}, "polars.readMatrixPolar", true, readers::polarMatrix),
      row(M::Equals, {"json.polars.orc"}, "polars.readOrcJson", true, readers::polarOrcJson),
      row(M::EndsWith, {"csv.bravo.jjl.startfeatures"}, "bravojjl.readStartFeatures", true, readers::bravoStartFeatures),
      // Expedition event logs are read after joining and merging, against the sail ranges.
      row(M::EndsWith, {"csv.events.expedition-txt"}, "expedition.readEventsTxt", true,
          [](const HandleList&, ParseContext&, const RouteOptions&) { return ReadResult{}; }),
      row(M::EndsWith, {"xml.events.knd"}, "knd.readEventsXml", true, readers::kndEvents),
      row(M::EndsWith, {"xml.sailgp.course"}, "f50.readCourseXml", true, readers::f50Course),
      row(M::EndsWith, {"xml.bravo.events"}, "bravojjl.readEventsXml", true, readers::bravoEvents),
      row(M::EndsWith, {"json.boatnotes"}, "boatnotes.readJson", true, readers::boatnotesJson),
      row(M::EndsWith, {"txt.events.deckman.start"}, "deckman.readStartFile", true, readers::deckmanStartFile),
      row(M::EndsWith, {"json.quorl.single", "json.quorl.array"}, "jsonQuorl.readJson", true, readers::ownJson),
      row(M::EndsWith, {"json.quorl.raceinfo"}, "raceinfo.readJson", true, readers::raceInfoJson),
      row(M::EndsWith, {"csv.events.sailmon"}, "sailmon.readEvents", true, readers::sailmonEvents),
      row(M::EndsWith, {"csv.marks.expedition.headers"}, "expedition.readMarksHeaders", true, readers::expeditionMarksHeaders),
      row(M::EndsWith, {"csv.marks.expedition"}, "expedition.readMarks", true, readers::expeditionMarks),
      row(M::EndsWith, {"csv.marks.adrena"}, "adrena.readMarks", true, readers::adrenaMarks),
      row(M::EndsWith, {"xml.gpx"}, "gpx.readGpx", true, readers::gpx),
      row(M::EndsWith, {"csv.marksetbot"}, "marksetbot.readCSV", true, readers::markSetBot),
      row(M::Otherwise, {}, "core.readTables", false),
  };
  return table;
}

const std::vector<ReaderRoute>& secondRoutingTable() {
  // Special cases must stay above the Contains rows that would also accept them.
  // "txt.nmea.skserver" and "txt.nmea.sailgrib" both contain "txt.nmea", so moving that row up
  // would send them to nmeaTsvs. A new row with a short Contains key needs the same care towards
  // the rows after it. The Otherwise row has to be last, as nothing below it could be found.
  static const std::vector<ReaderRoute> table = {
      row(M::EndsWith, {"csv.expedition"}, "expedition.readHandle", true, readers::expeditionLog),
      row(M::EndsWith, {"csv.deckman"}, "deckman.readCSV", true, readers::deckmanLog),
      row(M::EndsWith, {"csv.f50"}, "f50.readCSV", true, readers::f50Csv),
      row(M::EndsWith, {"csv.f50.v2"}, "f50.readCSV2", true, readers::f50Csv2),
      row(M::EndsWith, {"csv.f50.v4"}, "f50.readCSV4", true, readers::f50Csv4),
      row(M::EndsWith, {"txt.nmea.skserver"}, "nmea.readSkserver", false, readers::nmeaSkserver),
      row(M::EndsWith, {"txt.nmea.sailgrib"}, "nmea.readSailgrib", false, readers::nmeaSailgrib),
      row(M::EndsWith, {"txt.ydwg"}, "ydwg.readYdwg", false, readers::n2kYdwg),
      row(M::Contains, {"txt.nmea"}, "nmea.readTSVs", false, readers::nmeaTsvs),
      row(M::Contains, {"txt.nke"}, "nmea.readNKE", true, readers::nmeaNke),
      row(M::EndsWith, {"ydvr4"}, "ydvr4.readYDVR", true, readers::n2kYdvr),
      row(M::EndsWith, {"xml.kml"}, "kml.readKml", true, readers::kml),
      row(M::EndsWith, {"xml.vcc"}, "vcc.readVcc", true, readers::vcc),
      row(M::EndsWith, {"csv.rc44"}, "rc44.readCSV", true, readers::rc44Csv),
      row(M::EndsWith, {"csv.generic"}, "csvgeneric.readCSV", true, readers::csvGeneric),
      row(M::EndsWith, {"csv.bravo.jjl"}, "bravojjl.readCSV", false, readers::bravoLogs),
      row(M::EndsWith, {"csv.bravo.psql"}, "bravopsql.readCSV", true, readers::bravoDatabase),
      row(M::EndsWith, {"csv.am"}, "am.readCSV", true, readers::mappedTable("am.readCSV")),
      row(M::EndsWith, {"csv.adrena.fr", "csv.adrena.en"}, "adrena.readCSV", true, readers::adrenaLog),
      row(M::Contains, {"csv.sled"}, "sled.readCSV", true, readers::sledCsv),
      row(M::Contains, {"csv.faro"}, "faro.readCSV", true, readers::mappedTable("faro.readCSV")),
      row(M::Contains, {"csv.ydvr"}, "ydvrcsv.readCSV", true, readers::n2kYdvrCsv),
      row(M::Contains, {"csv.virtualeye"}, "virtualeye.readCSV", true, readers::virtualeyeCsv),
      row(M::Contains, {"csv.trusail"}, "trusail.readCSV", true, readers::mappedTable("trusail.readCSV")),
      row(M::Contains, {"jsonl"}, "jsonl.readJsonl", false, readers::jsonLines),
      row(M::Contains, {"csv.sensorlog"}, "sensorlog.readCSV", true, readers::mappedTable("sensorlog.readCSV")),
      row(M::Contains, {"csv.anemomind"}, "anemomind.readCSV", true, readers::mappedTable("anemomind.readCSV")),
      row(M::Contains, {"csv.sailmon"}, "sailmon.readCSV", true, readers::mappedTable("sailmon.readCSV")),
      row(M::EndsWith, {"csv.helmsmart"}, "helmsmart.readCSV", true, readers::mappedTable("helmsmart.readCSV")),
      row(M::EndsWith, {"csv.racegeek"}, "racegeek.readCSV", true, readers::mappedTable("racegeek.readCSV")),
      row(M::EndsWith, {"csv.actisense"}, "actisense.readCSV", true, readers::n2kActisenseCsv),
      row(M::EndsWith, {"binary.ebl"}, "actisense.readEBL", true, readers::n2kEbl),
      row(M::EndsWith, {"csv.calypso"}, "calypso.readCSV", true, readers::mappedTable("calypso.readCSV")),
      row(M::EndsWith, {"fit"}, "fit.readFit", true, readers::fit),
      row(M::EndsWith, {"xml.tcx"}, "tcx.readTcx", true, readers::tcx),
      row(M::EndsWith, {"velocitek2020"}, "velocitek2020.readFiles", false, readers::velocitek2020),
      row(M::EndsWith, {"vakaros"}, "vakaros.readFile", true, readers::vakaros),
      row(M::EndsWith, {"sqlite"}, "sqlite.readSqlite", true, readers::sqliteLog),
      row(M::EndsWith, {"binary.georacing"}, "georacing.readBinaryHandles", false, readers::georacingBinary),
      row(M::EndsWith, {"json.georacing"}, "georacing.readJsonHandles", false, readers::georacingJson),
      row(M::EndsWith, {"json.canboat"}, "canboat.readJsonHandles", false, readers::n2kCanboatJson),
      row(M::EndsWith, {"csv.canboat"}, "canboat.readRawHandles", false, readers::n2kCanboatRaw),
      row(M::EndsWith, {"txt.candump"}, "canboat.readCandumpHandles", false, readers::n2kCandump),
      row(M::EndsWith, {"binary.virtualeye"}, "virtualeye.readHandles", false, readers::virtualeyeBinary),
      row(M::EndsWith, {"csv.influxdb"}, "influxdb.readCSV", true, readers::mappedTable("influxdb.readCSV")),
      row(M::EndsWith, {"csv.maximet"}, "maximet.readCSV", true, readers::mappedTable("maximet.readCSV")),
      row(M::EndsWith, {"csv.maretron"}, "maretron.readCSV", true, readers::n2kMaretronCsv),
      row(M::EndsWith, {"csv.astrayacht"}, "astrayacht.readCSV", true, readers::mappedTable("astrayacht.readCSV")),
      row(M::EndsWith, {"csv.easywind.wind"}, "easywind.readWindCSV", true, readers::mappedTable("easywind.readWindCSV")),
      row(M::EndsWith, {"csv.easywind.wind-paris"}, "easywind.readWindParisCSV", true, readers::mappedTable("easywind.readWindParisCSV")),
      row(M::EndsWith, {"csv.easywind.current"}, "easywind.readCurrentCSV", true, readers::mappedTable("easywind.readCurrentCSV")),
      row(M::EndsWith, {"csv.openwind"}, "openwind.readCSV", true, readers::mappedTable("openwind.readCSV")),
      row(M::EndsWith, {"csv.pixel"}, "pixel.readCSV", true, readers::mappedTable("pixel.readCSV")),
      row(M::EndsWith, {"csv.ac40sim"}, "ac.readCSV", true, readers::ac40Simulator),
      row(M::EndsWith, {"csv.noheader"}, "deckman.readCSV", true, readers::noHeaderCsv),
      row(M::Contains, {"csv.vspars"}, "vspars.readCSVConcat", false, readers::vsparsCsv),
      row(M::Contains, {"csv.raceguide"}, "raceguide.readCSV", true, readers::mappedTable("raceguide.readCSV")),
      row(M::Contains, {"zip.xlsx", "binary.msoffice"}, "excel.readExcel", true, readers::excel),
      // Stored segments are read after preparation.
      row(M::Equals, {"hdf5"}, "core.storedSegments", false,
          [](const HandleList&, ParseContext&, const RouteOptions&) { return ReadResult{}; }),
      row(M::Otherwise, {}, "unsupported", false),
  };
  return table;
}

ReadResult runRoute(const ReaderRoute& route, std::string_view fileType, const HandleList& handles,
                    ParseContext& context, const RouteOptions& options) {
  // Reached with the catch-all rows, whose function is empty; calling it would throw
  // std::bad_function_call instead of a message naming the type and files.
  if (!route.read) throwUnsupported(fileType, handles);
  // Group readers get all files in one call, so they can combine them as they see fit, and their
  // result is returned untouched.
  if (!route.perHandle) return route.read(handles, context, options);
  ReadResult all;
  for (const auto& h : handles) {
    // The reader sees a list of one file. If it throws, the results of the files before it are
    // lost too, since all is local.
    ReadResult one = route.read(HandleList{h}, context, options);
    for (auto& t : one.tables) all.tables.push_back(std::move(t));
    // The first race information is taken as it is, and later ones are united with what has been
    // gathered, in file order.
    if (one.raceInfo) all.raceInfo = all.raceInfo ? unionRaceInfo(*all.raceInfo, *one.raceInfo) : *one.raceInfo;
    // Polars are not combined: the last file that yields one wins, and a file without one leaves
    // the earlier polar in place.
    if (one.polar) all.polar = one.polar;
  }
  return all;
}

ReadResult readTablesInternal(std::string_view fileType, const HandleList& handles, ParseContext& context,
                              const ParseOptions& options) {
  // Made before the try block because the handlers need it for their messages.
  std::string names;
  for (std::size_t i = 0; i < handles.size(); ++i) names += (i ? ", " : "") + lastComponent(handles[i]->path);
  message("Reading files of type " + std::string(fileType) + ": " + names);
  const ReaderRoute* route = findRoute(secondRoutingTable(), fileType);
  if (!route) throwUnsupported(fileType, handles);
  try {
    // Both members of RouteOptions get the same options here. The unsupported-type error from
    // runRoute also passes through the handlers below; its text holds the full paths, so
    // rethrowNamingFiles finds a file name in it and adds no second list.
    return runRoute(*route, fileType, handles, context, RouteOptions{options, options});
  } catch (const OutOfMemoryError&) {
    // Handled ahead of WakeloreError so that it leaves with its type and text unchanged.
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("Out of memory while reading " + names);
  } catch (const std::length_error&) {
    // The standard containers throw this when asked for more elements than they can ever hold, so
    // an absurd size is reported the same way as a failed allocation.
    throw OutOfMemoryError("Out of memory while reading " + names);
  } catch (const WakeloreError& e) {
    rethrowNamingFiles(e, handles, names);
  }
}

}  // namespace wakelore
