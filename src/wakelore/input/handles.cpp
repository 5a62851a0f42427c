/*
 * Turns each input, whether a file on disk, a pipe, standard input, a ZIP entry or bytes in
 * memory, into a handle that opens fresh forward-only streams over its content. A handle's
 * constructor settles size first and type last, sniffing the stored bytes; from then on getHandle
 * wraps the raw stream in a gzip stream when the type begins with "gz.". Gzip streams opened by a
 * handle report damage into that handle's context, which also gathers the time zone facts readers
 * find. ZIP entry handles and their streams share one open archive, which closes when the last of
 * them goes.
 */
#include "wakelore/input/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <date/tz.h>
#include <filesystem>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/fdcopy.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/input/detect.h"

namespace wakelore {

// ---------------------------------------------------------------- streams

std::string InputStream::readAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    // A short read is not the end of the content; only a return of 0 is, so both helpers here loop
    // until they see it.
    std::size_t n = read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string InputStream::readUpTo(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = read(out.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  // Cuts off the zero bytes that were allocated but never filled when the stream ended before n
  // bytes.
  out.resize(got);
  return out;
}

namespace {

class MemoryStream : public InputStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which callers
    // take as end of stream.
    std::size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

std::string errnoText(const std::string& path, int err) { return path + ": " + std::strerror(err); }

class FileStream : public InputStream {
 public:
  explicit FileStream(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw WakeloreError(errnoText(path, errno));
  }
  ~FileStream() override { ::close(fd_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      // A signal that interrupts the call before any byte arrives is no failure, so the read is
      // tried again.
      if (errno != EINTR) throw WakeloreError(errnoText(path_, errno));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Decompresses gzip members one after another, as gunzip does: zero padding
// between members is skipped. Damage (data cut short, corrupt data, other
// bytes after a member) ends the content where it was found: a logger that
// lost power leaves a file whose every complete block is still good.
class GzipStream : public InputStream {
 public:
  GzipStream(std::unique_ptr<InputStream> raw, std::string name, GzipDamageReport onDamage)
      : raw_(std::move(raw)), name_(std::move(name)), onDamage_(std::move(onDamage)) {
    std::memset(&zs_, 0, sizeof zs_);
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check each member's
    // trailer itself.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw WakeloreError(name_ + ": cannot start the decompressor");
    in_.resize(kBuffer);
  }
  ~GzipStream() override { inflateEnd(&zs_); }
  // The z_stream owns zlib's internal state through a pointer, so a copy would end the same state
  // twice.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    // One inflate call may yield nothing, for example while it consumes a member header, so the
    // loop runs until the request is filled or the content is over. A result of 0 for a non-zero n
    // therefore means the end.
    while (produced < n && state_ != State::Done) {
      if (state_ == State::BetweenMembers && !startMember()) break;
      // Input that runs out inside a member counts as damage even when only its trailer is
      // missing, because the member is left only on Z_STREAM_END.
      if (available() == 0 && ensure(1) == 0) {
        damaged("compressed data ends early");
        break;
      }
      produced += inflateSome(buf + produced, n - produced);
    }
    return produced;
  }

 private:
  static constexpr std::size_t kBuffer = 65536;
  enum class State { BetweenMembers, InMember, Done };

  std::size_t available() const { return end_ - pos_; }
  // Offset in the compressed input of the next byte to decompress.
  std::uint64_t inputOffset() const { return discarded_ + pos_; }

  // One inflate call over the buffered input; returns the bytes made.
  std::size_t inflateSome(char* out, std::size_t room) {
    std::size_t avail = available();
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
    zs_.avail_in = static_cast<uInt>(avail);
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is a 32-bit count in zlib, so a huge request is capped; the loop in read() asks
    // again for the rest.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
    uInt outBefore = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    std::size_t consumed = avail - zs_.avail_in;
    std::size_t made = outBefore - zs_.avail_out;
    // Advanced before the result is judged, so that a damage report gives the offset after the
    // bytes inflate took in this call.
    pos_ += consumed;
    // Bytes made in the call that finds damage come before it.
    made_ += made;
    if (ret == Z_STREAM_END) {
      // Bytes left in the buffer may already belong to the next member; they stay there for
      // startMember to examine.
      state_ = State::BetweenMembers;
      members_++;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      damaged(std::string("damaged compressed data (") + (zs_.msg ? zs_.msg : "invalid data") + ")");
    } else if (consumed == 0 && made == 0) {
      // Z_BUF_ERROR alone only means that no progress was possible this time. With both input and
      // room at hand, no progress at all would repeat forever in read(), so it ends the content.
      damaged("damaged compressed data");
    }
    return made;
  }

  // Ends the content here: the report names where, and how much came before.
  void damaged(const std::string& what) {
    // Set before reporting, so later reads return 0 even if the report throws.
    state_ = State::Done;
    std::string text = fmt::format("{}: {} at byte {}; keeping the {} bytes of content before it", name_, what,
                                   inputOffset(), made_);
    if (!onDamage_) throw FileFormatError(text);
    onDamage_("Warning: " + text);
  }

  // Makes at least k bytes available when the source has them; returns what is available.
  std::size_t ensure(std::size_t k) {
    if (available() >= k || eof_) return available();
    // Moves the unread bytes to the front to make room. With pos_ 65535, end_ 65536 and k 2, one
    // byte moves to index 0, end_ becomes 1 and discarded_ grows by 65535, so inputOffset() is the
    // same before and after.
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, available());
      end_ -= pos_;
      discarded_ += pos_;
      pos_ = 0;
    }
    // pos_ is 0 here, so end_ is the number of unread bytes. The loop matters when the source
    // delivers a single byte but two are needed for the gzip signature.
    while (end_ < k || end_ == 0) {
      std::size_t got = raw_->read(in_.data() + end_, in_.size() - end_);
      if (got == 0) {
        eof_ = true;
        break;
      }
      end_ += got;
    }
    return available();
  }

  // Moves from between members into the next one. Returns false, with the state Done, when the
  // content ends here; throws when the very first member lacks the gzip signature, whether or not
  // a damage callback is set.
  bool startMember() {
    // Zero padding after a member is allowed.
    while (members_ > 0) {
      if (ensure(1) == 0) break;
      if (in_[pos_] != '\0') break;
      ++pos_;
    }
    // Nothing left after at least one whole member is the normal end. A single leftover byte is
    // not: it fails the signature test below and is reported as unexpected data.
    if (ensure(2) == 0 && members_ > 0) {
      state_ = State::Done;
      return false;
    }
    if (available() < 2 || static_cast<unsigned char>(in_[pos_]) != 0x1f ||
        static_cast<unsigned char>(in_[pos_ + 1]) != 0x8b) {
      if (members_ == 0) throw FileFormatError(name_ + ": not a gzip-compressed file");
      damaged("unexpected data after the compressed stream");
      return false;
    }
    // Readies the decompressor for a new member with the same window settings, without allocating
    // it anew.
    inflateReset(&zs_);
    state_ = State::InMember;
    return true;
  }

  std::unique_ptr<InputStream> raw_;
  std::string name_;
  GzipDamageReport onDamage_;
  z_stream zs_;
  std::vector<char> in_;
  // Unread input lies in in_ from pos_ up to end_, with pos_ <= end_ <= in_.size().
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t discarded_ = 0;  // input bytes moved out of the buffer
  std::uint64_t made_ = 0;       // content bytes decompressed so far
  bool eof_ = false;
  State state_ = State::BetweenMembers;
  int members_ = 0;
};

}  // namespace

std::unique_ptr<InputStream> makeMemoryStream(std::string bytes) {
  return std::make_unique<MemoryStream>(std::move(bytes));
}

std::unique_ptr<InputStream> makeFileStream(const std::string& path) { return std::make_unique<FileStream>(path); }

std::unique_ptr<InputStream> makeGzipStream(std::unique_ptr<InputStream> raw, std::string name,
                                            GzipDamageReport onDamage) {
  return std::make_unique<GzipStream>(std::move(raw), std::move(name), std::move(onDamage));
}

// ---------------------------------------------------------------- parse context

void FileParseContext::setUtc() {
  local = false;
  utcoffset = 0;
}

void FileParseContext::setLocal() {
  // local and a known utcoffset exclude each other, so each setter that changes one also settles
  // the other.
  local = true;
  utcoffset.reset();
}

void FileParseContext::setSampleTimeOffset(std::optional<int> offsetSeconds) {
  local = false;
  // An offset of 7200 seconds is stored as 120, and -12600 as -210. Without an offset the file
  // ends up neither local nor with a known zone.
  if (offsetSeconds)
    utcoffset = *offsetSeconds / 60;  // whole minutes, cut toward zero
  else
    utcoffset.reset();
}

void FileParseContext::setSampleTimeString(const std::optional<std::string>& text) {
  if (!text) return;
  // A trailing Z settles UTC without parsing the rest. Other text counts only if it parses; text
  // that does not leaves the context as it was.
  if (!text->empty() && text->back() == 'Z') {
    setUtc();
    return;
  }
  if (auto parsed = parseDateTimeText(*text)) setSampleTimeOffset(parsed->offsetSeconds);
}

// Only the first present value decides: if it does not parse, later values are not tried.
void FileParseContext::setSampleTimeStringColumn(const std::vector<std::optional<std::string>>& values) {
  for (const auto& v : values) {
    if (v) {
      setSampleTimeString(v);
      return;
    }
  }
}

void FileParseContext::setTzInfo(const std::string& zone, std::optional<std::int64_t> instantNanos) {
  // Returns before the zone is looked up, so an unknown zone name throws only when there is an
  // instant to apply it to.
  if (!instantNanos || *instantNanos == kNaT) return;
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
    throw WakeloreError("Unknown time zone: " + zone);
  }
  auto instant = date::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(*instantNanos));
  // The offset depends on the instant because of daylight saving: Europe/Berlin gives 3600 seconds
  // in January and 7200 in July. Floor, unlike truncation, also rounds down before 1970: half a
  // second before the epoch becomes -1, not 0.
  auto info = tz->get_info(std::chrono::floor<std::chrono::seconds>(instant));
  setSampleTimeOffset(static_cast<int>(info.offset.count()));
}

void FileParseContext::addWarning(const std::string& text) {
  warnings.push_back(FileWarning{text});
  message(text);
}

// ---------------------------------------------------------------- handles

nlohmann::ordered_json FileHandle::originFileInfo() const {
  nlohmann::ordered_json j;
  auto name = getName();
  // A handle without a name gives JSON null, which differs from an empty name.
  j["fileName"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  j["fileType"] = fileType;
  j["fileSize"] = fileSize;
  return j;
}

namespace {

std::string lastComponent(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isGzipType(const std::string& type) { return type.rfind("gz.", 0) == 0; }

}  // namespace

// Content that arrives once, copied to a private file that has no name from the
// moment it exists: nothing is left behind, whatever ends the run.
struct DataFileHandle::Spool {
  // -1 means that no descriptor is owned yet, so a Spool dropped halfway through construction
  // closes nothing.
  int fd = -1;
  ~Spool() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The unnamed private copy of everything `source` delivers.
int spoolToTemporaryFile(int source, const std::string& label) {
  const char* dir = std::getenv("TMPDIR");
  // mkostemp replaces the X characters in place, which is why the template is a writable string;
  // unlink then needs the resulting name.
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/wakelore-input-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw WakeloreError(label + ": cannot create a temporary copy: " + std::strerror(errno));
  ::unlink(tmpl.c_str());
  const CopyResult copied = copyDescriptor(source, fd);
  if (!copied.error) return fd;
  ::close(fd);
  // The copy result tells which side failed, so a full temporary disk is not blamed on the input.
  // It carries its own error code, which the close above cannot overwrite.
  if (copied.writing) throw WakeloreError(label + ": cannot copy into a temporary file: " + copied.error.message());
  throw WakeloreError(errnoText(label, copied.error.value()));
}

// Reads a file by descriptor at its own offset, so any number of streams share one descriptor.
class OffsetStream : public InputStream {
 public:
  OffsetStream(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      // pread leaves the descriptor's own position alone, so streams do not disturb one another.
      // Each starts at byte 0, even when a redirected standard input had already been partly read.
      ssize_t k = ::pread(fd_, buf, n, offset_);
      if (k >= 0) {
        offset_ += k;
        return static_cast<std::size_t>(k);
      }
      if (errno != EINTR) throw WakeloreError(errnoText(label_, errno));
    }
  }

 private:
  // Borrowed from the handle's Spool and not closed here, so the descriptor is valid only while a
  // copy of the handle lives.
  int fd_;
  std::string label_;
  off_t offset_ = 0;
};

// Pipes and sockets cannot be read at an offset or a second time, so they need the copy.
bool isStream(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

// Damage that a stream meets is reported once per file, however many streams reach it.
GzipDamageReport reportTo(FileParseContext& context) {
  return [&context](const std::string& warning) {
    // The text holds the file's label and the byte offset, so two streams that meet the same
    // damage produce equal texts and the second is dropped.
    for (const auto& w : context.warnings)
      if (w.message == warning) return;
    context.addWarning(warning);
  };
}

}  // namespace

DataFileHandle::DataFileHandle(std::string p, std::optional<std::string> displayName) : name(std::move(displayName)) {
  path = std::move(p);
  const bool standardInput = path == "-";
  if (standardInput && !name) name = "standard input";
  // Errors name a real path as given, but standard input by its display name, since "-" would tell
  // the user little.
  const std::string label = standardInput ? *name : path;
  struct stat st {};
  if ((standardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st)) != 0)
    throw WakeloreError(errnoText(label, errno));
  if (S_ISDIR(st.st_mode)) throw WakeloreError(errnoText(label, EISDIR));
  if (standardInput && S_ISREG(st.st_mode)) {
    // A redirected file: read through its descriptor, nothing to copy.
    auto spool = std::make_shared<Spool>();
    // A duplicate descriptor lets the Spool close its own one without closing the process's
    // standard input.
    spool->fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (spool->fd < 0) throw WakeloreError(errnoText(label, errno));
    spool_ = std::move(spool);
  } else if (isStream(st.st_mode)) {
    int source = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw WakeloreError(errnoText(label, errno));
    auto spool = std::make_shared<Spool>();
    try {
      spool->fd = spoolToTemporaryFile(source, label);
    } catch (...) {
      // Only a descriptor opened here is closed; standard input belongs to the process.
      if (!standardInput) ::close(source);
      throw;
    }
    if (!standardInput) ::close(source);
    // Measures the finished copy, because the earlier stat described the pipe or socket and not
    // the length of its content.
    if (::fstat(spool->fd, &st) != 0) throw WakeloreError(errnoText(label, errno));
    spool_ = std::move(spool);
  } else if (!S_ISREG(st.st_mode)) {
    throw WakeloreError(label + ": not a regular file");
  }
  fileSize = static_cast<std::int64_t>(st.st_size);
  // Detection gets the bytes as stored, so that it can see the gzip signature. For a compressed
  // file, fileSize is likewise the stored size, not the unpacked one.
  fileType = fileSize == 0 ? std::string("empty") : detectFileTypeFromHandle(*getRawHandle());
}

std::optional<std::string> DataFileHandle::getName() const {
  if (name) return name;
  return lastComponent(path);
}

std::unique_ptr<InputStream> DataFileHandle::getRawHandle() const {
  if (spool_) return std::make_unique<OffsetStream>(spool_->fd, *getName());
  return makeFileStream(path);
}

std::unique_ptr<InputStream> DataFileHandle::getHandle(bool /*allowSubprocess*/) const {
  if (!isGzipType(fileType)) return getRawHandle();
  // The path of a copied stream is not where its bytes are, so warnings then use the display name.
  return makeGzipStream(getRawHandle(), spool_ ? *getName() : path, reportTo(context));
}

bool DataFileHandle::isPathReadableDirectly() const { return !spool_ && !isGzipType(fileType); }

// ZIP archives: libzip keeps the archive open; in-memory archives keep their bytes here.
class ZipArchive {
 public:
  ZipArchive(zip_t* z, std::string label, std::string bytes)
      : zip(z), label(std::move(label)), bytes(std::move(bytes)) {}
  ~ZipArchive() {
    // Closes the archive without writing anything. The destructor body runs before the members are
    // destroyed, so bytes still exists while libzip lets go of it.
    if (zip) zip_discard(zip);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* zip;
  std::string label;  // the archive's name for error messages
  std::string bytes;  // backing store of an archive opened from memory (must outlive `zip`)
};

namespace {

std::string zipErrorText(zip_error_t* err) {
  const char* s = zip_error_strerror(err);
  return s ? s : "unknown error";
}

class ZipEntryStream : public InputStream {
 public:
  ZipEntryStream(ZipArchivePtr archive, const std::string& entry) : archive_(std::move(archive)), entry_(entry) {
    // If this fails the constructor throws and the destructor does not run, so zip_fclose never
    // receives null.
    file_ = zip_fopen(archive_->zip, entry.c_str(), 0);
    if (!file_)
      throw WakeloreError(archive_->label + ": cannot open entry " + entry + ": " + zip_strerror(archive_->zip));
  }
  ~ZipEntryStream() override { zip_fclose(file_); }
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    zip_int64_t k = zip_fread(file_, buf, n);
    if (k < 0)
      throw FileFormatError(archive_->label + ": cannot read entry " + entry_ + ": " + zip_file_strerror(file_));
    return static_cast<std::size_t>(k);
  }

 private:
  // Keeps the archive open while the stream lives. The entry is closed in the destructor body,
  // before this reference is released.
  ZipArchivePtr archive_;
  std::string entry_;
  zip_file_t* file_ = nullptr;
};

}  // namespace

ZipArchivePtr openZipArchive(const FileHandle& handle) {
  std::string label = handle.getName().value_or(handle.path);
  zip_error_t err;
  zip_error_init(&err);
  // A handle whose path is only a label, such as an entry of another ZIP or a copied pipe, takes
  // the in-memory way below.
  if (handle.isPathSupportedByZip()) {
    int code = 0;
    zip_t* z = zip_open(handle.path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
      zip_error_init_with_code(&err, code);
      std::string text = zipErrorText(&err);
      zip_error_fini(&err);
      throw WakeloreError(label + ": cannot open ZIP archive: " + text);
    }
    return std::make_shared<ZipArchive>(z, label, std::string());
  }
  // The archive object owns the bytes so they outlive libzip's view of them.
  auto archive = std::make_shared<ZipArchive>(nullptr, label, handle.readAll());
  // The 0 tells libzip not to free the buffer, which stays the property of the archive object.
  zip_source_t* src = zip_source_buffer_create(archive->bytes.data(), archive->bytes.size(), 0, &err);
  archive->zip = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!archive->zip) {
    // The archive takes over the source only when opening succeeds; after a failure it must be
    // freed here.
    if (src) zip_source_free(src);
    // The message text belongs to err, so it is copied into a string before zip_error_fini
    // releases it.
    std::string text = zipErrorText(&err);
    zip_error_fini(&err);
    throw WakeloreError(label + ": cannot open ZIP archive: " + text);
  }
  zip_error_fini(&err);
  return archive;
}

std::vector<std::string> zipEntryNames(const ZipArchive& zip) {
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(zip.zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(zip.zip, static_cast<zip_uint64_t>(i), 0);
    // Entries without a name are skipped, so a position in the result need not equal the entry's
    // index in the archive.
    if (name) names.emplace_back(name);
  }
  return names;
}

ZipFileEntryHandle::ZipFileEntryHandle(ZipArchivePtr zip, std::string entry)
    : zipFile(std::move(zip)), entryName(std::move(entry)) {
  path = "ZIP#" + entryName;
  zip_stat_t st;
  zip_stat_init(&st);
  // Uses the member, since the zip parameter was moved from in the initialiser list and is null by
  // now.
  if (zip_stat(zipFile->zip, entryName.c_str(), 0, &st) != 0)
    throw WakeloreError(zipFile->label + ": no entry " + entryName + ": " + zip_strerror(zipFile->zip));
  fileSize = (st.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(st.size) : 0;
  // fileType is still empty at this point, so getHandle returns the entry's bytes without gzip
  // unpacking and detection sees them as stored.
  fileType = detectFileTypeFromHandle(*getHandle());
}

// An entry "day1/race.csv" is shown as "race.csv"; the full entry name stays in entryName for the
// look-up.
std::optional<std::string> ZipFileEntryHandle::getName() const { return lastComponent(entryName); }

// A gzip-compressed entry or byte string is unpacked too, so that readers of
// "gz." types always receive the content they parse, whatever holds it.
std::unique_ptr<InputStream> ZipFileEntryHandle::getHandle(bool /*allowSubprocess*/) const {
  auto raw = std::make_unique<ZipEntryStream>(zipFile, entryName);
  if (!isGzipType(fileType)) return raw;
  return makeGzipStream(std::move(raw), zipFile->label + ": " + entryName, reportTo(context));
}

BytesFileHandle::BytesFileHandle(std::string bytes) : fileBytes(std::move(bytes)) {
  path = "temporary data";
  fileSize = static_cast<std::int64_t>(fileBytes.size());
  fileType = detectFileTypeFromHandle(*getHandle());
}

std::unique_ptr<InputStream> BytesFileHandle::getHandle(bool /*allowSubprocess*/) const {
  // Each stream gets its own copy of the bytes, so it reads independently of other streams over
  // this handle.
  if (!isGzipType(fileType)) return makeMemoryStream(fileBytes);
  return makeGzipStream(makeMemoryStream(fileBytes), path, reportTo(context));
}

}  // namespace wakelore
