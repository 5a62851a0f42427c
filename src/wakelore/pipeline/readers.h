#pragma once
// Adapters from each format unit's reader to the dispatch's reader shape.
// An empty adapter means the reader is not part of this build yet: the
// dispatch then reports the type as unsupported.
#include "wakelore/pipeline/dispatch.h"

namespace wakelore::readers {

extern const RouteReader polarCsv, polarBspTwaVmg, polarExpedition, polarDeckman, polarAdrena, polarSailgrib,
    polarJson, polarMatrix, polarOrcJson;
extern const RouteReader raceInfoJson;
extern const RouteReader gpx, kml, tcx;
extern const RouteReader nmeaTsvs, nmeaNke, nmeaSkserver, nmeaSailgrib;
extern const RouteReader f50Csv, f50Csv2, f50Csv4, f50Course, rc44Csv, sledCsv, sqliteLog, vsparsCsv, ac40Simulator;
extern const RouteReader n2kEbl, n2kActisenseCsv, n2kMaretronCsv, n2kYdvrCsv, n2kYdvr, n2kYdwg, n2kCanboatJson, n2kCanboatRaw, n2kCandump;
extern const RouteReader csvGeneric, excel;
extern const RouteReader expeditionLog, expeditionMarks, expeditionMarksHeaders;
extern const RouteReader ownJson, jsonLines;
extern const RouteReader fit;
extern const RouteReader georacingBinary, georacingJson;
extern const RouteReader virtualeyeBinary, virtualeyeCsv;
extern const RouteReader boatnotesJson, kndEvents;
extern const RouteReader vakaros, velocitek2020, vcc;
extern const RouteReader bravoLogs, bravoDatabase, bravoStartFeatures, bravoEvents;
// A delimited-text logger format described in formats/mapped (by its reader name).
RouteReader mappedTable(std::string_view reader);
extern const RouteReader markSetBot, sailmonEvents;
extern const RouteReader deckmanLog, deckmanStartFile, noHeaderCsv, adrenaLog, adrenaMarks;

}  // namespace wakelore::readers
