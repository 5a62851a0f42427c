// The delimited-text logger formats as data: how each is read, dated and
// mapped. Steps of one format's own are in mapped_hooks.cpp.
#include "wakelore/formats/mapped.h"
#include "wakelore/formats/mapped_hooks.h"
#include "wakelore/input/csvgeneric.h"

namespace wakelore::mapped {

namespace {

CsvReadOptions withoutIndex(CsvReadOptions o = {}) {
  o.indexCol.kind = IndexCol::Never;
  return o;
}

ApplyMappingOptions trimmed() {
  ApplyMappingOptions o;
  o.trimColumnNames = true;
  return o;
}

// Keeps just the columns the mapping names, so the mapping table decides what the result holds.
ApplyMappingOptions onlyMapped() {
  ApplyMappingOptions o;
  o.dropUnmapped = true;
  return o;
}

// The values follow TimeRule's field order: columns, format, dateOrder. With no order given,
// dateRows leaves it to the run's options.
TimeRule textColumn(std::string column, std::string order = {}) {
  return TimeRule{{std::move(column)}, "string", std::move(order)};
}

TimeRule numberColumn(std::string column, std::string unit) { return TimeRule{{std::move(column)}, std::move(unit)}; }

TimeRule custom(Hook hook) {
  TimeRule r;
  r.custom = hook;
  return r;
}

Format am() {
  Format f{"am.readCSV", {"csv.am"}};
  f.read = commaSeparated();
  f.time = textColumn("Time");
  // The lambda captures nothing, so it converts to the plain function pointer that Format stores.
  // The static inside keeps the returned reference valid after the call.
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"LAT", "Lat"},         {"LON", "Lon"},          {"BS", "BoatSpeed"},      {"HDG", "Heading"},
        {"RUDDERANGLE", "Rudder"}, {"FORESTAYLOAD", "Forestay"}, {"HEEL", "Heel"}, {"TRIM", "Trim"},
        {"LWY", "Leeway"},      {"RIDEHEIGHT", "RideHeight"}, {"FOILING", "Foiling"},
    };
    return m;
  };
  // This hook receives the table above and the columns of the file at hand, and what it returns is
  // applied instead. Rules that depend on the file's own column names belong there.
  f.extendMapping = hooks::amMapping;
  f.afterMapping = hooks::amPositions;
  return f;
}

Format anemomind() {
  Format f{"anemomind.readCSV", {"csv.anemomind"}};
  f.read = withoutIndex(commaSeparated());
  f.read.skipinitialspace = true;
  f.zone = Zone::Utc;
  // Month first is fixed: 03/04 is 4 March whatever date order the run asks for.
  f.time = textColumn("DATE/TIME(UTC)", "MDY");
  f.beforeMapping = hooks::anemomindCombine;
  // With this off, `read` does not apply the table below, and the names in the result come from
  // the hook above. The table still belongs to the description, which the mapping report reads.
  f.applyTable = false;
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"awa", "AWA"},         {"aws", "AWS"},           {"gpsBearing", "COG"},    {"gpsSpeed", "SOG"},
        {"latitude", "Lat"},    {"longitude", "Lon"},     {"magHdg", "Heading_Mag"}, {"roll", "Heel"},
        {"pitch", "Trim"},      {"rudderAngle", "Rudder"}, {"targetVmg", "TargetVMG"}, {"twa", "TWA"},
        {"twdir", "TWD"},       {"tws", "TWS"},           {"vmg", "VMG"},          {"watSpeed", "BoatSpeed"},
    };
    return m;
  };
  return f;
}

// No time column is named, so parseDateTime has to find it. The first line of the file is skipped,
// and names are trimmed for the mapping, so padded headers still match.
Format astrayacht() {
  Format f{"astrayacht.readCSV", {"csv.astrayacht"}};
  f.read = withoutIndex();
  f.read.skiprows = 1;
  f.beforeMapping = hooks::astraPositions;
  f.mapOptions = trimmed();
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"Boatspeed", "BoatSpeed"},  {"AW_angle", "AWA"},         {"AW_speed", "AWS"},
        {"Heading", "Heading"},      {"TW_angle", "TWA"},         {"TW_speed", "TWS"},
        {"TW_Dir", "TWD"},           {"Latitudine", "Lat"},       {"Longitudine", "Lon"},
        {"BS_target", "TargetBoatSpeed"}, {"TWA_target", "TargetTWA"}, {"BS_polar", "PolarBoatSpeed"},
        {"LeewayAng", "Leeway"},     {"SET", "CurrentDirection"}, {"DRIFT", "CurrentSpeed"},
    };
    return m;
  };
  return f;
}

Format calypso() {
  Format f{"calypso.readCSV", {"csv.calypso"}};
  f.read = withoutIndex();
  f.read.quotechar = '\'';
  f.afterRead = hooks::calypsoDropId;
  // Only the order is fixed here; the column and its format are still detected.
  f.time.dateOrder = "YMD";
  f.mapping = []() -> const ColumnMapping& {
    // Different spellings of one quantity share a metric name, as with the two keys for AWA and
    // the two for TWD.
    static const ColumnMapping m = {
        {"Latitude", "Lat"},          {"Longitude", "Lon"},          {"AppWindAngle", "AWA"},
        {"ApparentWindAngle", "AWA"}, {"ApparentWindSpeed", "AWS"},  {"TrueWindAngle", "TWA"},
        {"TrueWindSpeed", "TWS"},     {"TrueWindNorth", "TWD"},      {"TrueWindDirection", "TWD"},
        {"Bearing", "Heading"},       {"Speed", "SOG"},              {"VelocityMadeGood", "VMG"},
    };
    return m;
  };
  return f;
}

Format easywindWind() {
  Format f{"easywind.readWindCSV", {"csv.easywind.wind"}};
  // The trailing space is part of the column name. dateRows checks for the name as written and
  // throws when it is absent.
  f.time = textColumn("date UTC ");
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"latitude", "Lat"},        {"longitude", "Lon"},        {"wind direction", "TWD"},
        {"wind speed (Knots)", "TWS"}, {"temperature C", "Temperature"}, {"pressure", "Pressure"},
        {"heading", "Heading"},     {"SOG", "SOG"},              {"COG", "COG"},
        {"pitch", "Pitch"},         {"roll", "Heel"},
    };
    return m;
  };
  return f;
}

Format easywindParis() {
  Format f{"easywind.readWindParisCSV", {"csv.easywind.wind-paris"}};
  f.afterRead = hooks::easywindMeans;
  f.time = textColumn("time");
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"latitude", "Lat"},   {"longitude", "Lon"}, {"heading", "Heading"},         {"heading_true", "Heading_True"},
        {"pitch", "Pitch"},    {"roll", "Heel"},     {"rol", "Heel"},                {"temperature", "Temperature"},
        {"pressure", "Pressure"},
    };
    return m;
  };
  return f;
}

Format easywindCurrent() {
  Format f{"easywind.readCurrentCSV", {"csv.easywind.current"}};
  // A row covers a span with a start and an end. It is dated by the end, so the end position
  // becomes Lat and Lon, and the start position goes to Lat_Ini and Lon_Ini.
  f.time = textColumn("date UTC end ");
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"latitude ini", "Lat_Ini"}, {"longitude ini", "Lon_Ini"},       {"latitude end", "Lat"},
        {"longitude end", "Lon"},    {"direction", "CurrentDirection"}, {"speed (Knots)", "CurrentSpeed"},
    };
    return m;
  };
  return f;
}

Format faro() {
  Format f{"faro.readCSV", {"csv.faro"}};
  f.read.sep = '\t';
  f.time = custom(hooks::faroTime);
  f.afterMapping = hooks::faroTargets;
  f.mapping = []() -> const ColumnMapping& {
    // Two sets of columns give the ends of the line: the Rc ones go to the starboard end and the
    // Pin ones to the port end, with or without the DkMan prefix.
    static const ColumnMapping m = {
        {"Pitch1", "Pitch"},          {"Roll1", "Roll"},          {"Yaw1", "Yaw"},
        {"BS", "BoatSpeed"},          {"Hdg", "Heading"},         {"Lwy", "Leeway"},
        {"CurRate", "CurrentSpeed"},  {"CurDir", "CurrentDirection"}, {"RakeDeg", "Rake"},
        {"TWAtgt", "TargetTWA"},      {"RudTgt", "TargetRudder"}, {"FsyTgt", "TargetForestay"},
        {"HeelTgt", "TargetHeel"},    {"RakeTgt", "TargetRake"},  {"FsyPressPounds", "ForestayPounds"},
        {"RcLat", "Stbdlat"},         {"RcLon", "Stbdlon"},       {"PinLat", "Portlat"},
        {"PinLon", "Portlon"},        {"DkManRcLat", "Stbdlat"},  {"DkManRcLon", "Stbdlon"},
        {"DkManPinLat", "Portlat"},   {"DkManPinLon", "Portlon"}, {"DkManStartTimer_Time", "TimeToGun"},
        {"GpsBow_Lat", "LatBow"},     {"GpsBow_Lon", "LonBow"},
    };
    return m;
  };
  return f;
}

Format helmsmart() {
  Format f{"helmsmart.readCSV", {"csv.helmsmart"}};
  // The options depend on the file, so the `read` member is left at its defaults and ignored.
  f.readOptions = hooks::helmsmartOptions;
  f.time = numberColumn("Epoch", "milliseconds");
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"wind_direction", "TWD"}, {"wind_speed", "TWS"}, {"lat", "Lat"}, {"lng", "Lon"},
    };
    return m;
  };
  return f;
}

Format influxdb() {
  Format f{"influxdb.readCSV", {"csv.influxdb"}};
  f.read = commaSeparated();
  f.read.usecols = std::vector<std::string>{"_time", "_field", "_value"};
  f.zone = Zone::Utc;
  // Turns one row per reading into one column per field: readings of SOG and COG at one instant
  // become two cells of one row. It has to run before the mapping, which looks for field names as
  // columns, and it must keep `_time` for the dating step.
  f.afterRead = hooks::influxPivot;
  f.time = textColumn("_time");
  // Shares the generic CSV reader's mapping, so a change there also changes this format.
  f.mapping = &csvgeneric::colNameMapping;
  return f;
}

Format maximet() {
  Format f{"maximet.readCSV", {"csv.maximet"}};
  f.readOptions = hooks::maximetOptions;
  f.time = textColumn("TIME");
  f.beforeMapping = hooks::maximetColumns;
  // These go after maximetColumns has run, so that hook can still read them. Names the file lacks
  // are passed over.
  f.drop = {"NODE", "CHECK", "DIR", "CDIR", "SPEED", "CSPEED", "GPSLOCATION"};
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {{"COMPASSH", "Heading"}};
    return m;
  };
  return f;
}

Format openwind() {
  Format f{"openwind.readCSV", {"csv.openwind"}};
  f.zone = Zone::Utc;
  f.time = custom(hooks::openwindTime);
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"timestamp", "Time"}, {"awa ?", "AWA"},  {"aws kts", "AWS"},   {"twa ?", "TWA"},
        {"tws kts", "TWS"},    {"cog ?", "COG"},  {"sog kts", "SOG"},   {"yaw ?", "Yaw"},
        {"pitch ?", "Trim"},   {"roll ?", "Heel"}, {"wind direction ? (gps)", "TWD"},
    };
    return m;
  };
  return f;
}

Format pixel() {
  Format f{"pixel.readCSV", {"csv.pixel"}};
  f.readOptions = hooks::pixelOptions;
  f.beforeMapping = hooks::pixelPrefixes;
  f.mapOptions = trimmed();
  f.afterMapping = hooks::pixelPositions;
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"Latitude", "Lat"},     {"Longitude", "Lon"},        {"COG_T", "COG_True"},      {"COG_M", "COG_Mag"},
        {"Roll", "Heel"},        {"Pitch", "Trim"},           {"TWA_target", "TargetTWA"}, {"VMG_target", "TargetVMG"},
        {"BSP_target", "TargetBoatSpeed"}, {"BSP_polar", "PolarBoatSpeed"},
    };
    return m;
  };
  return f;
}

Format racegeek() {
  Format f{"racegeek.readCSV", {"csv.racegeek"}};
  f.read = withoutIndex(commaSeparated());
  f.time = textColumn("timeStamp");
  f.mapping = []() -> const ColumnMapping& {
    // The third value multiplies the reading, as the file holds scaled numbers: boatSpeed 652
    // becomes 6.52, pitch -35 becomes -3.5 and lat 507654321 becomes 50.7654321. Entries without a
    // factor, such as timer, are not scaled.
    static const ColumnMapping m = {
        {"timer", "TimeToGun"},        {"boatSpeed", "BoatSpeed", 0.01}, {"pitch", "Trim", 0.1},
        {"roll", "Heel", 0.1},         {"headingRaw", "HeadingRaw", 0.1}, {"headingFiltered", "Heading", 0.1},
        {"meanWind", "meanWind", 0.1}, {"tackAngle", "tackAngle", 0.1},   {"sog", "SOG", 0.01},
        {"cog", "COG", 0.1},           {"lat", "Lat", 1e-07},            {"lon", "Lon", 1e-07},
        {"aws", "AWS", 0.01},          {"awa", "AWA", 0.1},
    };
    return m;
  };
  return f;
}

Format raceguide() {
  Format f{"raceguide.readCSV", {"csv.raceguide"}};
  f.zone = Zone::Local;
  // Keeps the start instants in the table under kRaceGuideStart. They cannot become a time to the
  // gun yet: row times here are local, and the difference is right only after they are made UTC,
  // which is when timeToGunFromStartTime is to run.
  f.beforeMapping = hooks::raceguideKeepStart;
  f.mapping = []() -> const ColumnMapping& {
    static const ColumnMapping m = {
        {"boatlat", "Lat"},          {"boatlon", "Lon"},          {"sog", "SOG"},
        {"bs", "BoatSpeed"},         {"cog", "COG"},              {"heading", "Heading"},
        {"tws", "TWS"},              {"twd", "TWD"},              {"startstbdlat", "Stbdlat"},
        {"startstbdlon", "Stbdlon"}, {"startportlat", "Portlat"}, {"startportlon", "Portlon"},
        {"tidespd", "CurrentSpeed"}, {"tidedir", "CurrentDirection"}, {"twa", "TWA"},
    };
    return m;
  };
  return f;
}

Format sailmon() {
  // Four detected types share this reader, so a change to the mapping or hooks touches them all.
  Format f{"sailmon.readCSV", {"csv.sailmon", "csv.sailmon.app", "csv.sailmon.max", "csv.sailmon.proc"}};
  f.read = commaSeparated();
  f.time = textColumn("time");
  f.beforeMapping = hooks::sailmonColumns;
  f.afterMapping = hooks::sailmonHygiene;
  f.mapping = []() -> const ColumnMapping& {
    // Speeds come in metres per second and are turned into knots: 5 becomes about 9.72. Angles and
    // positions need no factor.
    static const ColumnMapping m = {
        {"HDT - Heading True", "Heading"},
        {"BSP - Boat Speed Water", "BoatSpeed", kMsToKnots},
        {"SOG - Speed over Ground", "SOG", kMsToKnots},
        {"COG - Course over Ground", "COG"},
        {"TWS - True Wind Speed", "TWS", kMsToKnots},
        {"TWA - True Wind Angle", "TWA"},
        {"TWD - True Wind Direction", "TWD"},
        {"Latitude", "Lat"},
        {"Longitude", "Lon"},
        {"VMG - Velocity Made Good", "VMG", kMsToKnots},
        {"AWS - App. Wind Speed", "AWS", kMsToKnots},
        {"AWA - App. Wind Angle", "AWA"},
        {"Heel", "Heel"},
        {"Trim Fore / Aft", "Trim"},
        {"Time to Gun", "TimeToGun"},
    };
    return m;
  };
  return f;
}

Format sensorlog() {
  Format f{"sensorlog.readCSV", {"csv.sensorlog"}};
  f.read.encoding = TextEncoding::Utf8;
  f.time = custom(hooks::sensorlogTime);
  // Must run before the mapping, which here drops the columns it does not name.
  f.beforeMapping = hooks::sensorlogValues;
  f.mapOptions = onlyMapped();
  f.mapping = []() -> const ColumnMapping& {
    // Headers come in two styles, with the unit in the name and without, and the speed needs the
    // same factor in both. A column to be kept in the result has to be listed here.
    static const ColumnMapping m = {
        {"locationLatitude(WGS84)", "Lat"},
        {"locationLongitude(WGS84)", "Lon"},
        {"locationSpeed(m/s)", "SOG", kMsToKnots},
        {"locationCourse(?)", "COG"},
        {"locationTrueHeading(?)", "Heading"},
        {"locationMagneticHeading(?)", "Heading_Mag"},
        {"locationLatitude", "Lat"},
        {"locationLongitude", "Lon"},
        {"locationSpeed", "SOG", kMsToKnots},
        {"locationCourse", "COG"},
    };
    return m;
  };
  return f;
}

Format trusail() {
  Format f{"trusail.readCSV", {"csv.trusail"}};
  f.time = numberColumn("TimeStamp", "seconds");
  // Rows are dated from TimeStamp alone, so the calendar parts are not needed for that. They go
  // before the mapping but after trusailZeros.
  f.drop = {"Day", "Hour", "Minute", "Month", "RowCount", "Second", "Year"};
  f.beforeMapping = hooks::trusailZeros;
  f.afterMapping = hooks::trusailRaceInfo;
  f.mapping = []() -> const ColumnMapping& {
    // The unit in brackets is part of the key. There are no factors, so values stay in the file's
    // units, ClewLoad in tenths of a kilogram.
    static const ColumnMapping m = {
        {"Longitude [Deg E]", "Lon"},   {"Latitude [Deg N]", "Lat"},      {"SOG [knots]", "SOG"},
        {"COG [Deg]", "COG"},           {"Pitch [Deg]", "Pitch"},         {"PitchTarget [Deg]", "TargetPitch"},
        {"Heel [Deg]", "Heel"},         {"HeelTarget [Deg]", "TargetHeel"}, {"HeelRange [Deg]", "HeelRange"},
        {"ClewLoad [0.1kg]", "ClewLoad"}, {"Rudder [Deg]", "Rudder"},     {"VMG [k]", "VMG"},
        {"TWD [Deg]", "TWD"},           {"TWS [k]", "TWS"},
    };
    return m;
  };
  return f;
}

}  // namespace

// Built on the first call and not changed after that, so the pointers byReader hands out stay
// valid. A new format is found only once it is listed here, and its reader name must be unique, as
// the first match wins.
const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      am(),        anemomind(), astrayacht(), calypso(),   easywindWind(), easywindParis(),
      easywindCurrent(), faro(), helmsmart(), influxdb(), maximet(),      openwind(),
      pixel(),     racegeek(),  raceguide(),  sailmon(),   sensorlog(),    trusail(),
  };
  return all;
}

}  // namespace wakelore::mapped
