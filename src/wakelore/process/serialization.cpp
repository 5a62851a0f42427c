/*
 * Turns tables and whole processing states into byte strings and back. Both table serialisers go
 * through splitTable and joinTable; one puts the flat arrays into an HDF5 file image in memory,
 * the other into length-prefixed records. serializeState writes a mark, a JSON header with the
 * polars, race information and parse context, and then one record per table made by the
 * TableSerializer it is given. The header also names that serialiser's format key, and
 * deserializeState refuses a state whose key differs from that of its own serialiser.
 * cacheTableSerializer chooses between the two forms once and keeps the choice for the rest of the
 * run.
 */
#include "wakelore/process/serialization.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/pipeline/h5runtime.h"
#include "wakelore/pipeline/hdf.h"

namespace wakelore::process {

namespace {

// Since it never returns, code after a failed check can rely on the check, and parseStoredJson
// needs no return value after its catch.
[[noreturn]] void damaged(const std::string& what) { throw WakeloreError("Stored cache value is damaged: " + what); }

// ---- a table taken apart into flat arrays, the same for every serialiser -------

struct TableParts {
  Json layout;                            // rows, index kind, columns (name, kind), attributes
  std::vector<Nanos> index;
  std::vector<NumericData> numeric;       // the numeric columns in order
  std::vector<std::int64_t> textLengths;  // text columns one after the other; -1 = missing
  std::string text;                       // the texts, concatenated
};

// Absent optionals are written as null, which attrsFromJson leaves unset because it accepts
// strings only.
Json attrsToJson(const TableAttributes& a) {
  Json out = Json::object();
  out["name"] = a.name;
  out["avoid_join"] = a.avoidJoin;
  out["avoid_merge"] = a.avoidMerge;
  out["actor_id"] = a.actorId ? Json(*a.actorId) : Json(nullptr);
  out["uuid"] = a.uuid ? Json(*a.uuid) : Json(nullptr);
  return out;
}

TableAttributes attrsFromJson(const Json& j) {
  TableAttributes a;
  if (!j.is_object()) damaged("table attributes");
  a.name = j.value("name", std::string());
  a.avoidJoin = j.value("avoid_join", false);
  a.avoidMerge = j.value("avoid_merge", false);
  if (j.contains("actor_id") && j["actor_id"].is_string()) a.actorId = j["actor_id"].get<std::string>();
  if (j.contains("uuid") && j["uuid"].is_string()) a.uuid = j["uuid"].get<std::string>();
  return a;
}

// The layout keeps the order of all columns, while values go to one of two pools by kind. A text
// column holding "ab", a missing entry and an empty text adds the lengths 2, -1, 0 and the
// characters "ab".
TableParts splitTable(const LogTable& table) {
  TableParts p;
  const std::size_t rows = table.rows();
  Json columns = Json::array();
  for (const auto& c : table.columns) {
    // The row count is stored once for the whole table and joinTable cuts each column by it, so a
    // column of another length could not be restored.
    if (c.size() != rows) throw WakeloreError("Cannot store table: column " + c.name + " does not match its index");
    columns.push_back(Json::array({c.name, c.isText() ? "t" : "n"}));
    if (c.isNumeric()) {
      p.numeric.push_back(c.numbers());
      continue;
    }
    for (const auto& v : c.texts()) {
      p.textLengths.push_back(v ? static_cast<std::int64_t>(v->size()) : -1);
      if (v) p.text += *v;
    }
  }
  p.layout = Json{{"rows", rows},
                  {"indexKind", table.indexKind == IndexKind::Instant ? "instant" : "timeOfDay"},
                  {"columns", std::move(columns)},
                  {"attrs", attrsToJson(table.attrs)}};
  p.index = table.index;
  return p;
}

// Reverses splitTable. The parts are taken by value so that the index and the numeric columns can
// be moved out instead of copied.
LogTable joinTable(TableParts p) {
  const Json& layout = p.layout;
  if (!layout.is_object() || !layout.contains("rows") || !layout["rows"].is_number_unsigned() ||
      !layout.contains("columns") || !layout["columns"].is_array())
    damaged("table layout");
  const std::size_t rows = layout["rows"].get<std::size_t>();
  if (p.index.size() != rows) damaged("index length");
  LogTable t;
  t.index = std::move(p.index);
  // A missing or different kind reads as Instant.
  t.indexKind = layout.value("indexKind", std::string()) == "timeOfDay" ? IndexKind::TimeOfDay : IndexKind::Instant;
  t.attrs = attrsFromJson(layout.value("attrs", Json::object()));
  // Each cursor marks the next unused entry of its pool. They advance in the order of the layout's
  // columns, which must therefore be the order splitTable wrote them in.
  std::size_t numPos = 0, lenPos = 0, textPos = 0;
  for (const auto& c : layout["columns"]) {
    if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !c[1].is_string()) damaged("column list");
    std::string name = c[0].get<std::string>();
    if (c[1] == "n") {
      if (numPos >= p.numeric.size() || p.numeric[numPos].size() != rows) damaged("values of column " + name);
      t.columns.emplace_back(std::move(name), std::move(p.numeric[numPos++]));
      continue;
    }
    // lenPos never passes the end of the list, so the subtraction cannot wrap, whereas lenPos +
    // rows could for a very large row count. The check also comes before space for the rows is
    // allocated.
    if (p.textLengths.size() - lenPos < rows) damaged("texts of column " + name);
    TextData texts(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      std::int64_t n = p.textLengths[lenPos++];
      // A negative length leaves the entry missing and uses no characters; a length of 0 goes on
      // and stores an empty text, so the two stay distinct.
      if (n < 0) continue;
      if (static_cast<std::uint64_t>(n) > p.text.size() - textPos) damaged("texts of column " + name);
      texts[r] = p.text.substr(textPos, static_cast<std::size_t>(n));
      textPos += static_cast<std::size_t>(n);
    }
    t.columns.emplace_back(std::move(name), std::move(texts));
  }
  // Each column may have found enough data and the pools still hold more than the layout accounts
  // for; such leftovers mean that the two do not belong together.
  if (numPos != p.numeric.size() || lenPos != p.textLengths.size() || textPos != p.text.size()) damaged("table sizes");
  return t;
}

// ---- length-prefixed binary records ---------------------------------------------

void putU64(std::string& out, std::uint64_t v) {
  // The shifts put the lowest byte first whatever the host's byte order: 258 becomes the bytes 2,
  // 1 and six zeros.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putBytes(std::string& out, std::string_view bytes) {
  putU64(out, bytes.size());
  out += bytes;
}

// Writes the elements as they lie in memory, in the host's byte order, after their length in
// bytes: three doubles are preceded by 24, not 3. They must be read back with an element type of
// the same size.
template <class Vector>
void putArray(std::string& out, const Vector& v) {
  putBytes(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])));
}

// Reads records in the order they were written, moving forward only. The views it returns point
// into the data passed in, which must outlive them.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  std::uint64_t u64() {
    std::string_view b = take(8);
    std::uint64_t v = 0;
    // Starts from the last byte, which putU64 wrote as the highest. The cast to unsigned char
    // keeps bytes above 127 from being sign-extended and spoiling the higher bits.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  std::string_view bytes() { return take(u64()); }
  template <class T, class Vector = std::vector<T>>
  Vector array() {
    std::string_view b = bytes();
    // The stored length counts bytes, so it has to divide evenly: 20 bytes read as doubles would
    // leave 4 over.
    if (b.size() % sizeof(T)) damaged("array length");
    Vector v(b.size() / sizeof(T));
    // A record can start at any offset, so the bytes are copied into aligned storage rather than
    // read through a pointer to T.
    if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
    return v;
  }
  void expect(std::string_view magic) {
    if (take(magic.size()) != magic) damaged("unknown record kind");
  }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view take(std::uint64_t n) {
    // The length may come straight from the stored data. Comparing it with what is left avoids the
    // overflow that pos_ + n could have, and keeps pos_ at or below the size, on which this
    // subtraction relies.
    if (n > data_.size() - pos_) damaged("record cut short");
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Turns the JSON library's parse error into the same failure as other damage; other exceptions
// pass through unchanged.
Json parseStoredJson(std::string_view text) {
  try {
    return parseJsonInput(text);
  } catch (const Json::parse_error&) {
    damaged("JSON header");
  }
}

// The marks open a table record and a state record, so bytes of one kind handed to the reader of
// the other fail at the first eight characters.
constexpr std::string_view kTableMagic = "WLTABLE1";
constexpr std::string_view kStateMagic = "WLSTATE1";

// ---- HDF5 images ----------------------------------------------------------------

constexpr std::size_t kChunkBytes = 256 * 1024;

[[noreturn]] void hdfFail(const std::string& what) { throw WakeloreError("HDF5 cache image: " + what); }

void writeImageArray(hid_t group, const char* name, hid_t fileType, hid_t memType, std::size_t typeSize,
                     const void* data, std::size_t count, const std::string& complib, int complevel) {
  if (count == 0) return;  // an absent array reads as empty
  const Hdf5Library& h5 = hdf5Library();
  hsize_t dims[1] = {count};
  Hid space(h5.Screate_simple(1, dims, nullptr), h5.Sclose);
  Hid dcpl(h5.Pcreate(h5.P_DATASET_CREATE), h5.Pclose);
  if (complevel > 0) {
    // HDF5 filters need a chunked layout, and a chunk may not be larger than a dataset of fixed
    // size. For 8-byte values the limit is 262144 / 8 = 32768 elements; an array of 100 gets one
    // chunk of 100.
    hsize_t chunk[1] = {std::min<hsize_t>(count, std::max<std::size_t>(1, kChunkBytes / typeSize))};
    h5.Pset_chunk(dcpl, 1, chunk);
    // Anything but "zlib" is taken as Blosc, since the constructor of HDFSerialization admits just
    // these two. Blosc must have been registered before, which serialize does first. Its block
    // size is given in bytes, hence the multiplication.
    herr_t status = complib == "zlib" ? h5.Pset_deflate(dcpl, static_cast<unsigned>(complevel))
                                      : setBloscCompression(dcpl, typeSize, chunk[0] * typeSize,
                                                            static_cast<unsigned>(complevel));
    if (status < 0) hdfFail(std::string("cannot set compression of ") + name);
  }
  Hid d(h5.Dcreate2(group, name, fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), h5.Dclose);
  if (!d.ok() || h5.Dwrite(d, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
    hdfFail(std::string("cannot write ") + name);
}

template <class T, class Vector = std::vector<T>>
Vector readImageArray(hid_t group, const char* name, hid_t memType) {
  const Hdf5Library& h5 = hdf5Library();
  // Mirrors writeImageArray, which creates no dataset for an empty array. A table without rows
  // thus comes back with empty columns that match its row count of 0.
  if (h5.Lexists(group, name, H5P_DEFAULT) <= 0) return {};
  Hid d(h5.Dopen2(group, name, H5P_DEFAULT), h5.Dclose);
  if (!d.ok()) hdfFail(std::string("cannot open ") + name);
  Hid space(h5.Dget_space(d), h5.Sclose);
  if (!space.ok() || h5.Sget_simple_extent_ndims(space) != 1) hdfFail(std::string("bad shape of ") + name);
  hssize_t n = h5.Sget_simple_extent_npoints(space);
  if (n < 0) hdfFail(std::string("bad size of ") + name);
  Vector v(static_cast<std::size_t>(n));
  // HDF5 converts from the stored type to memType while reading, so memType has to describe the
  // elements of Vector.
  if (n > 0 && h5.Dread(d, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
    hdfFail(std::string("cannot read ") + name);
  return v;
}

}  // namespace

// Stored in the header of each state and compared on reading, so any change to a serialiser's
// text() makes states stored earlier unreadable. Only spaces are removed: "complib=zlib
// complevel=5" becomes "complib=zlibcomplevel=5".
std::string TableSerializer::formatKey() const {
  std::string key = text();
  std::erase(key, ' ');
  return key;
}

HDFSerialization::HDFSerialization(std::string complib, int complevel)
    : complib_(std::move(complib)), complevel_(complevel) {
  // writeImageArray tells only these two apart, so other names are refused here rather than
  // silently written as Blosc.
  if (complib_ != "zlib" && complib_ != "blosc:lz4") throw WakeloreError("Unsupported complib: " + complib_);
  if (complevel_ < 0 || complevel_ > 9) throw WakeloreError("complevel must lie between 0 and 9");
}

// Both settings take part in the format key: a state stored at level 9 is refused by a serialiser
// set to level 5, although deserialize itself uses neither setting.
std::string HDFSerialization::text() const {
  return "HDFSerialization(complib=" + complib_ + " complevel=" + std::to_string(complevel_) + ")";
}

std::string HDFSerialization::serialize(const LogTable& table) const {
  const Hdf5Library& h5 = hdf5Library();
  registerBloscFilter();
  TableParts p = splitTable(table);
  std::string layout = dumpJson(p.layout);
  Hid fapl(h5.Pcreate(h5.P_FILE_ACCESS), h5.Pclose);
  // The in-memory driver grows the file in steps of 1 MiB; the final 0 means that nothing is
  // written to disk on closing, so "data.h5" below is a name only.
  if (h5.Pset_fapl_core(fapl, 1 << 20, 0) < 0) hdfFail("cannot keep a file in memory");
  Hid file(h5.Fcreate("data.h5", kH5AccTruncate, H5P_DEFAULT, fapl), h5.Fclose);
  if (!file.ok()) hdfFail("cannot create");
  {
    // The inner block ends the group's life before the file is flushed and its image taken.
    Hid g(h5.Gcreate2(file, "log0", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), h5.Gclose);
    if (!g.ok()) hdfFail("cannot create /log0");
    // Level 0 leaves the layout uncompressed and unchunked.
    writeImageArray(g, "layout", h5.T_STD_B8LE, h5.T_NATIVE_B8, 1, layout.data(), layout.size(), complib_, 0);
    writeImageArray(g, "index", h5.T_STD_I64LE, h5.T_NATIVE_LLONG, 8, p.index.data(), p.index.size(), complib_,
                    complevel_);
    // The number counts numeric columns only. With the columns numeric, text, numeric the datasets
    // are values0 and values1, and deserialize must count the same way.
    for (std::size_t i = 0; i < p.numeric.size(); ++i)
      writeImageArray(g, ("values" + std::to_string(i)).c_str(), h5.T_IEEE_F64LE, h5.T_NATIVE_DOUBLE, 8,
                      p.numeric[i].data(), p.numeric[i].size(), complib_, complevel_);
    writeImageArray(g, "textLengths", h5.T_STD_I64LE, h5.T_NATIVE_LLONG, 8, p.textLengths.data(),
                    p.textLengths.size(), complib_, complevel_);
    writeImageArray(g, "text", h5.T_STD_B8LE, h5.T_NATIVE_B8, 1, p.text.data(), p.text.size(), complib_, complevel_);
  }
  // Data still held in HDF5's buffers has to reach the in-memory file before the image is taken.
  if (h5.Fflush(file, H5F_SCOPE_GLOBAL) < 0) hdfFail("cannot flush");
  // With no buffer the call only reports the size; the second call fills the string and must
  // report the same size again.
  ssize_t size = h5.Fget_file_image(file, nullptr, 0);
  if (size <= 0) hdfFail("cannot take the image");
  std::string image(static_cast<std::size_t>(size), '\0');
  if (h5.Fget_file_image(file, image.data(), image.size()) != size) hdfFail("cannot take the image");
  return image;
}

LogTable HDFSerialization::deserialize(std::string_view bytes) const {
  const Hdf5Library& h5 = hdf5Library();
  registerBloscFilter();
  Hid fapl(h5.Pcreate(h5.P_FILE_ACCESS), h5.Pclose);
  h5.Pset_fapl_core(fapl, 1 << 20, 0);
  // An HDF5 signature alone takes 8 bytes, so anything shorter is refused at once. The const_cast
  // is needed for the C interface; by default HDF5 copies the buffer and leaves the caller's bytes
  // unchanged.
  if (bytes.size() < 8 || h5.Pset_file_image(fapl, const_cast<char*>(bytes.data()), bytes.size()) < 0)
    hdfFail("not an HDF5 file");
  Hid file(h5.Fopen("data.h5", kH5AccReadOnly, fapl), h5.Fclose);
  if (!file.ok()) hdfFail("not an HDF5 file");
  if (h5.Lexists(file, "log0", H5P_DEFAULT) <= 0) hdfFail("no /log0");
  Hid g(h5.Gopen2(file, "log0", H5P_DEFAULT), h5.Gclose);
  if (!g.ok()) hdfFail("/log0 is not a group");
  TableParts p;
  // The layout has to come first, because it tells how many value datasets to look for.
  auto layout = readImageArray<char>(g, "layout", h5.T_NATIVE_B8);
  p.layout = parseStoredJson(std::string_view(layout.data(), layout.size()));
  p.index = readImageArray<Nanos>(g, "index", h5.T_NATIVE_LLONG);
  // p.numeric.size() is the number of the next dataset, as each one read is appended. Malformed
  // entries are passed over here and then refused by joinTable.
  for (const auto& c : p.layout.value("columns", Json::array()))
    if (c.is_array() && c.size() == 2 && c[1] == "n")
      p.numeric.push_back(readImageArray<double, NumericData>(g, ("values" + std::to_string(p.numeric.size())).c_str(),
                                                 h5.T_NATIVE_DOUBLE));
  p.textLengths = readImageArray<std::int64_t>(g, "textLengths", h5.T_NATIVE_LLONG);
  auto text = readImageArray<char>(g, "text", h5.T_NATIVE_B8);
  p.text.assign(text.begin(), text.end());
  return joinTable(std::move(p));
}

// The fields carry no names, so their order is the format: mark, layout, index, number of numeric
// columns, those columns, text lengths, text. deserialize must read them in just this order.
std::string ObjectSerialization::serialize(const LogTable& table) const {
  TableParts p = splitTable(table);
  std::string out(kTableMagic);
  putBytes(out, dumpJson(p.layout));
  putArray(out, p.index);
  putU64(out, p.numeric.size());
  for (const auto& v : p.numeric) putArray(out, v);
  putArray(out, p.textLengths);
  putBytes(out, p.text);
  return out;
}

LogTable ObjectSerialization::deserialize(std::string_view bytes) const {
  ByteReader in(bytes);
  in.expect(kTableMagic);
  TableParts p;
  p.layout = parseStoredJson(in.bytes());
  p.index = in.array<Nanos>();
  // A count larger than the data holds ends in the reader's "record cut short"; one that disagrees
  // with the layout is caught by joinTable.
  const std::uint64_t numeric = in.u64();
  for (std::uint64_t i = 0; i < numeric; ++i) p.numeric.push_back(in.array<double, NumericData>());
  p.textLengths = in.array<std::int64_t>();
  p.text = std::string(in.bytes());
  if (!in.atEnd()) damaged("trailing bytes");
  return joinTable(std::move(p));
}

// Threads that arrive during the first call wait until the choice is made, and the message about
// missing HDF5 support appears once. As the format key differs between the forms, states stored by
// a run with HDF5 are refused by a run without it, and the other way round.
const TableSerializer& cacheTableSerializer() {
  static std::unique_ptr<TableSerializer> chosen;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    if (tryHdf5Library(&why)) {
      chosen = std::make_unique<HDFSerialization>("blosc:lz4", 9);
    } else {
      message("HDF5 support is not available, caching tables in the object form (" + why + ")");
      chosen = std::make_unique<ObjectSerialization>();
    }
  });
  return *chosen;
}

// ---- processing states ----------------------------------------------------------

namespace {

// The handle a stored polar came from: its name, type and size only.
class RecordedFileHandle : public FileHandle {
 public:
  std::optional<std::string> name;
  std::optional<std::string> getName() const override { return name; }
  // The handle can still describe the file, but opening it throws, so a polar restored from the
  // cache cannot be read again from its source.
  std::unique_ptr<InputStream> getHandle(bool) const override {
    throw WakeloreError("The content of " + path + " is not kept with cached results");
  }
};

// An absent series becomes null, which differs from a series with empty lists. Keys and values are
// parallel lists and must keep equal positions.
Json seriesToJson(const std::optional<TargetSeries>& s) {
  if (!s) return nullptr;
  Json values = Json::array();
  for (double v : s->values()) values.push_back(valueToJson(v));
  return Json{{"keys", s->keys()}, {"values", std::move(values)}};
}

std::vector<double> numbersFromJson(const Json& list) {
  if (!list.is_array()) damaged("polar numbers");
  std::vector<double> out;
  // An entry that is not a number becomes NaN instead of being dropped, so later entries keep
  // their place beside their keys.
  for (const auto& v : list) out.push_back(v.is_number() ? v.get<double>() : kNaN);
  return out;
}

std::optional<TargetSeries> seriesFromJson(const Json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) damaged("polar targets");
  // A missing list defaults to null, which numbersFromJson refuses because it is not an array.
  return TargetSeries::fromColumns(numbersFromJson(j.value("keys", Json())), numbersFromJson(j.value("values", Json())),
                                   "cached polar");
}

// Pairs in an array keep the order in which entries() yields them.
Json modelToJson(const TargetModel& m) {
  Json out = Json::array();
  for (const auto& [name, s] : m.entries()) out.push_back(Json::array({name, seriesToJson(s)}));
  return out;
}

TargetModel modelFromJson(const Json& j) {
  TargetModel m;
  if (!j.is_array()) damaged("polar models");
  for (const auto& e : j) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) damaged("polar models");
    // A name stored with a null series is skipped, so the restored model has no entry for it.
    if (auto s = seriesFromJson(e[1])) m.set(e[0].get<std::string>(), std::move(*s));
  }
  return m;
}

Json polarToJson(const PolarDataPtr& p) {
  if (!p) return nullptr;
  Json out = Json::object();
  // The key is left out when there are no indexed points, so polarFromJson can tell that apart
  // from an empty list.
  if (p->bspIndexed) {
    Json points = Json::array();
    for (const auto& pt : *p->bspIndexed)
      points.push_back(Json::array({valueToJson(pt.tws), valueToJson(pt.twa), valueToJson(pt.boatSpeed)}));
    out["bspIndexed"] = std::move(points);
  }
  out["upwindTwa"] = seriesToJson(p->upwindTwa);
  out["downwindTwa"] = seriesToJson(p->downwindTwa);
  out["upwindVmg"] = seriesToJson(p->upwindVmg);
  out["downwindVmg"] = seriesToJson(p->downwindVmg);
  out["upwindModels"] = modelToJson(p->upwindModels);
  out["downwindModels"] = modelToJson(p->downwindModels);
  if (p->fileHandle)
    out["fileHandle"] = Json{{"path", p->fileHandle->path}, {"origin", p->fileHandle->originFileInfo()}};
  return out;
}

PolarDataPtr polarFromJson(const Json& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) damaged("polar data");
  auto p = std::make_shared<PolarData>();
  if (j.contains("bspIndexed")) {
    std::vector<PolarPoint> points;
    for (const auto& pt : j["bspIndexed"]) {
      auto v = numbersFromJson(pt);
      // Each point is three numbers in the order tws, twa, boatSpeed, as polarToJson writes them.
      if (v.size() != 3) damaged("polar points");
      points.push_back({v[0], v[1], v[2]});
    }
    p->bspIndexed = std::move(points);
  }
  p->upwindTwa = seriesFromJson(j.value("upwindTwa", Json()));
  p->downwindTwa = seriesFromJson(j.value("downwindTwa", Json()));
  p->upwindVmg = seriesFromJson(j.value("upwindVmg", Json()));
  p->downwindVmg = seriesFromJson(j.value("downwindVmg", Json()));
  p->upwindModels = modelFromJson(j.value("upwindModels", Json::array()));
  p->downwindModels = modelFromJson(j.value("downwindModels", Json::array()));
  if (j.contains("fileHandle") && j["fileHandle"].is_object()) {
    const Json& h = j["fileHandle"];
    auto handle = std::make_shared<RecordedFileHandle>();
    handle->path = h.value("path", std::string());
    // These keys are looked up in what originFileInfo() returned when the polar was stored;
    // missing ones leave no name, an empty type and a size of 0.
    const Json origin = h.value("origin", Json::object());
    if (origin.contains("fileName") && origin["fileName"].is_string()) handle->name = origin["fileName"].get<std::string>();
    handle->fileType = origin.value("fileType", std::string());
    handle->fileSize = origin.value("fileSize", std::int64_t{0});
    p->fileHandle = std::move(handle);
  }
  return p;
}

// contextFromStoredJson looks up the same keys and puts a default in place of a missing one, so a
// field added on one side only is lost without an error. Change both together.
Json contextToStoredJson(const ParseContextPtr& c) {
  if (!c) return nullptr;
  return Json{{"utcoffset", c->utcoffset ? Json(*c->utcoffset) : Json(nullptr)},
              {"warnings", c->warnings},
              {"fileStats", c->fileStats},
              {"segmentStats", c->segmentStats},
              {"parseKwArgs", c->parseKwArgs.values},
              {"parseTimestamp", c->parseTimestamp},
              {"calculatedMetrics", c->calculatedMetrics},
              {"events", c->events},
              {"raceInfo", c->raceInfo},
              {"nmeaSources", c->nmeaSources},
              {"columnOrigins", c->columnOrigins}};
}

ParseContextPtr contextFromStoredJson(const Json& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) damaged("parse context");
  ParseOptions options;
  // The options are filled first because the context is constructed from them.
  options.values = j.value("parseKwArgs", Json::object());
  auto c = std::make_shared<ParseContext>(std::move(options));
  if (j.contains("utcoffset") && j["utcoffset"].is_number_integer()) c->utcoffset = j["utcoffset"].get<int>();
  c->warnings = j.value("warnings", Json::array());
  c->fileStats = j.value("fileStats", Json::array());
  c->segmentStats = j.value("segmentStats", Json::array());
  c->parseTimestamp = j.value("parseTimestamp", Nanos{0});
  c->calculatedMetrics = j.value("calculatedMetrics", Json::array());
  c->events = j.value("events", Json::array());
  c->raceInfo = j.value("raceInfo", Json::object());
  c->nmeaSources = j.value("nmeaSources", Json());
  c->columnOrigins = j.value("columnOrigins", Json::object());
  return c;
}

}  // namespace

// The segment count in the header says how many table records follow. Each is preceded by its
// length, so the reader can cut them apart without knowing the table format.
std::string serializeState(const ProcessState& state, const TableSerializer& tables) {
  Json header{{"tableFormat", tables.formatKey()},
              {"segments", state.dfs.size()},
              {"polarData", polarToJson(state.polarData)},
              {"parsedRaceInfo", state.parsedRaceInfo ? *state.parsedRaceInfo : Json(nullptr)},
              {"parseContext", contextToStoredJson(state.parseContext)}};
  std::string out(kStateMagic);
  putBytes(out, dumpJson(header));
  for (const auto& t : state.dfs) putBytes(out, tables.serialize(t));
  return out;
}

ProcessState deserializeState(std::string_view bytes, const TableSerializer& tables) {
  ByteReader in(bytes);
  in.expect(kStateMagic);
  const Json header = parseStoredJson(in.bytes());
  // The key is compared before any table is touched, since the records can only be read by a
  // serialiser of the same format.
  if (!header.is_object() || header.value("tableFormat", std::string()) != tables.formatKey() ||
      !header.contains("segments") || !header["segments"].is_number_unsigned())
    damaged("state header");
  ProcessState state;
  const auto count = header["segments"].get<std::uint64_t>();
  for (std::uint64_t i = 0; i < count; ++i) state.dfs.push_back(tables.deserialize(in.bytes()));
  if (!in.atEnd()) damaged("trailing bytes");
  state.polarData = polarFromJson(header.value("polarData", Json()));
  // An absent value was stored as null and is left unset here, so metadataFromState falls back to
  // an empty object for it as it would for the original state.
  if (header.contains("parsedRaceInfo") && !header["parsedRaceInfo"].is_null())
    state.parsedRaceInfo = header["parsedRaceInfo"];
  state.parseContext = contextFromStoredJson(header.value("parseContext", Json()));
  return state;
}

}  // namespace wakelore::process
