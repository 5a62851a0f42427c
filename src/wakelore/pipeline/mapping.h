#pragma once
// The column mapping report: which source columns of which input types feed
// which metrics.
//
// Each reader unit that takes part exposes its constant source-name mapping
// and the raw column names of a file (as in the file, nothing mapped); the
// registry below pairs them with the file type they serve.
#include <functional>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"

namespace wakelore {

struct MappingSource {
  std::string fileType;
  std::function<const ColumnMapping&()> mapping;
  std::function<std::vector<std::string>(FileHandle& handle)> rawColumns;
};

// The file types the report covers.
const std::vector<MappingSource>& mappingSources();

struct MappingFile {
  std::string fileType;
  std::vector<std::string> columns;  // raw column names, in file order
};

// The report text (lines without line ends) for the columns of files already
// read: the header "Quorl Metric,<types>" and one line per metric or unmapped column.
std::vector<std::string> mappingReport(const std::vector<MappingFile>& files);

// The `mapping` operation: files the paths by type, prints the filing, reads
// the files of covered types raw and prints the report.
void mapping(const std::vector<std::string>& paths);

}  // namespace wakelore
