/*
 * Interprets the format descriptions. `read` runs a fixed sequence: mark the time zone, read the
 * text, date the rows, map the column names, then add derived columns, with the format's hooks
 * called in between. One Step passes through the hooks and carries their derived columns to the
 * end. `byReader` picks a description, and `rawColumns` repeats only the reading step to get the
 * header.
 */
#include "wakelore/formats/mapped.h"

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::mapped {

namespace {

LogTable readFile(const Format& f, const FileHandle& handle) {
  CsvReadOptions options = f.readOptions ? f.readOptions(handle) : f.read;
  return f.sniffFormat ? readCSVAutoFormat(handle, std::move(options)) : readCSV(handle, std::move(options));
}

void markZone(Zone zone, FileHandle& handle) {
  if (zone == Zone::Utc) handle.context.setUtc();
  if (zone == Zone::Local) handle.context.setLocal();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void dateRows(const TimeRule& rule, LogTable& t, Step& step) {
  if (rule.custom) return rule.custom(t, step);
  for (const auto& c : rule.columns)
    if (!t.has(c)) throw FileFormatError(fmt::format("Missing time column: {}", joined(t.columnNames())));
  ParseDateTimeArgs args;
  if (!rule.columns.empty()) args.timeColumns = rule.columns;
  if (!rule.format.empty()) args.timeFormat = rule.format;
  args.context = step.context;
  args.handle = &step.handle;
  if (rule.dateOrder.empty()) return parseDateTime(t, step.options, args);
  // A fixed order goes into fresh options, so none of the run's own options reach parseDateTime in
  // this case.
  ParseOptions fixed;
  fixed.set("dateformat", rule.dateOrder);
  parseDateTime(t, fixed, args);
}

void mapColumns(const Format& f, LogTable& t, Step& step) {
  // Without a mapping, or with applyTable off, names stay as the hooks left them.
  if (!f.mapping || !f.applyTable) return;
  if (!f.extendMapping) return applyMapping(t, f.mapping(), f.mapOptions, step.context, &step.handle);
  applyMapping(t, f.extendMapping(f.mapping(), t), f.mapOptions, step.context, &step.handle);
}

void setDerived(LogTable& t, std::vector<Column>& derived) {
  for (auto& c : derived) {
    if (c.isNumeric())
      t.set(c.name, std::move(c.numbers()));
    else
      t.setText(c.name, std::move(c.texts()));
  }
}

}  // namespace

const Format* byReader(std::string_view reader) {
  for (const auto& f : formats())
    if (f.reader == reader) return &f;
  return nullptr;
}

LogTable read(const Format& f, FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  Step step{handle, context, options};
  markZone(f.zone, handle);
  LogTable t = readFile(f, handle);
  if (f.afterRead) f.afterRead(t, step);
  dateRows(f.time, t, step);
  if (f.beforeMapping) f.beforeMapping(t, step);
  // Dropped only after the beforeMapping hook, which may still need these columns.
  for (const auto& name : f.drop) t.drop(name);
  mapColumns(f, t, step);
  // Set after the mapping so that it cannot rename or drop them, yet before afterMapping, which
  // can use them.
  setDerived(t, step.derived);
  if (f.afterMapping) f.afterMapping(t, step);
  return t;
}

void timeToGunFromStartTime(LogTable& t) {
  const auto* start = t.numOrNull(kRaceGuideStart);
  if (!start) return;
  NumericData ttg(t.rows(), kNaN);
  // With a start at 1000 s, a row at 940 s gets 60 and one at 1010 s gets -10. Rows without a time
  // keep NaN.
  for (std::size_t r = 0; r < ttg.size(); ++r)
    if (t.index[r] != kNaT) ttg[r] = (*start)[r] - nanosToSeconds(t.index[r]);
  t.drop(kRaceGuideStart);
  t.set("TimeToGun", std::move(ttg));
}

std::vector<std::string> rawColumns(const Format& f, FileHandle& handle) {
  CsvReadOptions options = f.readOptions ? f.readOptions(handle) : f.read;
  options.nrows = 0;
  options.verbose = false;
  return (f.sniffFormat ? readCSVAutoFormat(handle, std::move(options)) : readCSV(handle, std::move(options)))
      .columnNames();
}

}  // namespace wakelore::mapped
