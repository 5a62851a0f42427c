// The HTML report: its structure on a real log, escaping of text from logs,
// thinning, and the page in a headless browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "testutil.h"
#include "wakelore/core/json.h"
#include "wakelore/pipeline/htmlreport.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The search resumes one character after each hit, so overlapping matches would count as well.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A short beat with one tack, as CSV with true wind, and a mark whose name is markup.
struct Day {
  testutil::TempDir dir;
  fs::path log, raceInfo;
  Day() {
    std::string csv = "SecondsSince1970,Lat,Lon,BoatSpeed,TWA,TWS,TWD,Heel\n";
    double lat = 50.7, lon = -1.3;
    for (int i = 0; i < 600; ++i) {
      // The wind blows from 0 degrees. Heading 45 gives a TWA of 45 and heading 315 gives -45, so
      // the sign changes once, at row 300, and the log holds exactly one tack.
      const bool port = i >= 300;
      const double cog = port ? 315 : 45, twa = port ? -45 : 45;
      csv += fmt::format("{},{:.7f},{:.7f},6.5,{},14,0,{}\n", 1718352000 + i, lat, lon, twa, port ? -12 : 12);
      // 3.34 m/s is about 6.5 kn, so the positions agree with the logged speed. A degree of
      // latitude is taken as 111120 m, and a degree of longitude shrinks with the cosine of the
      // latitude.
      lat += 3.34 * std::cos(cog * M_PI / 180) / 111120;
      lon += 3.34 * std::sin(cog * M_PI / 180) / (111120 * std::cos(lat * M_PI / 180));
    }
    log = dir.write("day.csv", csv);
    raceInfo = dir.write("day.raceinfo.json",
                         R"({"marks": [{"name": "<script>alert(1)</script> & co", "lat": 50.71, "lon": -1.3}]})");
  }
};

TEST(HtmlReport, SelfContainedWithEscapedTextFromTheLogs) {
  Day day;
  const auto out = day.dir / "day.html";
  const auto r = testutil::runCli({"convert", "-o", out.string(), day.log.string(), day.raceInfo.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string html = testutil::readFile(out);
  EXPECT_EQ(html.substr(0, 15), "<!DOCTYPE html>");
  // The search is for the bare letters, so even a namespace URL on an inline SVG would fail it.
  EXPECT_EQ(html.find("http"), std::string::npos);  // nothing fetched, no external reference
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The title is taken from the mark's name, which is why the markup in it has to be escaped, the
  // ampersand included.
  EXPECT_THAT(html, HasSubstr("<title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</title>"));
  EXPECT_EQ(count(html, "<svg class=\"track\""), 1u);
  EXPECT_EQ(count(html, "<svg class=\"series\""), 4u);  // speed, TWA, TWS, heel
  EXPECT_EQ(count(html, "<svg class=\"polar\""), 1u);
  EXPECT_EQ(count(html, "<circle class=\"tack\""), 1u);
  EXPECT_THAT(html, HasSubstr("<tr><th>Tacks</th><td>1</td></tr>"));
  // 600 rows one second apart span 599 seconds, hence 0:09:59 and not ten minutes.
  EXPECT_THAT(html, HasSubstr("<tr><th>Duration</th><td>0:09:59</td></tr>"));
  // 600 rows at 6.5 kn over 599 s: 1.08 nm.
  EXPECT_THAT(html, HasSubstr("<tr><th>Distance sailed</th><td>1.08 nm</td></tr>"));
}

TEST(HtmlReport, RealLogsShowTheirManeuvers) {
  WAKELORE_REQUIRE_SAMPLES();
  testutil::TempDir dir;
  for (const char* sample : {"expedition/exp_2022May31_dense_v11.15.csv", "expedition/exp_log-2022Oct27_sparse_v11.16.csv"}) {
    SCOPED_TRACE(sample);
    const auto in = testutil::samplesDir() / sample;
    // The same log is converted to JSON first, and the events counted there are what the page must
    // show.
    ASSERT_EQ(testutil::runCli({"convert", "-o", (dir / "r.json").string(), in.string()}).status, 0);
    const Json doc = Json::parse(testutil::readFile(dir / "r.json"));
    std::size_t tacks = 0, gybes = 0, rows = 0;
    for (const auto& seg : doc) {
      rows += seg["index"].size();
      for (const auto& e : seg["raceInfo"]["events"]) {
        // Each comparison adds 1 when true and 0 when false.
        tacks += e["eventType"] == "Tack";
        gybes += e["eventType"] == "Gybe";
      }
    }
    const auto r = testutil::runCli({"convert", "-o", (dir / "r.html").string(), in.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The totals above run over all segments, and they are compared with a single page.
    ASSERT_EQ(doc.size(), 1u);
    const std::string html = testutil::readFile(dir / "r.html");
    EXPECT_EQ(count(html, "<circle class=\"tack\""), tacks);
    EXPECT_EQ(count(html, "<circle class=\"gybe\""), gybes);
    EXPECT_THAT(html, HasSubstr(fmt::format("<tr><th>Tacks</th><td>{}</td></tr>", tacks)));
    EXPECT_THAT(r.out, HasSubstr(fmt::format("Wrote report of {} records", rows)));
    EXPECT_GE(count(html, "<polyline"), 5u);
  }
}

TEST(HtmlReport, ThinningKeepsEveryBinsExtremes) {
  std::vector<double> values(100000, 1.0);
  // Lone spikes in flat data: taking each 34th row to get below 3000 would miss both this one and
  // the next.
  values[50001] = 40.0;
  values[70003] = -5.0;
  // Row 123 is missing, and a row without a value must not be picked.
  values[123 % values.size()] = kNaN;
  const auto rows = thinnedRows(values, 3000);
  EXPECT_LE(rows.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_NE(std::find(rows.begin(), rows.end(), 50001u), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), 70003u), rows.end());
  EXPECT_EQ(std::find(rows.begin(), rows.end(), 123u), rows.end());
  // Data already below the limit keeps all its rows.
  EXPECT_EQ(thinnedRows(std::vector<double>(10, 1.0), 3000).size(), 10u);
}

// The pixels of an 8-bit RGB or RGBA PNG without interlacing, filter bytes included.
std::string pngPixels(const std::string& png) {
  // 33 bytes are the 8-byte signature plus the 25 bytes of the header chunk. Too short a file, a
  // wrong signature or data that does not inflate gives empty text, which the caller's size check
  // catches.
  if (png.size() < 33 || png.compare(1, 3, "PNG") != 0) return {};
  std::string idat;
  // A chunk is a big-endian length of 4 bytes, a type of 4, the data and a checksum of 4. The data
  // therefore starts at offset 8, and the next chunk lies 12 bytes plus the length further on.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const auto len = (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                     (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    const std::string type = png.substr(at + 4, 4);
    // The IDAT chunks are slices of one zlib stream, so they have to be joined before anything is
    // inflated.
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + static_cast<std::size_t>(len);
  }
  std::string out(64 << 20, '\0');
  // Passed in as the room available and returned as the bytes written. A 1000 by 1600 window at 4
  // bytes a pixel needs about 6.4 MB of the 64 MB.
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

TEST(HtmlReport, OpensInAHeadlessBrowser) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  Day day;
  const auto html = day.dir / "day.html";
  ASSERT_EQ(testutil::runCli({"convert", "-o", html.string(), day.log.string()}).status, 0);
  const auto png = day.dir / "day.png";
  // HOME points into the temporary directory, so the browser's profile does not touch the user's
  // own, and its messages are kept for the failure text.
  const std::string command = "cd " + day.dir.path().string() +
                              " && HOME=" + day.dir.path().string() +
                              " chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,1600"
                              " --screenshot=" + png.string() + " file://" + html.string() + " >browser.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testutil::readFile(day.dir / "browser.log");
  const std::string pixels = pngPixels(testutil::readFile(png));
  ASSERT_GT(pixels.size(), 1000u);
  // Not blank: far more than a handful of distinct byte values.
  std::vector<bool> seen(256);
  // The unsigned type matters: a plain char may be negative for bytes above 127 and would index
  // outside the vector.
  for (unsigned char c : pixels) seen[c] = true;
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 50);
}

}  // namespace
}  // namespace wakelore
