#pragma once
// Spreadsheet workbooks (.xlsx and the older .xls): the first sheet, its first
// row as the header, read as a table and dated like a generic CSV log.
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

// The first sheet as a table indexed by row number. Numbers stay numbers; date
// and date-time cells become UTC time texts ("2024-05-01T12:00:00.000000Z"),
// time cells times of day ("12:30:00.000000"); a column with any text is text.
// Empty header cells are named "Unnamed: {i}". Throws FileFormatError naming
// the file when it is not a readable workbook.
LogTable readSpreadsheet(const FileHandle& handle);

// The spreadsheet reader: the first sheet, duplicate names merged, rows dated
// from the time columns, the generic mapping applied, zero positions dropped.
LogTable readExcel(const FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace wakelore
