#include "wakelore/pipeline/readers.h"

#include "wakelore/formats/gpx.h"
#include "wakelore/formats/kml.h"
#include "wakelore/formats/tcx.h"
#include "wakelore/nmea/nmea.h"
#include "wakelore/pipeline/context.h"

namespace wakelore::readers {

namespace {

ReadResult fromNmea(NmeaReadResult r) {
  ReadResult out;
  out.tables = std::move(r.tables);
  out.raceInfo = std::move(r.raceInfo);
  return out;
}

ReadResult oneTable(LogTable t) {
  ReadResult out;
  out.tables.push_back(std::move(t));
  return out;
}

}  // namespace

const RouteReader polarCsv, polarBspTwaVmg, polarExpedition, polarDeckman, polarAdrena, polarSailgrib, polarJson;

const RouteReader raceInfoJson = [](const HandleList& hs, ParseContext& c, const RouteOptions&) {
  ReadResult out;
  out.raceInfo = readJson(*hs.front(), &c);
  return out;
};

const RouteReader gpx = [](const HandleList& hs, ParseContext& c, const RouteOptions& o) {
  GpxReadResult r = readGpx(*hs.front(), &c, o.data);
  ReadResult out;
  if (!r.table.empty()) out.tables.push_back(std::move(r.table));
  out.raceInfo = std::move(r.raceInfo);
  return out;
};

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

const RouteReader csvGeneric, excel;

}  // namespace wakelore::readers
