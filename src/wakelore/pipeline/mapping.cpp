/*
 * Reports which raw columns of each input type feed which metrics, as comma-separated lines. The
 * registry from mappingSources pairs a file type with its name mapping and a function that fetches
 * raw column names. mapping files the paths by type, fetches the columns through that registry and
 * prints the lines that mappingReport builds; mappingReport itself opens no files.
 */
#include "wakelore/pipeline/mapping.h"

#include <algorithm>
#include <map>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/formats/bravo.h"
#include "wakelore/formats/expedition.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/pipeline/core.h"

namespace wakelore {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 0x7F would be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The columns an Expedition log names: its "!" header line, the ids of its
// sparse layout, or the first line of a plain table.
std::vector<std::string> expeditionColumns(FileHandle& handle) {
  std::string head = handle.getHandle()->readUpTo(1 << 20);
  std::optional<expedition::FormatDescriptor> format;
  // A failed detection is not fatal: `format` stays empty and the file is read as a plain table at
  // the end. Only running out of memory is passed on.
  try {
    format = expedition::detectLogFileFormat(expedition::detectionText(head));
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
  }
  // The sparse layout is tested before the header, so such a log gets its columns from its tuples
  // even when a header was detected.
  if (format && format->layout == "tuples") return expedition::readTuplesRaw(handle).columnNames();
  if (format && format->header) return *format->header;
  CsvReadOptions options;
  options.nrows = 0;
  return expedition::readCSVRaw(handle, options).columnNames();
}

// The columns of a Bravo database export: its header line.
std::vector<std::string> bravoDatabaseColumns(FileHandle& handle) {
  CsvReadOptions options;
  options.sep = ',';
  options.nrows = 0;
  options.verbose = false;
  return readCSV(handle, options).columnNames();
}

// The pointer refers into the static registry and stays valid; null means that the report does not
// cover the type.
const MappingSource* sourceFor(const std::string& fileType) {
  for (const auto& s : mappingSources())
    if (s.fileType == fileType) return &s;
  return nullptr;
}

}  // namespace

const std::vector<MappingSource>& mappingSources() {
  static const std::vector<MappingSource> sources = [] {
    std::vector<MappingSource> all = {
        {"csv.expedition", &expedition::colNameMapping, &expeditionColumns},
        {"csv.bravo.psql", &bravopsql::colNameMapping, &bravoDatabaseColumns},
    };
    // The lambda holds a reference to `f`, so the list behind mapped::formats() must live as long
    // as this registry. A format with two file types gets two entries.
    for (const auto& f : mapped::formats())
      for (auto type : f.fileTypes)
        all.push_back({std::string(type), f.mapping, [&f](FileHandle& h) { return mapped::rawColumns(f, h); }});
    return all;
  }();
  return sources;
}

std::vector<std::string> mappingReport(const std::vector<MappingFile>& files) {
  std::vector<std::string> types;
  // key -> type -> column name (a later file replaces an earlier one)
  std::map<std::string, std::map<std::string, std::string>> rows;
  for (const auto& f : files) {
    const MappingSource* source = sourceFor(f.fileType);
    if (!source) continue;
    if (std::find(types.begin(), types.end(), f.fileType) == types.end()) types.push_back(f.fileType);
    // Names are matched in lower case as they stand (untrimmed).
    std::map<std::string, std::string> byName;
    // emplace keeps the first entry when two source names differ only in case.
    for (const auto& e : source->mapping().entries()) byName.emplace(lower(e.source), e.target);
    for (const auto& column : f.columns) {
      auto hit = byName.find(lower(column));
      // The type is part of the key of an unmapped column, so "Foo" in two types gives two rows,
      // such as "__csv.expedition_Foo" and "__csv.bravo.psql_Foo", instead of one shared row.
      std::string key = hit != byName.end() ? hit->second : "__" + f.fileType + "_" + column;
      rows[key][f.fileType] = column;
    }
  }
  // Header and rows both walk `types` in this order, which keeps the cells under their headings.
  std::sort(types.begin(), types.end());
  std::vector<std::string> out;
  std::string header = "Quorl Metric,";
  for (std::size_t i = 0; i < types.size(); ++i) header += (i ? "," : "") + types[i];
  out.push_back(header);
  for (const auto& [key, byType] : rows) {  // std::map orders keys by character codes
    std::string line = key.rfind("__", 0) == 0 ? "(unmapped)" : key;
    line += ',';
    // A type without a column for this key keeps its comma: with two types and a column only in
    // the second, the line reads "metric,,column".
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i) line += ',';
      auto it = byType.find(types[i]);
      if (it != byType.end()) line += it->second;
    }
    out.push_back(line);
  }
  return out;
}

void mapping(const std::vector<std::string>& paths) {
  HandleList handles;
  for (const auto& p : paths) handles.push_back(std::make_shared<DataFileHandle>(p));
  FiledInputs filed = getFileTypes(handles);
  // Sorted by type so that the printed filing and the reading order follow the type names.
  std::sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string dump = "Files by type:";
  for (const auto& [type, hs] : filed) {
    dump += " " + type + ": [";
    for (std::size_t i = 0; i < hs.size(); ++i) dump += (i ? ", " : "") + hs[i]->path;
    dump += "];";
  }
  // Drops the last ";". Without the test, an empty filing would lose the colon of the heading.
  if (!filed.empty()) dump.pop_back();
  message(dump);

  std::vector<MappingFile> files;
  for (const auto& [type, hs] : filed) {
    const MappingSource* source = sourceFor(type);
    if (!source) {
      message("Warning: skipping file type " + type);
      continue;
    }
    for (const auto& h : hs) files.push_back({type, source->rawColumns(*h)});
  }
  for (const auto& line : mappingReport(files)) message(line);
}

}  // namespace wakelore
