#include "wakelore/pipeline/kmlsplit.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/formats/kml.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/csvout.h"

namespace wakelore {

std::string kmlSplitFileName(std::string_view baseName, std::string_view folder) {
  // File names may hold 255 bytes; the writer's temporary name adds a dot and a suffix.
  constexpr std::size_t kMaxName = 255 - 16;
  constexpr std::size_t kReserve = 8;  // room for a ".N" to tell folders apart
  std::string safe;
  for (char c : folder) {
    auto u = static_cast<unsigned char>(c);
    safe += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  std::size_t fixed = baseName.size() + 1 + 4 + kReserve;
  std::size_t room = fixed < kMaxName ? kMaxName - fixed : 0;
  if (safe.size() > room) {
    std::size_t cut = room;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  if (safe.empty()) safe = "folder";
  return fmt::format("{}.{}.csv", baseName, safe);
}

std::vector<std::string> kmlSplit(const std::string& path, const std::string& outDir) {
  namespace fs = std::filesystem;
  requireOutputDirectory(outDir);
  const InputFiles input({path});
  DataFileHandle handle(path);
  KmlReadResult kml = readKml(handle);
  if (!kml.complete) throw FileFormatError(fmt::format("{}: the KML document is damaged; no files written", path));
  std::string base = fs::path(path).filename().string();
  // Every file name is settled, and checked against the input, before the first is written.
  std::vector<std::string> targets;
  std::set<std::string> used;
  for (const auto& [folder, table] : kml.tables) {
    std::string name = kmlSplitFileName(base, folder);
    if (!used.insert(name).second) {
      std::string stem = name.substr(0, name.size() - 4);
      for (int n = 2;; ++n) {
        std::string candidate = fmt::format("{}.{}.csv", stem, n);
        if (used.insert(candidate).second) {
          name = candidate;
          break;
        }
      }
    }
    targets.push_back((fs::path(outDir) / name).string());
    input.refuseAsOutput(targets.back());
  }
  // Some folders but not all would be a partial result: a failure takes back what was written.
  std::vector<std::string> written;
  struct Undo {
    std::vector<std::string>& files;
    bool keep = false;
    ~Undo() {
      std::error_code ignored;
      if (!keep)
        for (const auto& f : files) std::filesystem::remove(f, ignored);
    }
  } undo{written};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    LogTable& table = kml.tables[i].table;
    geo::blankPositionsOffTheGlobe(table, path);
    // The table carries no name attribute, so the writer keeps the file name as given.
    std::vector<LogTable> segments{std::move(table)};
    writeCsvSegments(segments, targets[i]);
    written.push_back(targets[i]);
  }
  undo.keep = true;
  return written;
}

}  // namespace wakelore
