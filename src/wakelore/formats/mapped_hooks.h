#pragma once
// The steps that are one format's own, used by the descriptions in
// mapped_formats.cpp. Each is small and works on the table between the
// engine's steps.
#include "wakelore/formats/mapped.h"

namespace wakelore::mapped::hooks {

// AM: TARGET/_ABS/PERCENTAGE/NORM names follow the base table; positions in ddmm.mmm.
ColumnMapping amMapping(const ColumnMapping& base, const LogTable& table);
void amPositions(LogTable& t, Step& step);

// Anemomind: one column per key from its options in priority order.
void anemomindCombine(LogTable& t, Step& step);

// Astra Yacht: sanitised rows, positions as ddmm.mmmH texts.
void astraPositions(LogTable& t, Step& step);

// Calypso: the row id is not data.
void calypsoDropId(LogTable& t, Step& step);

// Easywind averaged wind: statistics columns go, "_mean" names are plain.
void easywindMeans(LogTable& t, Step& step);

// FARO: GPS columns chosen, rows dated from hhmmss numbers and a yyyymmdd date.
void faroTime(LogTable& t, Step& step);
void faroTargets(LogTable& t, Step& step);

// HelmSmart: metadata preamble and the Parameter line that names the columns.
CsvReadOptions helmsmartOptions(const FileHandle& handle);

// InfluxDB: one row per time, one column per field.
void influxPivot(LogTable& t, Step& step);

// MaxiMet: start-up block with the header; wind and position columns.
CsvReadOptions maximetOptions(const FileHandle& handle);
void maximetColumns(LogTable& t, Step& step);

// OpenWind: "Y_m_d_H_M_S.f" time stamps.
void openwindTime(LogTable& t, Step& step);

// Pixel: names on the first line, data from the fourth; device prefixes dropped.
CsvReadOptions pixelOptions(const FileHandle& handle);
void pixelPrefixes(LogTable& t, Step& step);
void pixelPositions(LogTable& t, Step& step);

// RaceGuide: the start time column, kept until the rows' times are final.
void raceguideKeepStart(LogTable& t, Step& step);

// Sailmon: the processed export's leading columns; hygiene after the mapping.
void sailmonColumns(LogTable& t, Step& step);
void sailmonHygiene(LogTable& t, Step& step);

// SensorLog: the time rules, -1 as missing, heel and trim from the accelerometer.
void sensorlogTime(LogTable& t, Step& step);
void sensorlogValues(LogTable& t, Step& step);

// TruSail: columns of zeros dropped; race information from the table.
void trusailZeros(LogTable& t, Step& step);
void trusailRaceInfo(LogTable& t, Step& step);

}  // namespace wakelore::mapped::hooks
