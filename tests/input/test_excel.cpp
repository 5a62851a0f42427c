/*
 * Checks that spreadsheets are read into a log table, both the XML-based format and the legacy
 * .xls one. The workbooks are made at run time: workbook writes the XML parts and makeZip packs
 * them in memory, while a Python script produces the .xls file. One reader returns the cells under
 * their own headings; the other also builds the time index, renames columns and drops rows without
 * a position.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/time.h"
#include "wakelore/input/excel.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

using namespace wakelore;

namespace {

// Builds a workbook in memory from its XML parts.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : parts) {
    // The 0 leaves the data with the caller. libzip reads it only when the archive is closed, so
    // the strings in parts must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // Closing the archive gives up its reference to src. The extra reference taken here keeps the
  // buffer alive for reading back the finished bytes, until zip_source_free releases it.
  zip_source_keep(src);
  zip_close(z);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// Seventeen significant digits bring a double back exactly. The six decimals of std::to_string
// would turn one second, 0.0000116 of a day, into 0.000012, which is 1.037 seconds.
std::string fmt_double(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

const char* kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

std::string workbook(bool date1904 = false) {
  std::vector<std::pair<std::string, std::string>> parts;
  parts.push_back({"xl/workbook.xml",
                   std::string("<?xml version=\"1.0\"?><workbook ") + kNs +
                       " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
                       (date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                       "<sheets><sheet name=\"Log\" sheetId=\"1\" r:id=\"rId7\"/><sheet name=\"Other\" sheetId=\"2\" "
                       "r:id=\"rId8\"/></sheets></workbook>"});
  // The first sheet, Log, has the id rId7, which leads to data.xml, while sheet1.xml belongs to
  // the second sheet and is empty. A reader that went by file names instead of these relationships
  // would find no rows.
  parts.push_back({"xl/_rels/workbook.xml.rels",
                   "<?xml version=\"1.0\"?><Relationships "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId8\" Target=\"worksheets/sheet1.xml\"/>"
                   "<Relationship Id=\"rId7\" Target=\"worksheets/data.xml\"/></Relationships>"});
  // String 1 is split into the runs B and SP, which join to BSP; the phonetic text x is left out.
  parts.push_back({"xl/sharedStrings.xml", std::string("<sst ") + kNs +
                                               "><si><t>DateTime</t></si><si><r><t>B</t></r><r><t>SP</t></r>"
                                               "<rPh><t>x</t></rPh></si><si><t>Time</t></si></sst>"});
  // The s attribute of a cell is an index into cellXfs: 1 is the custom date format 164, 2 the
  // built-in time format 21, and 3 the colour format 165, whose [Red] contains a d without being a
  // date.
  parts.push_back({"xl/styles.xml", std::string("<styleSheet ") + kNs +
                                        "><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd "
                                        "hh:mm:ss\"/><numFmt numFmtId=\"165\" formatCode=\"[Red]0.00\"/></numFmts>"
                                        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"21\"/>"
                                        "<xf numFmtId=\"165\"/></cellXfs></styleSheet>"});
  // There is no F1, so that column has no heading and is named Unnamed: 5 after its zero-based
  // position.
  std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>Lat</t></is></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>Lon</t></is></c><c r=\"D1\" t=\"s\"><v>1</v></c>"
      "<c r=\"E1\" t=\"s\"><v>2</v></c><c r=\"G1\" t=\"inlineStr\"><is><t>Note</t></is></c></row>";
  // The 1904 date system starts 1462 days after the 1900 one, so 45413.5 and 43951.5 are both noon
  // on 1 May 2024.
  const double base = date1904 ? 45413.5 - 1462 : 45413.5;
  for (int i = 0; i < 3; ++i) {
    double day = base + i / 86400.0;
    std::string lat = i == 1 ? "0" : "47.5", lon = i == 1 ? "0" : "8.25";
    // Only the cells in A and G carry a reference; those between take the column after their
    // neighbour. The middle row lies at position 0, 0, and the last has an error cell in G4.
    rows += "<row r=\"" + std::to_string(i + 2) + "\"><c r=\"A" + std::to_string(i + 2) + "\" s=\"1\"><v>" +
            fmt_double(day) + "</v></c><c s=\"0\"><v>" + lat + "</v></c><c><v>" + lon + "</v></c><c s=\"3\"><v>" +
            std::to_string(6 + i) + "</v></c><c s=\"2\"><v>0.52083333333333337</v></c>" +
            (i == 2 ? "<c r=\"G4\" t=\"e\"><v>#DIV/0!</v></c>" : "<c r=\"G" + std::to_string(i + 2) + "\" t=\"inlineStr\"><is><t>n</t></is></c>") +
            "</row>";
  }
  parts.push_back({"xl/worksheets/data.xml", std::string("<worksheet ") + kNs + "><sheetData>" + rows +
                                                 "</sheetData></worksheet>"});
  parts.push_back({"xl/worksheets/sheet1.xml", std::string("<worksheet ") + kNs + "><sheetData/></worksheet>"});
  return makeZip(parts);
}

}  // namespace

TEST(Spreadsheet, FirstSheetWithSharedInlineAndStyledCells) {
  for (bool date1904 : {false, true}) {
    BytesFileHandle h(workbook(date1904));
    LogTable t = readSpreadsheet(h);
    EXPECT_EQ(t.columnNames(),
              (std::vector<std::string>{"DateTime", "Lat", "Lon", "BSP", "Time", "Unnamed: 5", "Note"}));
    ASSERT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.textOrNull("DateTime")->at(0), "2024-05-01T12:00:00.000000Z");
    EXPECT_EQ(t.textOrNull("DateTime")->at(2), "2024-05-01T12:00:02.000000Z");
    // 0.5208333 of a day is 12.5 hours, and the cell becomes a bare time of day.
    EXPECT_EQ(t.textOrNull("Time")->at(0), "12:30:00.000000");
    EXPECT_EQ(t.num("BSP"), (NumericData{6, 7, 8}));  // a colour format is not a date
    EXPECT_EQ(t.textOrNull("Note")->at(2), std::nullopt);  // an error cell is missing
    EXPECT_TRUE(std::isnan(t.num("Unnamed: 5")[0]));
  }
}

TEST(Spreadsheet, ReadExcelDatesMapsAndDropsZeroPositions) {
  BytesFileHandle h(workbook());
  ParseContext ctx;
  testing::internal::CaptureStdout();
  LogTable t;
  // Caught here so that the capture is ended below in any case: GoogleTest allows only one at a
  // time, and a leaked one would abort a later test.
  try {
    t = readExcel(h, &ctx);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Attempting to parse time from column 'DateTime' (format: string/AUTO"), std::string::npos) << out;
  // The empty column between "Time" and "Note" stays, as an all-missing numeric column.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "BoatSpeed", "Unnamed: 5"}));
  auto t0 = *civilToNanos(2024, 5, 1, 12 * 3600 * kNanosPerSecond);
  // The row at position 0, 0 is gone, so the times jump by two seconds and the speeds are 6 and 8.
  EXPECT_EQ(t.index, (std::vector<Nanos>{t0, t0 + 2 * kNanosPerSecond}));
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{6, 8}));
  EXPECT_EQ(ctx.columnOrigins["_index"]["origins"][0]["fileColumn"], "DateTime");
}

TEST(Spreadsheet, UnreadableWorkbooksFailWithTheFileName) {
  // The inputs fail at different depths: a ZIP signature without an archive, a compound-file
  // signature followed by filler, a workbook that lists no sheet, a sheet with unclosed XML, and
  // text with neither signature.
  const std::string notZip = "PK\x03\x04 this is not a zip archive";
  const std::string badXls = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x01');
  const std::string noSheet = makeZip({{"xl/workbook.xml", "<workbook/>"}});
  const std::string badXml = makeZip({{"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>"}});
  for (const std::string& bytes : {notZip, badXls, noSheet, badXml, std::string("hello")}) {
    BytesFileHandle h(bytes);
    testing::internal::CaptureStdout();
    try {
      readSpreadsheet(h);
      ADD_FAILURE() << "no failure";
    } catch (const FileFormatError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("temporary data: ", 0), 0u) << e.what();
    }
    testing::internal::GetCapturedStdout();
  }
}

// A legacy .xls workbook written at test time by Debian's python3-xlwt.
TEST(Spreadsheet, LegacyXlsWorkbook) {
  // The full path makes the check and the script below use the same interpreter, whatever python3
  // comes first in PATH.
  if (std::system("/usr/bin/python3 -c 'import xlwt' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-xlwt (Debian) is not installed; skipping the .xls check";
  testutil::TempDir dir;
  auto script = dir.write("make.py", R"(import sys, xlwt, datetime
wb = xlwt.Workbook()
ws = wb.add_sheet("log")
for c, name in enumerate(["DateTime", "Lat", "Lon", "BSP"]):
    ws.write(0, c, name)
style = xlwt.easyxf(num_format_str="yyyy-mm-dd hh:mm:ss")
for r in range(3):
    ws.write(r + 1, 0, datetime.datetime(2024, 5, 1, 12, 0, r), style)
    ws.write(r + 1, 1, 47.5 + r * 0.001)
    ws.write(r + 1, 2, -3.25)
    ws.write(r + 1, 3, 6 + r)
wb.save(sys.argv[1])
)");
  auto xls = dir / "log.xls";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + xls.string() + "'").c_str()), 0);
  DataFileHandle h(xls.string());
  EXPECT_EQ(h.fileType, "binary.msoffice");
  ParseContext ctx;
  testing::internal::CaptureStdout();
  LogTable t = readExcel(h, &ctx);
  testing::internal::GetCapturedStdout();
  auto t0 = *civilToNanos(2024, 5, 1, 12 * 3600 * kNanosPerSecond);
  EXPECT_EQ(t.index, (std::vector<Nanos>{t0, t0 + kNanosPerSecond, t0 + 2 * kNanosPerSecond}));
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{6, 7, 8}));
  EXPECT_DOUBLE_EQ(t.num("Lat")[2], 47.502);
}
