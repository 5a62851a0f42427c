/*
 * Turns the address of a race into files on disk. The address yields an event id and a race id,
 * the race's JSON document is fetched with them, and that document lists the competitors and
 * control points whose KML is then fetched, stored and converted. Competitors are handled by a
 * small pool of threads sharing one HttpClient and one constant Race, so get() must bear
 * concurrent calls; control points follow on the calling thread once the pool has finished.
 * Failures travel as exceptions, and files written before one stay in place. Downloaded names and
 * ids pass through safeFileName and inside before they become paths.
 */
#include "wakelore/scrape/tractrac.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/formats/kml.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/pipeline/core.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/hdf.h"

namespace wakelore::scrape {

namespace fs = std::filesystem;

namespace {

// An upper bound: scrapeCompetitors starts fewer threads when there are fewer competitors.
constexpr std::size_t kWorkers = 4;
// Counts the bytes after escaping and before callers add a suffix such as ".hdf5" or "_1.hdf5", so
// the finished file name can be slightly longer.
constexpr std::size_t kMaxNameBytes = 200;

// SHA-256 as lowercase hex: 32 digest bytes give 64 characters. safeFileName reserves room for
// exactly that length.
std::string hexDigest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string percentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Decodes once, from left to right, without looking at its own output again: "%252F" gives "%2F",
// not "/". A "%" without two hex digits after it is copied as it stands, so malformed input
// doesn't throw.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The isxdigit tests above guarantee that stoi gets two hex digits, so it can't throw and
      // the value stays within 0 to 255.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A path for a safe name inside `dir`, checked to stay there.
fs::path inside(const fs::path& dir, const std::string& safeName) {
  // Both paths are resolved before they are compared, so symbolic links and ".." can't hide a
  // different parent. The weak form accepts a last component that doesn't exist yet, which is the
  // normal case for a file about to be written.
  const fs::path base = fs::weakly_canonical(dir);
  const fs::path p = fs::weakly_canonical(base / safeName);
  if (p.parent_path() != base) throw WakeloreError(fmt::format("Refusing to write {} outside {}", p.string(), base.string()));
  return p;
}

// What the requests for one race have in common. It holds the hosts by reference, so they must
// outlive it, and the competitor threads read it without a lock because nothing changes it after
// construction.
struct Race {
  const ServiceHosts& hosts;
  ScrapeTarget target;
  std::string referer;

  // The result is put directly in front of paths that begin with "/", so a test origin has to come
  // without a trailing slash. Without a test origin, a subdomain other than "club" leads to the
  // event host.
  std::string origin(bool forViewer = false) const {
    if (hosts.testOrigin) return *hosts.testOrigin;
    return "https://" + (forViewer ? hosts.viewer : target.subdomain == "club" ? hosts.club : hosts.event);
  }
  std::string raceDocumentPath() const { return fmt::format("/events/{}/races/{}.json", target.eventId, target.raceId); }
  std::string exportPath(const char* what) const {
    return fmt::format("/api/v1/events/{}/exports/{}", target.eventId, what);
  }
};

// The race document's address is encoded because it is itself the value of the viewer's target
// parameter. It names the event host whatever the target's subdomain, and a test origin doesn't
// alter it.
std::string refererOf(const ServiceHosts& hosts, const ScrapeTarget& t) {
  const std::string document = fmt::format("https://{}/events/{}/races/{}.json", hosts.event, t.eventId, t.raceId);
  return fmt::format("https://{}/viewer/index.php?target={}", hosts.viewer, percentEncode(document));
}

// Returns the body only for status 200; another status, even a different success code, throws. The
// error names the address without its query, while the announcement shows both. The query must
// arrive already encoded.
std::string download(HttpClient& client, const Race& race, const std::string& path, const std::string& query,
                     bool announce) {
  const std::string address = race.origin() + path;
  const std::string full = query.empty() ? address : address + "?" + query;
  if (announce) message("GET " + full);
  const HttpResponse r = client.get(full, {{"Referer", race.referer}});
  if (r.status != 200) throw WakeloreError(fmt::format("GET {} failed with status code {}", address, r.status));
  return r.body;
}

Json parseParameters(const std::string& body, const std::string& what) {
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) throw WakeloreError(what + " is not a JSON object");
    return j;
  } catch (const Json::exception& e) {
    throw WakeloreError(fmt::format("{} is not valid JSON: {}", what, e.what()));
  }
}

// A missing member, a null and a number all fail alike. `where` names the entry, so the error
// points at the part of the document that is wrong.
std::string textMember(const Json& j, const char* name, const std::string& where) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string())
    throw WakeloreError(fmt::format("{} has no text \"{}\"", where, name));
  return j[name].get<std::string>();
}

// The downloaded tracks read as tables, by KML folder.
KmlReadResult readDownloadedKml(const fs::path& file) {
  DataFileHandle handle(file.string());
  return readKml(handle);
}

// ---- competitors ------------------------------------------------------------------

struct Competitor {
  std::string name, uuid;
};

void scrapeCompetitor(HttpClient& client, const Race& race, const Competitor& c, const fs::path& dir) {
  message(fmt::format("Downloading competitor {}...", c.name));
  const std::string kml = download(client, race, race.exportPath("competitor_kml"),
                                   fmt::format("race_id={}&competitor_id={}", race.target.raceId, percentEncode(c.uuid)), true);
  // The raw KML is stored under the uuid and again under the name before it is parsed, so both
  // copies remain when reading fails or finds no table. The uuid copy is the one read back.
  const fs::path byUuid = inside(dir, safeFileName(c.uuid) + ".kml");
  writeFileAtomic(byUuid.string(), kml);
  writeFileAtomic(inside(dir, safeFileName(c.name) + ".kml").string(), kml);
  KmlReadResult read = readDownloadedKml(byUuid);
  if (read.tables.empty()) {
    message(fmt::format("Found no data for {}, skipping", c.name));
    return;
  }
  if (read.tables.size() > 1) message("Warning: returned more than one KML folder");
  // Only the first folder is converted; further ones cause the warning above and stay in the KML
  // alone.
  LogTable table = std::move(read.tables.front().table);
  // Has to come before both outputs, so that the CSV and the HDF5 file start from the same cleaned
  // points.
  geo::sanitizeDf(table, true);  // downloaded points may repeat or come out of order
  // A copy, because the table itself is moved into prepare below and the CSV holds the points as
  // they were before that step.
  std::vector<LogTable> csv{table};
  writeCsvSegments(csv, inside(dir, safeFileName(c.name) + ".csv").string());
  ParseContext context;
  LogTable prepared = prepare(std::move(table), nullptr, ParseOptions{}, context);
  const std::size_t rows = prepared.rows();
  writeHdfSegment(prepared, RaceInfo{}, inside(dir, safeFileName(c.uuid) + ".hdf5").string(), 0, false);
  message(fmt::format("Downloaded {} records for {}", rows, c.name));
}

std::vector<Competitor> competitorsOf(const Json& params) {
  std::vector<Competitor> out;
  // No "competitors" member means an empty list, and the scrape goes on to the control points. A
  // member of another type is an error.
  if (!params.contains("competitors")) return out;
  const Json& list = params["competitors"];
  if (!list.is_object()) throw WakeloreError("The race parameters' \"competitors\" is not an object");
  // One entry without a name or uuid fails the whole list, before any track is requested. The key
  // serves only to name the entry in that error.
  for (const auto& [key, c] : list.items())
    out.push_back({textMember(c, "name", "Competitor " + key), textMember(c, "uuid", "Competitor " + key)});
  return out;
}

// Four workers; every competitor runs, then the first failure is reported.
void scrapeCompetitors(HttpClient& client, const Race& race, const std::vector<Competitor>& competitors,
                       const fs::path& dir) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr firstFailure;
  auto work = [&] {
    // next++ hands out the old value atomically, so each index goes to exactly one worker. With 5
    // competitors, whichever worker finishes first takes index 4, and later calls get 5 or more
    // and end their loops.
    for (std::size_t i = next++; i < competitors.size(); i = next++) {
      try {
        scrapeCompetitor(client, race, competitors[i], dir);
      } catch (...) {
        // An exception leaving a thread's function would end the program, so it is kept here and
        // the worker carries on. First means first in time, not in the order of the list.
        std::lock_guard<std::mutex> guard(lock);
        if (!firstFailure) firstFailure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  // Two competitors start two threads, and an empty list starts none.
  for (std::size_t w = 0; w < std::min(kWorkers, competitors.size()); ++w) workers.emplace_back(work);
  for (auto& t : workers) t.join();
  // Read without the lock, which is fine only after the joins: no worker can write to it any more.
  if (firstFailure) std::rethrow_exception(firstFailure);
}

// ---- control points ----------------------------------------------------------------

const LogTable* folderTable(const KmlReadResult& read, const std::string& folder) {
  // The first folder of that name wins. The pointer leads into `read`, so it is valid only as long
  // as that result lives unchanged.
  for (const auto& f : read.tables)
    if (f.folder == folder) return &f.table;
  return nullptr;
}

void writeControlPoint(const KmlReadResult& read, const std::string& folder, const fs::path& file) {
  const LogTable* t = folderTable(read, folder);
  // A listed control point without a folder costs only its own HDF5 file; the others are still
  // written.
  if (!t) {
    message(fmt::format("Warning: the control points hold no folder {}, skipping it", folder));
    return;
  }
  LogTable copy = *t;
  writeHdfSegment(copy, RaceInfo{}, file.string(), 0, false);
}

void scrapeControlPoints(HttpClient& client, const Race& race, const Json& params, const fs::path& outDir) {
  const fs::path dir = outDir / "controlPoints";
  fs::create_directories(dir);
  message("Downloading control points...");
  const std::string kml =
      download(client, race, race.exportPath("control_kml"), "race_id=" + race.target.raceId, true);
  const fs::path file = inside(outDir, "controlPoints.kml");
  writeFileAtomic(file.string(), kml);
  const KmlReadResult read = readDownloadedKml(file);
  // Every folder in the KML gets a CSV, whether or not the race parameters list it. The HDF5 files
  // below are written only for listed control points.
  for (const auto& f : read.tables) {
    std::string name = f.folder;
    // Changes only the file name: "Gate/A" becomes "Gate_A.csv" instead of "Gate%2FA.csv". The
    // lookups below still use the folder's own name.
    std::replace(name.begin(), name.end(), '/', '_');
    std::vector<LogTable> one{f.table};
    writeCsvSegments(one, inside(dir, safeFileName(name) + ".csv").string());
  }
  if (!params.contains("controlPoints") || !params["controlPoints"].is_object()) return;
  for (const auto& [key, cp] : params["controlPoints"].items()) {
    const std::string where = "Control point " + key;
    // textMember also proves that cp is an object, which the value() call below relies on.
    const std::string name = textMember(cp, "name", where), uuid = safeFileName(textMember(cp, "uuid", where));
    // The folder names are rebuilt from the parameters and must match exactly. A two-point "Start"
    // looks for "Start (1)" and "Start (2)"; a single "Mark" with short name "M" looks for "Mark
    // (M)". Only the single form needs a shortName.
    if (cp.value("hasTwoPoints", false)) {
      writeControlPoint(read, fmt::format("{} (1)", name), inside(dir, uuid + "_1.hdf5"));
      writeControlPoint(read, fmt::format("{} (2)", name), inside(dir, uuid + "_2.hdf5"));
    } else {
      writeControlPoint(read, fmt::format("{} ({})", name, textMember(cp, "shortName", where)), inside(dir, uuid + ".hdf5"));
    }
  }
}

}  // namespace

// An empty variable counts as unset. The prefix test rejects an origin of another scheme here,
// before any request is made.
ServiceHosts serviceHosts() {
  ServiceHosts h;
  if (const char* origin = std::getenv("WAKELORE_SCRAPE_TEST_ORIGIN"); origin && *origin) {
    const std::string o(origin);
    if (o.rfind("https://", 0) != 0) throw WakeloreError("WAKELORE_SCRAPE_TEST_ORIGIN must be an https:// origin");
    h.testOrigin = o;
  }
  return h;
}

CurlHttpClient defaultHttpClient() {
  const char* ca = std::getenv("WAKELORE_SCRAPE_TEST_CA");
  return CurlHttpClient(HttpLimits{}, ca && *ca ? std::optional<std::string>(ca) : std::nullopt);
}

std::string exampleRaceAddress(const ServiceHosts& hosts) {
  return fmt::format("https://{}/viewer/index.php?target=https://{}/events/{}/races/{}.json", hosts.viewer,
                     hosts.event, "22a3b1b0-3f5b-013a-dd8c-60a44ce903c3", "4e3c4b70-3f5c-013a-dd8f-60a44ce903c3");
}

// Escaping works byte by byte. Only a leading dot is escaped, so ".." becomes "%2E." while "a.b"
// stays as it is. Bytes from 0x80 up pass through, which keeps UTF-8 names readable.
std::string safeFileName(std::string_view name) {
  if (name.empty()) return "%";  // "%" alone is never the encoding of a name
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool unsafe = c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '%' || (c == '.' && i == 0);
    out += unsafe ? fmt::format("%{:02X}", c) : std::string(1, static_cast<char>(c));
  }
  if (out.size() > kMaxNameBytes) {
    // Leaves room for "~" and 64 hex digits: 200 - 65 = 135 bytes of text, and 135 + 1 + 64 = 200.
    // Stepping back to the start of a character can only shorten the result. The digest covers the
    // original name, so long names with the same beginning still differ.
    std::size_t cut = kMaxNameBytes - 65;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out = out.substr(0, cut) + "~" + hexDigest(name);
  }
  return out;
}

std::optional<ScrapeTarget> parseRaceAddress(std::string_view address, const ServiceHosts& hosts) {
  // Ids must be 36 characters of lowercase hex and hyphens. They later enter paths and queries
  // unencoded, so widening this pattern would mean encoding them there.
  static const std::regex ids("/events/([0-9a-f-]{36})/races/([0-9a-f-]{36})");
  const std::string text = percentDecode(address);  // viewer addresses often carry the race address encoded
  std::smatch m;
  if (!std::regex_search(text, m, ids)) return std::nullopt;
  ScrapeTarget t;
  // The host is searched for anywhere in the decoded text, and club wins when both occur. An
  // address naming neither counts as event; requests go to the hosts in `hosts`, not to the one in
  // the address.
  t.subdomain = text.find(hosts.club) != std::string::npos    ? "club"
                : text.find(hosts.event) != std::string::npos ? "event"
                                                              : "event";
  t.eventId = m[1];
  t.raceId = m[2];
  return t;
}

void scrapeRace(HttpClient& client, const ServiceHosts& hosts, const ScrapeTarget& target, const fs::path& outDir) {
  const Race race{hosts, target, refererOf(hosts, target)};
  message(fmt::format("Downloading race {}", target.raceId));
  const std::string body = download(client, race, race.raceDocumentPath(), "", false);
  // The parameters come first because the competitors and control points are read from them. They
  // are stored re-indented from the parsed form, not byte for byte.
  const Json params = parseParameters(body, "The race parameters of " + target.raceId);
  message(fmt::format("Found race {} / {}", params.value("eventName", std::string()), params.value("raceName", std::string())));
  writeFileAtomic(inside(outDir, "params.json").string(), params.dump(4) + "\n");
  const fs::path competitorsDir = outDir / "competitors";
  fs::create_directories(competitorsDir);
  const std::vector<Competitor> competitors = competitorsOf(params);
  message(fmt::format("Downloading {} competitors...", competitors.size()));
  // Throws after its threads have ended if a competitor failed, and then the control points aren't
  // fetched.
  scrapeCompetitors(client, race, competitors, competitorsDir);
  scrapeControlPoints(client, race, params, outDir);
}

void scrapeUrl(HttpClient& client, const ServiceHosts& hosts, std::string_view address, const fs::path& outDir) {
  // Nothing is printed or returned for an address without ids; a caller that wants to report one
  // has to call parseRaceAddress itself.
  if (auto target = parseRaceAddress(address, hosts)) scrapeRace(client, hosts, *target, outDir);
}

}  // namespace wakelore::scrape
