/*
 * Adapts the format readers to one call signature, RouteReader: a group of file handles, the parse
 * context and the route options in, a ReadResult out. Depending on the format the result carries
 * tables, race info or a polar, and whatever a reader does not supply keeps its default. Readers
 * that use hs.front() need a non-empty group and read just its first file; those given `hs` take
 * the group as a whole. The small helpers fromNmea, oneTable and tables wrap the common result
 * shapes.
 */
#include "wakelore/pipeline/readers.h"

#include "wakelore/formats/expedition.h"
#include "wakelore/formats/gpx.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/excel.h"
#include "wakelore/formats/kml.h"
#include "wakelore/formats/tcx.h"
#include "wakelore/nav/polars.h"
#include "wakelore/nmea/nmea.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/jsonQuorl.h"
#include "wakelore/pipeline/jsonl.h"
#include "wakelore/formats/fit.h"
#include "wakelore/formats/georacing.h"
#include "wakelore/formats/virtualeye.h"
#include "wakelore/formats/boatnotes.h"
#include "wakelore/formats/knd.h"
#include "wakelore/formats/vakaros.h"
#include "wakelore/formats/vcc.h"
#include "wakelore/formats/velocitek2020.h"
#include "wakelore/formats/adrena.h"
#include "wakelore/formats/deckman.h"
#include "wakelore/formats/classlogs.h"
#include "wakelore/formats/sqlitelog.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/formats/bravo.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/tableops.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"

namespace wakelore::readers {

namespace {

// Moves the tables and race info over; the polar stays unset.
ReadResult fromNmea(NmeaReadResult r) {
  ReadResult out;
  out.tables = std::move(r.tables);
  out.raceInfo = std::move(r.raceInfo);
  return out;
}

// Adds the table even when it has no rows. A reader that should leave out empty tables has to test
// for that itself, as gpx does.
ReadResult oneTable(LogTable t) {
  ReadResult out;
  out.tables.push_back(std::move(t));
  return out;
}

}  // namespace

namespace {
// A polar reader as a dispatch row: one handle in, the polar record out.
RouteReader polarReader(PolarData (*read)(const FileHandlePtr&)) {
  // The function pointer is captured by value, so the returned reader does not depend on the life
  // of polarReader's parameter. Context and route options do not reach polar readers.
  return [read](const HandleList& hs, ParseContext&, const RouteOptions&) {
    ReadResult out;
    out.polar = std::make_shared<PolarData>(read(hs.front()));
    return out;
  };
}
}  // namespace

// These constants are filled by calls at program start, so static initialisers in other source
// files cannot count on them being set. They differ only in the parsing function, and their
// results hold a polar but no tables.
const RouteReader polarCsv = polarReader(polars::readCSV);
const RouteReader polarBspTwaVmg = polarReader(polars::readBspTwaVmgCSV);
const RouteReader polarExpedition = polarReader(polars::readExpeditionTSV);
const RouteReader polarDeckman = polarReader(polars::readDeckmanTSV);
const RouteReader polarAdrena = polarReader(polars::readAdrenaTSV);
const RouteReader polarSailgrib = polarReader(polars::readSailgribCsv);
const RouteReader polarJson = polarReader(polars::readJson);
const RouteReader polarMatrix = polarReader(polars::readMatrixPolar);
const RouteReader polarOrcJson = polarReader(polars::readOrcJson);

// Yields race info alone. The route options are ignored, so parse options have no effect on this
// format.
const RouteReader raceInfoJson = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = readJson(*hs.front(), &c);
  return out;
};

// A file that gives only race info adds no empty table to the run.
const RouteReader gpx = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  GpxReadResult r = readGpx(*hs.front(), &c, o.data);
  ReadResult out;
  if (!r.table.empty()) out.tables.push_back(std::move(r.table));
  out.raceInfo = std::move(r.raceInfo);
  return out;
};

// Each folder becomes a table of its own, in the reader's order, and the folder names are dropped.
// The reader's `complete` flag is not consulted, so tables from an incomplete document are passed
// on, while kmlSplit refuses such a file.
const RouteReader kml = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  KmlReadResult r = readKml(*hs.front(), &c, o.data);
  ReadResult out;
  for (auto& ft : r.tables) out.tables.push_back(std::move(ft.table));
  out.raceInfo = std::move(r.raceInfo);
  return out;
};

const RouteReader tcx = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(readTcx(*hs.front(), &c, o.data));
};

// The NMEA 2000 readers from here to n2kYdvr turn one file into one table. Some take the shared
// handle pointer and others the handle itself, which is why `*` appears in only some of the calls.
const RouteReader n2kEbl = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(actisense::readEBL(hs.front(), &c, o.data));
};
const RouteReader n2kActisenseCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(actisense::readCSV(hs.front(), &c, o.data));
};
const RouteReader n2kMaretronCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(maretron::readCSV(*hs.front(), &c, o.data));
};
const RouteReader n2kYdvrCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(ydvrcsv::readCSV(*hs.front(), &c, o.data));
};
const RouteReader n2kYdvr = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(ydvr4::readYDVR(hs.front(), &c, o.data));
};
// The whole group goes to the reader in one call, and its race info is kept along with the tables.
const RouteReader n2kYdwg = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return fromNmea(ydwg::readYdwg(hs, &c, o.data));
};
// The three canboat readers also take the group in one call, but return a plain list of tables, so
// race info stays at its default.
const RouteReader n2kCanboatJson = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  ReadResult out;
  out.tables = canboat::readJsonHandles(hs, &c, o.data);
  return out;
};
const RouteReader n2kCanboatRaw = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  ReadResult out;
  out.tables = canboat::readRawHandles(hs, &c, o.data);
  return out;
};
const RouteReader n2kCandump = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  ReadResult out;
  out.tables = canboat::readCandumpHandles(hs, &c, o.data);
  return out;
};
// The text-based NMEA readers return NmeaReadResult and go through fromNmea; nmeaNke is the
// exception, reading one file into one table.
const RouteReader nmeaTsvs = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return fromNmea(readTSVs(hs, &c, o.data));
};
const RouteReader nmeaNke = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(readNKE(hs.front(), &c, o.data));
};
const RouteReader nmeaSkserver = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return fromNmea(readSkserver(hs, &c, o.data));
};
const RouteReader nmeaSailgrib = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return fromNmea(readSailgrib(hs, &c, o.data));
};

const RouteReader csvGeneric = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(csvgeneric::readCSV(*hs.front(), &c, o.data));
};
const RouteReader excel = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(readExcel(*hs.front(), &c, o.data));
};

const RouteReader expeditionLog = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(expedition::readHandle(*hs.front(), &c, o.data));
};
// Mark files add race info and no table. Both variants pass the context on but ignore the route
// options.
const RouteReader expeditionMarks = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = expedition::readMarks(*hs.front(), &c);
  return out;
};
const RouteReader expeditionMarksHeaders = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = expedition::readMarksHeaders(*hs.front(), &c);
  return out;
};

// jsonQuorl has a ReadResult type of its own, so its tables and race info are moved over member by
// member.
const RouteReader ownJson = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  jsonQuorl::ReadResult r = jsonQuorl::readJson(*hs.front(), &c);
  ReadResult out;
  out.tables = std::move(r.tables);
  out.raceInfo = std::move(r.raceInfo);
  return out;
};
// The group must go over in one call: reading file by file would bin each file separately and give
// several tables.
const RouteReader jsonLines = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(jsonl::readJsonl(hs, &c, o.data));
};

const RouteReader fit = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(wakelore::fit::readFit(*hs.front(), &c, o.data));
};

namespace {
// The counterpart of oneTable for readers that return a list, which may also be empty.
ReadResult tables(std::vector<LogTable> ts) {
  ReadResult out;
  out.tables = std::move(ts);
  return out;
}
}  // namespace

// Both georacing readers take the group in one call and may return several tables, as does
// virtualeyeBinary; virtualeyeCsv reads one file into one table.
const RouteReader georacingBinary = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(georacing::readBinaryHandles(hs, &c, o.data));
};
const RouteReader georacingJson = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(georacing::readJsonHandles(hs, &c, o.data));
};
const RouteReader virtualeyeBinary = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(virtualeye::readHandles(hs, &c, o.data));
};
const RouteReader virtualeyeCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(virtualeye::readCSV(*hs.front(), &c, o.data));
};
// Passes the race info held in the route options to the reader and takes the reader's return value
// as the result. kndEvents, deckmanStartFile, bravoStartFeatures and bravoEvents work the same
// way.
const RouteReader boatnotesJson = [](const HandleList& hs, ParseContext&, const RouteOptions& o) {
  ReadResult out;
  out.raceInfo = boatnotes::readJson(*hs.front(), o.raceInfo);
  return out;
};
const RouteReader kndEvents = [](const HandleList& hs, ParseContext&, const RouteOptions& o) {
  ReadResult out;
  out.raceInfo = knd::readEventsXml(*hs.front(), o.raceInfo);
  return out;
};
const RouteReader vakaros = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(wakelore::vakaros::readFile(*hs.front(), &c, o.data));
};
// Unlike its neighbours vakaros and vcc, this reader gets the whole group and can return several
// tables.
const RouteReader velocitek2020 = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(wakelore::velocitek2020::readFiles(hs, &c, o.data));
};
const RouteReader vcc = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  return oneTable(wakelore::vcc::readVcc(*hs.front(), &c));
};

// One log can give several tables here, although only the first handle of the group is read.
const RouteReader deckmanLog = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(deckman::readCSV(*hs.front(), &c, false, o.data));
};
const RouteReader noHeaderCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(deckman::readGuessingHeader(*hs.front(), &c, o.data));
};
// A start file that cannot be read is reported and left out; the run goes on.
const RouteReader deckmanStartFile = [](const HandleList& hs, ParseContext&, const RouteOptions& o) {
  ReadResult out;
  try {
    // Assigned only after the read has succeeded, so a failure leaves `out` as an empty result
    // that adds nothing to the run.
    out.raceInfo = deckman::readStartFile(*hs.front(), o.raceInfo);
  } catch (const std::exception& e) {
    // Has to come before the message; otherwise running out of memory would be reported as an
    // unreadable start file and the run would go on.
    rethrowIfOutOfMemory();
    message("Skipping Deckman start file " + hs.front()->path + ": " + e.what());
  }
  return out;
};
// One pass over the file gives both the table and the race info. The table is wrapped first and
// the race info then added to the same result.
const RouteReader adrenaLog = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  adrena::LogRead r = adrena::readCSV(*hs.front(), &c);
  ReadResult out = oneTable(std::move(r.table));
  out.raceInfo = std::move(r.raceInfo);
  return out;
};
const RouteReader adrenaMarks = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = adrena::readMarks(*hs.front(), &c);
  return out;
};

// The three f50 log readers each call a different parsing function but share the result shape of
// one table from the first file.
const RouteReader f50Csv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(f50::readCSV(*hs.front(), &c, o.data));
};
const RouteReader f50Csv2 = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(f50::readCSV2(*hs.front(), &c, o.data));
};
const RouteReader f50Csv4 = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return oneTable(f50::readCSV4(*hs.front(), &c, o.data));
};
// Needs neither context nor options; the course file supplies race info only.
const RouteReader f50Course = [](const HandleList& hs, ParseContext&, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = f50::readCourseXml(*hs.front());
  return out;
};
// rc44Csv and sledCsv ignore the route options, so parse options do not change what they read.
const RouteReader rc44Csv = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  return oneTable(rc44::readCSV(*hs.front(), &c));
};
const RouteReader sledCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  return oneTable(sled::readCSV(*hs.front(), &c));
};

// The files of a group are handed over together, and the reader decides how many tables come back.
const RouteReader vsparsCsv = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  return tables(vspars::readCSVConcat(hs, &c, o.data));
};
// Takes table and race info from a single read, in the way adrenaLog does.
const RouteReader ac40Simulator = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  ac::SimulatorRead r = ac::readCSV(*hs.front(), &c, o.data);
  ReadResult out = oneTable(std::move(r.table));
  out.raceInfo = std::move(r.raceInfo);
  return out;
};
const RouteReader sqliteLog = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  LogTable t = sqlite::readSqlite(*hs.front(), &c, o.data);
  // The option is an interval in seconds: 0.1 becomes 100,000,000 ns. An absent option and 0 both
  // leave the table at its full rate.
  if (auto step = o.data.opt<double>("maxSampleRate"); step && *step != 0)
    t = enforceMaxSampleRate(std::move(t), secondsToNanos(*step));
  return oneTable(std::move(t));
};

// Several Bravo logs of one run are one recording cut into files: their rows
// are stacked into one table.
const RouteReader bravoLogs = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  std::vector<LogTable> logs;
  for (const auto& h : hs) logs.push_back(bravojjl::readCSV(*h, &c));
  // A single log is returned as read, without the stacking and the sanitising below.
  if (logs.size() == 1) return oneTable(std::move(logs.front()));
  message("Concatenating " + std::to_string(logs.size()) + " BRAVO data segments");
  // The pointers refer to elements of `logs`, which must therefore not grow or be moved from until
  // stackRows has returned.
  std::vector<const LogTable*> parts;
  for (const auto& t : logs) parts.push_back(&t);
  LogTable all = stackRows(parts);
  // Runs once on the joined table, because rows from different files meet only there.
  geo::sanitizeDf(all);
  return oneTable(std::move(all));
};
const RouteReader bravoDatabase = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  return oneTable(bravopsql::readCSV(*hs.front(), &c));
};
// Uses both the context and the race info from the route options, whereas bravoEvents below leaves
// the context out.
const RouteReader bravoStartFeatures = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  ReadResult out;
  out.raceInfo = bravojjl::readStartFeatures(*hs.front(), &c, o.raceInfo);
  return out;
};
const RouteReader bravoEvents = [](const HandleList& hs, ParseContext&, const RouteOptions& o) {
  ReadResult out;
  out.raceInfo = bravojjl::readEventsXml(*hs.front(), o.raceInfo);
  return out;
};

// markSetBot and sailmonEvents depend on nothing but the file: context and options are ignored,
// and the result is race info without tables.
const RouteReader markSetBot = [](const HandleList& hs, ParseContext&, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = mapped::readMarkSetBot(*hs.front());
  return out;
};
const RouteReader sailmonEvents = [](const HandleList& hs, ParseContext&, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = mapped::readSailmonEvents(*hs.front());
  return out;
};

// Looks the format up once, when the reader is built, not on every call. An unknown name gives an
// empty RouteReader, so the caller must test the result before calling it.
RouteReader mappedTable(std::string_view reader) {
  const mapped::Format* format = mapped::byReader(reader);
  if (!format) return {};
  // Pixel logs sample faster than the analysis uses; thinning is the NMEA unit's.
  const bool thin = reader == "pixel.readCSV";
  // Holds a pointer to the format description, which must outlive the returned reader.
  return [format, thin](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
    LogTable t = mapped::read(*format, *hs.front(), &c, o.data);
    // The limit is in nanoseconds, as in sqliteLog: 50,000,000 ns is 0.05 s, or 20 rows per
    // second. Other formats keep their full rate.
    return oneTable(thin ? enforceMaxSampleRate(std::move(t), 50'000'000) : std::move(t));
  };
}

}  // namespace wakelore::readers
