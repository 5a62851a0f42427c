#include "wakelore/pipeline/bincols.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/core/parallel.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/csvutils.h"

namespace fs = std::filesystem;

namespace wakelore {

namespace {

constexpr std::string_view kIndexFile = "_index.dat";
constexpr std::string_view kRaceInfoFile = "_raceinfo.json";
constexpr std::string_view kMetadataFile = "_metadata.json";
constexpr std::string_view kDebugFile = "_debug.json";

// ---------------------------------------------------------------- bytes

template <class T>
void appendLittleEndian(std::string& out, T value) {
  // memcpy reads the value's bytes without breaking aliasing rules; `T` must be trivially
  // copyable, as float and double are. The bytes are turned round only on a big-endian machine, so
  // the file is the same on both kinds.
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

// Most significant byte first, unlike the values that follow it: 0x01020304 is written as 01 02 03
// 04.
std::string versionBytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// ---------------------------------------------------------------- columns

// The numbers of a text column (missing where a text is not one); nothing for
// a column without any number.
std::optional<NumericData> numbersOfText(const Column& c) {
  // The texts "12", missing, "x" give 12, NaN, NaN, one value per row; a column holding just "x"
  // gives nothing.
  NumericData out;
  bool any = false;
  for (const auto& v : c.texts()) {
    auto x = v ? parseNumber(*v) : std::nullopt;
    out.push_back(x ? *x : kNaN);
    any = any || x;
  }
  // A column without rows is not refused: it yields an empty list, so a table without rows still
  // gets a file for it.
  if (!any && !c.texts().empty()) return std::nullopt;
  return out;
}

// "Boat Speed (kn)" becomes "BoatSpeedkn". isalnum depends on the locale, hence the extra test for
// ASCII, and it needs the unsigned cast because a negative char is outside its domain.
std::string cleanedName(std::string_view name) {
  std::string out;
  for (char ch : name)
    if (std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 128) out += ch;
    else if (ch == '_') out += ch;
  return out.empty() ? "col" : out;
}

// Serves as a sort key only; the names written to the description keep their case.
std::string asciiLowerName(const std::string& s) {
  std::string out = s;
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// ---------------------------------------------------------------- files

struct Totals {
  // Sums over the counted files, in bytes.
  std::uintmax_t plain = 0, gzip = 0;
};

// Shows only the kinds that are written, and is empty when both are off. 200 gzip bytes for 800
// plain ones read as 25.0%; a plain size of 0 gives 0.0 and avoids the division.
std::string sizeSummary(std::uintmax_t plain, std::uintmax_t gz, const BinColsOptions& o) {
  std::vector<std::string> parts;
  if (o.writeUncompressed) parts.push_back(formatThousands(static_cast<double>(plain)) + " bytes");
  if (o.writeGzip)
    parts.push_back(fmt::format("{} gzip ({:.1f}%)", formatThousands(static_cast<double>(gz)),
                                plain ? 100.0 * static_cast<double>(gz) / static_cast<double>(plain) : 0.0));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " / " : "") + parts[i];
  return out;
}

// A file written a piece at a time.
class FileOut {
 public:
  explicit FileOut(fs::path path) : path_(std::move(path)), f_(std::fopen(path_.c_str(), "wb")) {
    if (!f_) throw WakeloreError(fmt::format("Cannot write {}: {}", path_.string(), std::strerror(errno)));
  }
  ~FileOut() {
    if (f_) std::fclose(f_);
  }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) ok_ = false;
  }
  void close() {
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!closed || !ok_) throw WakeloreError(fmt::format("Cannot write {}", path_.string()));
  }

 private:
  fs::path path_;
  std::FILE* f_;
  bool ok_ = true;
};

void writeWhole(const fs::path& path, std::string_view bytes) {
  FileOut f(path);
  f.write(bytes);
  f.close();
}

// A file written as one gzip member, its header carrying the file name and the
// time of writing. The bytes go in and out a stretch at a time: neither the
// file's bytes nor their compressed form need be held whole, and files of
// more than 4 GiB pass the library's 32-bit counts in pieces.
class GzipOut {
 public:
  GzipOut(const fs::path& path, const std::string& name, int level) : file_(path), name_(name) {
    if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw WakeloreError("Cannot start gzip compression for " + name);
    header_.name = reinterpret_cast<Bytef*>(name_.data());
    header_.time = static_cast<uLong>(std::time(nullptr));
    header_.os = 3;
    deflateSetHeader(&z_, &header_);
  }
  ~GzipOut() { deflateEnd(&z_); }
  GzipOut(const GzipOut&) = delete;
  GzipOut& operator=(const GzipOut&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), kPiece);
      deflateSome(bytes.substr(0, piece), Z_NO_FLUSH);
      bytes.remove_prefix(piece);
    }
  }
  // Ends the member and the file; returns the file's length.
  std::uintmax_t close() {
    deflateSome({}, Z_FINISH);
    file_.close();
    return written_;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void deflateSome(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw WakeloreError("Cannot gzip " + name_);
      const std::size_t have = out_.size() - z_.avail_out;
      file_.write(std::string_view(out_.data(), have));
      written_ += have;
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : z_.avail_out == 0 || z_.avail_in != 0);
  }

  FileOut file_;
  std::string name_;
  z_stream z_{};
  gz_header header_{};
  std::string out_ = std::string(std::size_t{256} << 10, '\0');
  std::uintmax_t written_ = 0;
};

// A staging directory, removed with everything in it unless released. It is
// made inside an existing output directory (so moving the files in never
// crosses file systems) and beside a new one (which it then becomes).
class Staging {
 public:
  Staging(const fs::path& where, const std::string& name) {
    // mkdtemp replaces the X's in place, which is why the pattern is a modifiable string. For the
    // name "out" the folder is ".out.tmp-" and six characters.
    std::string pattern = (where / ("." + name + ".tmp-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      throw WakeloreError(fmt::format("Cannot create a folder in {}: {}", where.string(), std::strerror(errno)));
    // Set only after success; when the constructor throws, no destructor runs and there is nothing
    // to remove.
    path_ = pattern;
  }
  ~Staging() {
    std::error_code ec;
    // Takes an error code because the destructor may run while another exception is on its way.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }
  // For use once the directory has become the output and must no longer be removed.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A file's bytes handed over a piece at a time.
using Pieces = std::function<void(std::string_view)>;

class Writer {
 public:
  Writer(const fs::path& dir, const BinColsOptions& o) : dir_(dir), o_(o) {}

  // What storing one file left: its names written and its sizes.
  struct Stored {
    std::string name;
    bool plain = false, packed = false;
    std::uintmax_t bytes = 0, gzip = 0;
  };

  // Writes one file (and its ".gz"), remembering its names.
  void file(const std::string& name, std::string_view bytes, bool counted = true) {
    if (!counted) {
      writeWhole(dir_ / name, bytes);
      written.push_back(name);
      return;
    }
    record(store(name, [bytes](const Pieces& piece) { piece(bytes); }));
  }
  // Writes one file and its ".gz" from the pieces make(piece) hands over,
  // without remembering them: safe on any thread, for files made side by side.
  Stored store(const std::string& name, const std::function<void(const Pieces&)>& make) const {
    Stored s{name, o_.writeUncompressed, o_.writeGzip, 0, 0};
    std::optional<FileOut> plain;
    std::optional<GzipOut> packed;
    if (s.plain) plain.emplace(dir_ / name);
    if (s.packed) packed.emplace(dir_ / (name + ".gz"), name, o_.gzipCompressLevel);
    make([&](std::string_view piece) {
      if (plain) plain->write(piece);
      if (packed) packed->write(piece);
      s.bytes += piece.size();
    });
    if (plain) plain->close();
    if (packed) s.gzip = packed->close();
    return s;
  }
  // Remembers a stored file, in the order the files make the output.
  void record(const Stored& s) {
    if (s.plain) written.push_back(s.name);
    if (s.packed) written.push_back(s.name + ".gz");
    totals.plain += s.bytes;
    totals.gzip += s.gzip;
    if (o_.printIndividualFileStats)
      message(fmt::format("Bincols {}: {}", (dir_ / s.name).string(), sizeSummary(s.bytes, s.gzip, o_)));
  }

  // Names relative to the directory, in the order written, ".gz" files included. replaceInto moves
  // exactly these, so a file written past this class would stay behind in staging.
  std::vector<std::string> written;
  Totals totals;

 private:
  fs::path dir_;
  const BinColsOptions& o_;
};

// ---------------------------------------------------------------- the previous output

bool isPlainFileName(const std::string& name) {
  // These names come from a description on disk and lead to removals, so one such as "../x.dat",
  // which would reach outside the directory, must not pass.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The files an earlier output in `dir` wrote, by its description; nothing when
// the directory holds no description.
std::optional<std::set<std::string>> previousOutput(const fs::path& dir) {
  const fs::path meta = dir / std::string(kMetadataFile);
  std::error_code ec;
  // No description means no earlier output, which is an answer; a description that cannot be read
  // or parsed throws instead, since nothing would tell which files may go.
  if (!fs::is_regular_file(meta, ec)) return std::nullopt;
  Json doc;
  try {
    std::FILE* f = std::fopen(meta.c_str(), "rb");
    if (!f) throw WakeloreError("cannot open it");
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    doc = parseJsonInput(text);
  } catch (const std::exception& e) {
    throw WakeloreError(fmt::format("Cannot read the earlier output's description {}: {}", meta.string(), e.what()));
  }
  std::set<std::string> files;
  // Listed whether or not the earlier run wrote them; the removal passes over absent files.
  for (auto name : {kIndexFile, kRaceInfoFile, kMetadataFile}) {
    files.insert(std::string(name));
    files.insert(std::string(name) + ".gz");
  }
  // The debug file has no ".gz" partner, as it is written uncounted.
  files.insert(std::string(kDebugFile));
  if (doc.is_object() && doc.contains("columns") && doc["columns"].is_object()) {
    for (const auto& [key, entry] : doc["columns"].items()) {
      // Mirrors writeColumns, which gives an "href" only when the file name differs from the
      // column name: "TWS" without one means "TWS.dat", while "Boat Speed" carries
      // "./BoatSpeed.dat".
      std::string name = key + ".dat";
      if (entry.is_object() && entry.contains("href") && entry["href"].is_string()) {
        const std::string href = entry["href"].get<std::string>();
        name = href.starts_with("./") ? href.substr(2) : href;
      }
      if (!isPlainFileName(name)) continue;
      files.insert(name);
      files.insert(name + ".gz");
    }
  }
  return files;
}

bool isEmptyDirectory(const fs::path& dir) {
  std::error_code ec;
  // The iterator leaves out "." and ".." but reports hidden files, so a lone dot file makes the
  // directory count as not empty.
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

// The files of the earlier output in an existing directory (none for an empty
// one); refuses a directory that holds files but no earlier output.
std::set<std::string> replaceableFiles(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw WakeloreError(fmt::format("Output {} is a file: binary column output needs a directory", dir.string()));
  auto previous = previousOutput(dir);
  if (!previous && !isEmptyDirectory(dir))
    throw WakeloreError(fmt::format(
        "Output directory {} holds files but no earlier binary column output: give a new or empty directory",
        dir.string()));
  // An empty set for an empty directory: there is nothing to remove, and any file found there
  // later counts as foreign.
  return previous.value_or(std::set<std::string>{});
}

// Moves the staged files into an existing directory, after removing the earlier output's files.
void replaceInto(const fs::path& dir, const fs::path& staged, const std::vector<std::string>& files,
                 const std::set<std::string>& previous) {
  std::error_code ec;
  // All names are checked before the first removal, so a clash leaves the directory untouched.
  // symlink_status does not follow links, so a dangling link counts as a file in the way.
  for (const auto& name : files)
    if (fs::exists(fs::symlink_status(dir / name, ec)) && !previous.count(name))
      throw WakeloreError(fmt::format("Output directory {} already holds {}, which no earlier output wrote",
                                      dir.string(), name));
  // This also clears files of columns that the new output no longer has.
  for (const auto& name : previous) {
    const fs::path p = dir / name;
    // Only regular files are removed, never links or folders. A file that vanished in between
    // makes remove return false without an error, which is accepted.
    if (fs::is_regular_file(fs::symlink_status(p, ec)) && !fs::remove(p, ec) && ec)
      throw WakeloreError(fmt::format("Cannot remove {}: {}", p.string(), ec.message()));
  }
  // The description last, so a reader never finds it before the files it names.
  std::vector<std::string> order = files;
  // The prefix also matches the description's ".gz"; the other files keep their order.
  std::stable_partition(order.begin(), order.end(),
                        [](const std::string& n) { return !n.starts_with(std::string(kMetadataFile)); });
  for (const auto& name : order) {
    fs::rename(staged / name, dir / name, ec);
    if (ec) throw WakeloreError(fmt::format("Cannot move {} into {}: {}", name, dir.string(), ec.message()));
  }
}

// ---------------------------------------------------------------- content

// A file of the output: its name, how its bytes are made (handed over a
// piece at a time), and their length.
struct FileJob {
  std::string name;
  std::function<void(const Pieces&)> make;
  std::size_t length = 0;
};

// The little-endian bytes of value(i) for i in [0, n), as T, after `prefix`,
// handed over some thousands of values at a time.
template <class T, class Value>
void littleEndianPieces(const std::string& prefix, std::size_t n, Value value, const Pieces& piece) {
  constexpr std::size_t kValues = 1 << 15;
  std::string bytes = prefix;
  bytes.reserve(prefix.size() + std::min(n, kValues) * sizeof(T));
  for (std::size_t i = 0; i < n; ++i) {
    appendLittleEndian(bytes, static_cast<T>(value(i)));
    if (bytes.size() >= kValues * sizeof(T)) {
      piece(bytes);
      bytes.clear();
    }
  }
  piece(bytes);
}

// Files made and gzipped at once: each in hand holds its bytes twice.
constexpr std::size_t kFilesAtOnce = 4;

// Makes and stores the files side by side, the longest first: level-9 gzip
// of a long series of eight-byte values takes seconds, of a column of floats
// a fraction of that, and the longest would otherwise come last. They are
// recorded in their own order, which is the output's.
void writeFiles(Writer& w, const std::vector<FileJob>& jobs) {
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].length > jobs[b].length; });
  std::vector<Writer::Stored> stored(jobs.size());
  std::vector<std::exception_ptr> errors(jobs.size());
  std::atomic<std::size_t> next{0};
  detail::runParts(std::clamp<std::size_t>(workerThreads(), 1, kFilesAtOnce), [&](std::size_t) {
    for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
      const FileJob& job = jobs[order[k]];
      try {
        stored[order[k]] = w.store(job.name, job.make);
      } catch (...) {
        errors[order[k]] = std::current_exception();
      }
    }
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (const Writer::Stored& s : stored) w.record(s);
}

// The column files, by name, with their entries in the description.
std::vector<FileJob> columnFiles(const LogTable& t, const std::string& version, Json& columns) {
  std::vector<const Column*> sorted;
  for (const auto& c : t.columns) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Column* a, const Column* b) { return asciiLowerName(a->name) < asciiLowerName(b->name); });
  // Numeric columns are written from the table itself; only text columns are converted.
  std::vector<std::pair<const Column*, std::optional<NumericData>>> kept;
  for (const Column* c : sorted) {
    std::optional<NumericData> converted;
    if (c->isText() && !(converted = numbersOfText(*c))) {
      warn("Warning: column {} holds text only and is left out of the binary column output", c->name);
      continue;
    }
    kept.emplace_back(c, std::move(converted));
  }
  std::vector<std::string> names;
  for (const auto& k : kept) names.push_back(k.first->name);
  const auto fileNames = binColsFileNames(names);
  std::vector<FileJob> jobs;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Column* c = kept[i].first;
    auto values = std::make_shared<NumericData>(kept[i].second ? std::move(*kept[i].second) : NumericData());
    const bool wide = isLatLonColumn(c->name);
    const std::string file = fileNames[i] + ".dat";
    jobs.push_back({file,
                    [c, values, wide, &version](const Pieces& piece) {
                      const NumericData& v = c->isText() ? *values : c->numbers();
                      const auto at = [&v](std::size_t i) { return v[i]; };
                      if (wide)
                        littleEndianPieces<double>(version, v.size(), at, piece);
                      else
                        littleEndianPieces<float>(version, v.size(), at, piece);
                    },
                    t.rows() * (wide ? 8 : 4)});
    Json entry = Json::object();
    if (wide) entry["dtype"] = "float64";
    if (fileNames[i] != c->name) entry["href"] = "./" + file;
    columns[c->name] = std::move(entry);
  }
  return jobs;
}

FileJob indexFile(const LogTable& t, const std::string& version) {
  return {std::string(kIndexFile),
          [&t, &version](const Pieces& piece) {
            littleEndianPieces<double>(
                version, t.rows(), [&t](std::size_t i) { return static_cast<double>(t.index[i]) / 1e6; }, piece);
          },
          t.rows() * 8};
}

// Every file of the output, the description after the files it describes.
void writeContent(Writer& w, const LogTable* segment, const RaceInfo* raceInfo, std::uint32_t version,
                  const BinColsOptions& options) {
  const std::string vbytes = versionBytes(version);
  Json meta = Json::object();
  meta["version"] = version;
  meta["columns"] = Json::object();
  meta["length"] = segment ? segment->rows() : 0;
  if (segment) {
    std::vector<FileJob> files = columnFiles(*segment, vbytes, meta["columns"]);
    files.push_back(indexFile(*segment, vbytes));
    writeFiles(w, files);
    meta["index"] = Json{{"href", "./" + std::string(kIndexFile)}};
  }
  if (raceInfo) w.file(std::string(kRaceInfoFile), dumpJson(*raceInfo));
  w.file(std::string(kMetadataFile), dumpJson(meta));
  if (options.debug) w.file(std::string(kDebugFile), dumpJson(*options.debug), false);
}

std::uint32_t versionNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::vector<std::string> binColsFileNames(const std::vector<std::string>& columnNames) {
  // The index is the one fixed file that shares the ".dat" ending, so a column called "_index"
  // becomes "_index_1".
  std::set<std::string> taken = {"_index"};
  std::vector<std::string> out;
  for (const auto& name : columnNames) {
    const std::string base = cleanedName(name);
    std::string file = base;
    // A suffixed name is itself checked and then taken: "Speed", "Speed!", "Speed_1" become
    // "Speed", "Speed_1", "Speed_1_1".
    for (int k = 1; taken.count(file); ++k) file = fmt::format("{}_{}", base, k);
    taken.insert(file);
    out.push_back(file);
  }
  return out;
}

namespace {
// "out/" names the directory out.
fs::path targetOf(const std::string& dir) {
  // A trailing slash leaves the path without a file name, yet the staging folder's name and the
  // parent are both derived from it. The comparison with the parent ends the loop at the root.
  fs::path p(dir);
  while (!p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return p;
}
}  // namespace

void requireBinColsLocation(const std::string& name) {
  const fs::path target = targetOf(name);
  const std::string dir = target.string();
  // A bare name such as "out" has an empty parent, which stands for the current directory.
  fs::path parent = target.parent_path();
  requireOutputDirectory(parent.empty() ? std::string(".") : parent.string());
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
    throw WakeloreError(fmt::format("Output {} is a file: binary column output needs a directory", dir));
}

void writeDfBinaryCols(const LogTable* segment, const std::string& dir, const RaceInfo* raceInfo,
                       const BinColsOptions& options) {
  const fs::path target = targetOf(dir);
  requireBinColsLocation(dir);
  const std::uint32_t version = options.version.value_or(versionNow());
  std::error_code ec;
  // Does not follow links: a dangling link counts as existing and is then refused by
  // replaceableFiles, as it leads to no directory.
  const bool exists = fs::exists(fs::symlink_status(target, ec));
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Has to come before the staging folder is made inside the target, which would make an empty
  // directory look used.
  const std::set<std::string> previous = exists ? replaceableFiles(target) : std::set<std::string>{};
  Staging staging(exists ? target : parent, target.filename().string());
  Writer w(staging.path(), options);
  writeContent(w, segment, raceInfo, version, options);

  if (!exists) {
    // A new directory gets the permissions the umask gives, not the staging directory's private ones.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(staging.path().c_str(), 0777 & ~mask);
    // One rename makes the complete output appear at once under its final name.
    fs::rename(staging.path(), target, ec);
    if (ec) throw WakeloreError(fmt::format("Cannot create {}: {}", target.string(), ec.message()));
    staging.release();
  } else {
    // Staging is not released here, so its destructor removes the emptied folder from inside the
    // target.
    replaceInto(target, staging.path(), w.written, previous);
  }
  if (options.printTotalStats)
    message(fmt::format("Bincols {} total: {}", dir, sizeSummary(w.totals.plain, w.totals.gzip, options)));
}

}  // namespace wakelore
