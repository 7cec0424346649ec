#include "metrics/delivery/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "metrics/refusal.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/crc32c/crc32c.h"

namespace quelt::delivery {

namespace {

constexpr char kMagic[8] = {'\x89', 'Q', 'S', 'P', '\r', '\n', '\x1a', '\n'};
constexpr uint32_t kVersion = 1;
constexpr int64_t kHeaderBytes = 16;
constexpr int64_t kRecordHeaderBytes = 12;
constexpr size_t kReadChunk = size_t{1} << 20;
// Segment numbers are printed as signed 64-bit numbers: none goes beyond this one.
constexpr uint64_t kMaxSegmentId = 9223372036854775807u;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kQuarantineSuffix = ".corrupt";
constexpr std::string_view kTempSuffix = ".tmp";

void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char prevents sign extension: a byte 0x80 in a signed char would
  // otherwise set all the higher bits too.
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint32_t recordCRC(const char* header, std::string_view lines) {
  return crc32c::Extend(crc32c::Value(std::span<const char>(header, 8)), lines);
}

// The C library's text of an error number, with a lower-case first letter.
std::string errnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which is not always in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// An error number as an error.
class errnoError final : public ErrorImpl {
 public:
  explicit errnoError(int errnum) : errnum_(errnum) {}
  std::string Message() const override { return errnoText(errnum_); }
  std::string TypeName() const override { return "syscall.Errno"; }

 private:
  const int errnum_;
};

// A failed operation on a file: "<op> <path>: <cause>".
class fileError final : public ErrorImpl {
 public:
  fileError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), cause_(errors::Make<errnoError>(errnum)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*fs.PathError"; }

 private:
  const std::string op_;
  const std::string path_;
  const Error cause_;
};

Error opError(const char* op, const std::string& path, int errnum) {
  return errors::Make<fileError>(op, path, errnum);
}

const Error& errFull() {
  static const Error* err = new Error(metrics::Refuse(metrics::Refused::kSpoolFull, "spool full"));
  return *err;
}

Error failed(const Error& cause) {
  return metrics::Refuse(metrics::Refused::kSpoolIO, "spool: " + cause.Message(), cause);
}

}  // namespace

bool IsSpoolRefusal(const Error& err) {
  const metrics::RefusalError* r = metrics::RefusalOf(err);
  return r &&
         (r->Kind() == metrics::Refused::kSpoolFull || r->Kind() == metrics::Refused::kSpoolIO);
}

namespace {

std::string segmentName(uint64_t id) { return Sprintf("%020d.seg", static_cast<int64_t>(id)); }

// A name of the folder: a segment's ("<20 digits>.seg"), a quarantine file's ("<segment
// name>.corrupt" or "<segment name>.<k>.corrupt"), an unfinished quarantine file's (the same
// and ".tmp"), or another.
struct folderName {
  enum class kind { kOther, kSegment, kQuarantine, kTemp } k = kind::kOther;
  uint64_t id = 0;      // the segment number; beyond kMaxSegmentId when it is
  bool beyond = false;  // numbered past kMaxSegmentId
};

folderName parseName(std::string_view name) {
  folderName f;
  if (name.size() < 24 || name.substr(20, 4) != kSegmentSuffix) return f;
  uint64_t id = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return f;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (id > (kMaxSegmentId - digit) / 10) {
      f.beyond = true;
    } else {
      id = id * 10 + digit;
    }
  }
  if (id == 0 && !f.beyond) return f;
  std::string_view rest = name.substr(24);
  if (rest.empty()) {
    f.k = folderName::kind::kSegment;
  } else if (rest.ends_with(kTempSuffix) &&
             rest.find(kQuarantineSuffix) != std::string_view::npos) {
    f.k = folderName::kind::kTemp;
  } else if (rest.ends_with(kQuarantineSuffix)) {
    f.k = folderName::kind::kQuarantine;
  } else {
    return f;
  }
  f.id = f.beyond ? kMaxSegmentId : id;
  return f;
}

// pwrite may take only part of the data, so the loop advances both data and offset until nothing
// is left. An interrupted call is repeated; another failure may leave a partial write, which the
// caller has to cut off or delete.
Error writeAll(int fd, std::string_view data, int64_t off, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

// Reads a file's bytes through a buffer of at least kReadChunk: the sender's records and the
// scan at start cost a read per chunk, not one per record.
class fileReader {
 public:
  // The buffer is borrowed and can be reused by later readers. Each reader starts with len_ at 0,
  // so it never serves bytes that an earlier one left there.
  fileReader(int fd, int64_t end, std::string& buf) : fd_(fd), end_(end), buf_(buf) {}

  // The n bytes at off, which must lie before end; valid until the next call.
  Result<std::string_view> at(int64_t off, size_t n) {
    if (off >= bufOff_ && off + static_cast<int64_t>(n) <= bufOff_ + static_cast<int64_t>(len_)) {
      return {std::string_view(buf_).substr(static_cast<size_t>(off - bufOff_), n), {}};
    }
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(end_ - off, static_cast<int64_t>(std::max(n, kReadChunk))));
    if (buf_.size() < want) buf_.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r =
          ::pread(fd_, buf_.data() + got, want - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {{}, errors::Make<errnoError>(errno)};
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    bufOff_ = off;
    len_ = got;
    if (got < n) return {{}, ErrUnexpectedEOF()};
    return {std::string_view(buf_).substr(0, n), {}};
  }

 private:
  const int fd_;
  const int64_t end_;
  std::string& buf_;
  int64_t bufOff_ = 0;
  size_t len_ = 0;
};

// Why a record of header h (kRecordHeaderBytes) and lines, both read whole, does not check out;
// null when it is intact: lengths non-zero, the checksum right, whole lines, at least one line
// feed per point.
const char* recordFault(const char* h, std::string_view lines) {
  const uint32_t n = getU32(h), points = getU32(h + 4);
  if (n == 0 || points == 0) return "a length or point count of 0";
  if (recordCRC(h, lines) != getU32(h + 8)) return "the checksum does not match";
  if (lines.back() != '\n') return "the lines do not end with a line feed";
  if (static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) < points) {
    return "more points than lines";
  }
  return nullptr;
}

// One record read from a segment: points and lines, or why it does not check out.
struct record {
  enum class state { kGood, kTorn, kBad } st = state::kGood;
  uint32_t points = 0;
  std::string_view lines;
  int64_t size = 0;  // header and lines
  const char* why = nullptr;
};

// The record at off of a segment whose valid bytes end at end.
record readRecord(fileReader& r, int64_t off, int64_t end, Error* ioErr) {
  record rec;
  if (end - off < kRecordHeaderBytes) {
    rec.st = record::state::kTorn;
    rec.why = "the segment ends inside its header";
    return rec;
  }
  auto [h, err] = r.at(off, kRecordHeaderBytes);
  if (err) {
    *ioErr = err;
    rec.st = record::state::kBad;
    return rec;
  }
  char header[kRecordHeaderBytes];
  std::memcpy(header, h.data(), sizeof header);
  const uint32_t n = getU32(header), points = getU32(header + 4);
  rec.size = kRecordHeaderBytes + n;
  if (n == 0 || points == 0) {
    rec.st = record::state::kBad;
    rec.why = recordFault(header, {});
    return rec;
  }
  if (end - off < rec.size) {
    rec.st = record::state::kTorn;
    rec.why = "its length runs past the end of the segment";
    return rec;
  }
  auto [lines, lerr] = r.at(off + kRecordHeaderBytes, n);
  if (lerr) {
    *ioErr = lerr;
    rec.st = record::state::kBad;
    return rec;
  }
  if ((rec.why = recordFault(header, lines))) {
    rec.st = record::state::kBad;
    return rec;
  }
  rec.points = points;
  rec.lines = lines;
  return rec;
}

// The intact records found in bytes that start with a bad record (the rest of a segment): at
// every position from the second byte on where one checks out, taken whole, then the search goes
// on after it. Appends them to out (when given) as they were, and sets first (when given) to the
// position of the first; their records and points.
struct found {
  int64_t records = 0;
  int64_t points = 0;
};

found findIntact(std::string_view b, std::string* out, size_t* first = nullptr) {
  found f;
  constexpr size_t kHeader = kRecordHeaderBytes;
  size_t pos = 1;
  while (pos + kHeader < b.size()) {
    const char* h = b.data() + pos;
    const uint32_t n = getU32(h), points = getU32(h + 4);
    const size_t size = kHeader + size_t{n};
    // The cheap tests first: most positions fail on the length.
    if (n == 0 || points == 0 || points > n || size > b.size() - pos || b[pos + size - 1] != '\n' ||
        recordFault(h, b.substr(pos + kHeader, n))) {
      ++pos;
      continue;
    }
    if (out) out->append(b.substr(pos, size));
    if (first && f.records == 0) *first = pos;
    f.records++;
    f.points += points;
    pos += size;
  }
  return f;
}

// Whether the file at path holds exactly b.
bool holds(const std::string& path, std::string_view b) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(b.size());
  if (same && !b.empty()) {
    fileReader r(fd, st.st_size, buf);
    for (int64_t off = 0; same && off < st.st_size; off += static_cast<int64_t>(kReadChunk)) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(st.st_size - off, kReadChunk));
      auto [got, err] = r.at(off, n);
      same = !err && got == b.substr(static_cast<size_t>(off), n);
    }
  }
  ::close(fd);
  return same;
}

}  // namespace

const Error& ErrSpoolClosed() {
  static const Error* err = new Error(metrics::Refuse(metrics::Refused::kClosed, "spool closed"));
  return *err;
}

// Shared by the sync thread and every ticket with records in one buffer. err is set before done,
// both under the lock, so whoever sees done also sees the final result.
struct Spool::Ticket::group {
  // Guarded by the spool's m_.
  bool done = false;
  Error err;
};

struct Spool::segment {
  uint64_t id = 0;
  std::string path;
  int64_t end = kHeaderBytes;        // the bytes of synced, valid records end here
  int64_t fileBytes = kHeaderBytes;  // what the file takes on disk (a skipped tail included)
  int64_t points = 0;                // of the synced records up to end
  int64_t readPoints = 0;            // of those the reader put in batches
  int64_t lostPoints = 0;            // of those the reader found corrupt and skipped
  int fd = -1;                       // open for writing while it is the last segment
  bool sealed = false;  // found at start, or a write failed: the next group starts a new one
};

Result<std::unique_ptr<Spool>> Spool::Open(SpoolConfig config, Stats& stats,
                                           std::shared_ptr<log::Interface> lg) {
  if (config.dir.empty()) return {nullptr, errors::New("the spool folder must not be empty")};
  if (config.maxSize < 2 * config.maxBatchBytes) {
    return {nullptr,
            Errorf("the spool size (%d) must be at least twice the maximum batch bytes (%d)",
                   config.maxSize, config.maxBatchBytes)};
  }
  if (config.segmentBytes <= 0) {
    // At most a quarter of the spool: the segment being written is deleted only once sealed,
    // so a small spool must seal segments well before it is full, or it would stay full.
    config.segmentBytes =
        std::min(std::clamp<int64_t>(config.maxSize / 64, int64_t{4} << 10, int64_t{16} << 20),
                 std::max<int64_t>(config.maxSize / 4, 1));
  }
  if (config.maxPendingBytes <= 0) config.maxPendingBytes = config.maxBatchBytes;
  if (::mkdir(config.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {nullptr, Errorf("spool: %v", opError("mkdir", config.dir, errno))};
  }
  std::unique_ptr<Spool> s(new Spool(std::move(config), stats, std::move(lg)));
  s->dirFd_ = ::open(s->config_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirFd_ < 0) return {nullptr, Errorf("spool: %v", opError("open", s->config_.dir, errno))};
  if (Error err = s->lock()) return {nullptr, err};
  if (Error err = s->scan()) return {nullptr, err};
  {
    MutexLock lock(s->m_);
    s->readId_ = s->segments_.empty() ? s->nextId_ : s->segments_.front()->id;
    s->readOff_ = kHeaderBytes;
    // Without room for a new segment, what the spool holds is still sent; appends fail until
    // a segment can be made.
    if (Error err = s->startSegmentLocked()) s->log_->Printf("Spool: %v", err);
    s->publishLocked();
  }
  stats.spooled.store(true, std::memory_order_relaxed);
  Spool* raw = s.get();
  try {
    s->syncer_ = Thread("spool-sync", [raw] { raw->syncLoop(); });
  } catch (...) {
    return {nullptr, Errorf("unable to start the spool's thread: %s", CurrentExceptionText())};
  }
  return {std::move(s), {}};
}

Spool::Spool(SpoolConfig config, Stats& stats, std::shared_ptr<log::Interface> lg)
    : config_(std::move(config)), stats_(stats), log_(lg ? std::move(lg) : log::Discard()) {
  pendingGroup_ = std::make_shared<Ticket::group>();
}

Spool::~Spool() {
  Close();
  if (syncer_.Joinable()) syncer_.Join();
  // The segment last written, once all it holds is settled: kept, it would be sent again.
  std::vector<std::string> gone;
  {
    MutexLock lock(m_);
    gone = dropSettledLocked(true);
  }
  removeFiles(gone);
  for (auto& seg : segments_) {
    if (seg->fd >= 0) ::close(seg->fd);
  }
  if (readFd_ >= 0) ::close(readFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

Error Spool::lock() {
  const std::string path = config_.dir + "/LOCK";
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return Errorf("spool: %v", opError("open", path, errno));
  // The kernel drops the flock when the descriptor is closed, also when the process dies, so a
  // LOCK file left behind does not block the next start.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) return Errorf("spool: %v", opError("flock", path, e));
    char pid[32] = {};
    const ssize_t n = ::pread(lockFd_, pid, sizeof pid - 1, 0);
    // The file is another process's: only its digits are shown.
    std::string holder;
    for (ssize_t i = 0; i < n && pid[i] >= '0' && pid[i] <= '9'; ++i) holder += pid[i];
    return Errorf("spool %s is in use by another process (pid %s)", config_.dir,
                  holder.empty() ? std::string("unknown") : holder);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) {
    return Errorf("spool: %v", opError("write", path, errno));
  }
  return {};
}

Result<std::string> Spool::quarantine(const std::string& segPath, std::string_view rest) {
  for (int k = 1;; ++k) {
    const std::string path =
        k == 1 ? segPath + std::string(kQuarantineSuffix)
               : Sprintf("%s.%d%s", segPath, static_cast<int64_t>(k), kQuarantineSuffix);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Left by a start that stopped before it cut the segment: the same bytes, already durable.
      if (holds(path, rest)) return {path, {}};
      continue;
    }
    if (errno != ENOENT) return {{}, opError("stat", path, errno)};
    // Written whole and synced under a temporary name, then renamed: a quarantine file, once
    // there, holds all its bytes.
    const std::string tmp = path + std::string(kTempSuffix);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {{}, opError("create", tmp, errno)};
    Error err = writeAll(fd, rest, 0, tmp);
    if (!err && ::fsync(fd) != 0) err = opError("sync", tmp, errno);
    ::close(fd);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = opError("rename", tmp, errno);
    if (!err && ::fsync(dirFd_) != 0) err = opError("sync", config_.dir, errno);
    if (err) {
      ::unlink(tmp.c_str());
      return {{}, err};
    }
    return {path, {}};
  }
}

Error Spool::scan() {
  std::vector<uint64_t> ids;
  std::vector<std::string> quarantined;
  uint64_t last = 0;  // the largest number of a segment or of a quarantine file's segment
  DIR* d = ::fdopendir(::dup(dirFd_));
  if (!d) return Errorf("spool: %v", opError("open", config_.dir, errno));
  Error refused;
  while (const dirent* e = ::readdir(d)) {
    const folderName f = parseName(e->d_name);
    if (f.k == folderName::kind::kOther) continue;
    if (f.k == folderName::kind::kTemp) {
      // A quarantine file cut short by a crash: its segment still holds all its bytes.
      (void)::unlinkat(dirFd_, e->d_name, 0);
      continue;
    }
    if (f.beyond && !refused) {
      refused = Errorf("spool %s: %s is numbered beyond the largest segment number (%d)",
                       config_.dir, e->d_name, static_cast<int64_t>(kMaxSegmentId));
    }
    last = std::max(last, f.id);
    if (f.k == folderName::kind::kSegment) ids.push_back(f.id);
    if (f.k == folderName::kind::kQuarantine) quarantined.push_back(e->d_name);
  }
  ::closedir(d);
  if (refused) return refused;
  if (last == kMaxSegmentId) {
    return Errorf(
        "spool %s: no segment can follow %s, the largest segment number; renumber the folder's "
        "segments from 1, keeping their order, to start",
        config_.dir, segmentName(last));
  }
  std::sort(ids.begin(), ids.end());
  nextId_ = last + 1;

  // The corrupt segments: cut at their first bad record once the quarantine of what follows,
  // and the segment holding the intact records found in it, are durable.
  struct cut {
    segment* seg;
    int fd;
  };
  std::vector<cut> cuts;
  std::string recovered;  // intact records found in quarantined bytes, as they were
  int64_t recoveredPoints = 0;
  auto closeCuts = [&] {
    for (const cut& c : cuts) ::close(c.fd);
  };

  int64_t points = 0;
  std::string buf;
  for (uint64_t id : ids) {
    auto seg = std::make_unique<segment>();
    seg->id = id;
    seg->path = config_.dir + "/" + segmentName(id);
    seg->sealed = true;
    const bool newest = id == ids.back();
    Error err;
    const int fd = ::open(seg->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) err = Errorf("spool: %v", opError("open", seg->path, errno));
    struct stat st {};
    if (!err && ::fstat(fd, &st) != 0) err = Errorf("spool: %v", opError("stat", seg->path, errno));
    if (err) {
      if (fd >= 0) ::close(fd);
      closeCuts();
      return err;
    }
    const int64_t size = st.st_size;
    fileReader r(fd, size, buf);
    if (size < kHeaderBytes) {
      // Made and never synced (its records come after its header): nothing in it was written.
      ::close(fd);
      log_->Printf("Spool: %s: cut %d bytes (a torn segment header)", seg->path, size);
      ::unlink(seg->path.c_str());
      continue;
    }
    auto [h, herr] = r.at(0, kHeaderBytes);
    if (herr || std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
      ::close(fd);
      closeCuts();
      return Errorf("spool: %s is not a spool segment", seg->path);
    }
    if (const uint32_t v = getU32(h.data() + 8); v != kVersion) {
      ::close(fd);
      closeCuts();
      return Errorf("spool: %s has format version %d; this build reads version %d", seg->path,
                    static_cast<int64_t>(v), static_cast<int64_t>(kVersion));
    }
    int64_t off = kHeaderBytes, segPoints = 0;
    record bad;
    Error ioErr;
    while (off < size) {
      bad = readRecord(r, off, size, &ioErr);
      if (ioErr) break;
      if (bad.st != record::state::kGood) break;
      segPoints += bad.points;
      off += bad.size;
    }
    std::string rest;
    if (!ioErr && off < size) {
      auto [b, rerr] = r.at(off, static_cast<size_t>(size - off));
      ioErr = rerr;
      rest = b;
    }
    if (ioErr) {
      ::close(fd);
      closeCuts();
      return Errorf("spool: read %s: %v", seg->path, ioErr);
    }
    seg->end = off;
    seg->fileBytes = size;
    bool keepFd = false;
    if (off < size) {
      std::string intact;
      const found f = findIntact(rest, &intact);
      if (newest && f.records == 0) {
        // The segment being written when the process stopped: a write that did not land whole.
        if (::ftruncate(fd, off) != 0 || ::fsync(fd) != 0) {
          const int e = errno;
          ::close(fd);
          closeCuts();
          return Errorf("spool: %v", opError("truncate", seg->path, e));
        }
        log_->Printf("Spool: %s: cut %d bytes at offset %d (a torn record)", seg->path, size - off,
                     off);
        seg->fileBytes = off;
      } else {
        auto [q, qerr] = quarantine(seg->path, rest);
        if (qerr) {
          ::close(fd);
          closeCuts();
          return Errorf(
              "spool: %s: corrupt record at offset %d (%s), and unable to move the "
              "rest of the segment aside: %v",
              seg->path, off, bad.why, qerr);
        }
        log_->Printf(
            "Spool: %s: corrupt record at offset %d (%s); the rest of the segment (%d bytes) is "
            "moved to %s, and the %d intact records found in it (%d points) are sent",
            seg->path, off, bad.why, size - off, q, f.records, f.points);
        recovered += intact;
        recoveredPoints += f.points;
        cuts.push_back({seg.get(), fd});
        keepFd = true;
      }
    }
    if (!keepFd) ::close(fd);
    if (segPoints == 0 && !keepFd && seg->fileBytes == seg->end) {
      ::unlink(seg->path.c_str());  // nothing in it to send
      continue;
    }
    points += segPoints;
    seg->points = segPoints;
    segments_.push_back(std::move(seg));
  }

  if (!recovered.empty()) {
    // After every segment found, before the one appends go to.
    MutexLock lock(m_);
    Error err = startSegmentLocked();
    segment* seg = err ? nullptr : segments_.back().get();
    if (!err) err = writeAll(seg->fd, recovered, kHeaderBytes, seg->path);
    if (!err && ::fdatasync(seg->fd) != 0) err = opError("sync", seg->path, errno);
    if (err) {
      closeCuts();
      if (seg) {
        ::close(seg->fd);
        ::unlink(seg->path.c_str());
        segments_.pop_back();
      }
      // The corrupt segments are left whole: the next start finds their quarantine files again.
      return Errorf("spool: unable to keep the intact records found after corruption: %v", err);
    }
    seg->end = seg->fileBytes = kHeaderBytes + static_cast<int64_t>(recovered.size());
    seg->points = recoveredPoints;
    seg->sealed = true;
    ::close(seg->fd);
    seg->fd = -1;
    diskBytes_ -= kHeaderBytes;  // counted below with the others
    points += recoveredPoints;
  }
  for (const cut& c : cuts) {
    // A cut that fails leaves the segment as it was: it is still read up to its bad record, and
    // its quarantine file is found again at the next start.
    if (::ftruncate(c.fd, c.seg->end) != 0 || ::fsync(c.fd) != 0) {
      log_->Printf("Spool: %v", opError("truncate", c.seg->path, errno));
    } else {
      c.seg->fileBytes = c.seg->end;
    }
    ::close(c.fd);
  }

  int64_t bytes = 0;
  for (const auto& seg : segments_) bytes += seg->fileBytes;
  if (points > 0) {
    log_->Printf("Spool %s: replaying %d points (%d bytes) from %d segments", config_.dir, points,
                 bytes, static_cast<int64_t>(segments_.size()));
  }
  std::sort(quarantined.begin(), quarantined.end());
  for (const std::string& name : quarantined) {
    log_->Printf(
        "Spool %s: %s holds corrupt bytes moved aside at an earlier start; it is kept "
        "until removed, and not counted in the spool's size",
        config_.dir, name);
  }
  diskBytes_ += bytes;
  heldPoints_ = unreadPoints_ = points;
  unreadBytes_ = bytes;
  Stats::add(stats_.replayedPoints, points);
  Stats::add(stats_.acceptedPoints, points);
  return {};
}

Error Spool::startSegmentLocked() {
  if (nextId_ > kMaxSegmentId) {
    return Errorf("no segment can follow %s/%s, the largest segment number", config_.dir,
                  segmentName(kMaxSegmentId));
  }
  auto seg = std::make_unique<segment>();
  seg->id = nextId_++;
  seg->path = config_.dir + "/" + segmentName(seg->id);
  Error err;
  int fd;
  {
    MutexUnlock unlocked(m_);
    fd = ::open(seg->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = opError("create", seg->path, errno);
    } else {
      char header[kHeaderBytes] = {};
      std::memcpy(header, kMagic, sizeof kMagic);
      putU32(header + 8, kVersion);
      err = writeAll(fd, std::string_view(header, sizeof header), 0, seg->path);
      // The file and its name in the folder are durable before any record in it is
      // acknowledged.
      if (!err && ::fdatasync(fd) != 0) err = opError("sync", seg->path, errno);
      if (!err && ::fsync(dirFd_) != 0) err = opError("sync", config_.dir, errno);
      if (err) {
        ::close(fd);
        ::unlink(seg->path.c_str());
      }
    }
  }
  if (err) return err;
  seg->fd = fd;
  if (!segments_.empty()) {
    segment& last = *segments_.back();
    if (last.fd >= 0) ::close(last.fd);
    last.fd = -1;
  }
  diskBytes_ += kHeaderBytes;
  segments_.push_back(std::move(seg));
  return {};
}

void Spool::syncLoop() {
  MutexLock lock(m_);
  for (;;) {
    syncCv_.wait(lock.native(), [&] {
      m_.AssertHeld();
      return !pending_.empty() || closed_;
    });
    if (pending_.empty()) break;  // closed, and everything appended is written
    std::string buf;
    buf.swap(pending_);
    const int64_t points = pendingPoints_;
    pendingPoints_ = 0;
    std::shared_ptr<Ticket::group> group = std::move(pendingGroup_);
    pendingGroup_ = std::make_shared<Ticket::group>();
    writingBytes_ = static_cast<int64_t>(buf.size());
    doneCv_.notify_all();  // room for the appenders waiting on maxPendingBytes

    Error err;
    const segment* last = segments_.empty() ? nullptr : segments_.back().get();
    if (!last || last->sealed ||
        (last->end > kHeaderBytes &&
         last->end + static_cast<int64_t>(buf.size()) > config_.segmentBytes)) {
      err = startSegmentLocked();
    }
    // Only this thread changes the last segment's end and file, and an unsealed last segment
    // is never deleted, so they are read unlocked.
    segment* seg = err ? nullptr : segments_.back().get();
    const int64_t at = seg ? seg->end : 0;
    const int fd = seg ? seg->fd : -1;
    lock.Unlock();
    if (!err) {
      err = writeAll(fd, buf, at, seg->path);
      if (!err && ::fdatasync(fd) != 0) err = opError("sync", seg->path, errno);
      Stats::add(stats_.spoolSyncs, 1);
      // What did not make it is cut off, so that no later record follows a gap; the records
      // of this group were not acknowledged, and are not sent.
      if (err) (void)::ftruncate(fd, at);
    }
    lock.Lock();
    writingBytes_ = 0;
    if (err) {
      if (seg) seg->sealed = true;
      group->err = failed(err);
      // Never to be sent: refused, whether or not their calls still wait for them.
      Stats::add(stats_.refusedSpool, points);
    } else {
      seg->end += static_cast<int64_t>(buf.size());
      seg->fileBytes = seg->end;
      seg->points += points;
      diskBytes_ += static_cast<int64_t>(buf.size());
      heldPoints_ += points;
      unreadPoints_ += points;
      unreadBytes_ += static_cast<int64_t>(buf.size());
      Stats::add(stats_.acceptedPoints, points);
      readCv_.notify_all();
    }
    group->done = true;
    publishLocked();
    doneCv_.notify_all();
  }
  syncDone_ = true;
  readCv_.notify_all();
  doneCv_.notify_all();
}

Error Spool::Append(std::string_view lines, int64_t points, Ticket& t, const Context& ctx) {
  if (lines.empty() || points <= 0) return {};
  const int64_t size = kRecordHeaderBytes + static_cast<int64_t>(lines.size());
  char header[kRecordHeaderBytes];
  putU32(header, static_cast<uint32_t>(lines.size()));
  putU32(header + 4, static_cast<uint32_t>(points));
  putU32(header + 8, recordCRC(header, lines));
  MutexLock lock(m_);
  for (;;) {
    if (closed_) return ErrSpoolClosed();
    const int64_t pending = static_cast<int64_t>(pending_.size());
    // The header of a segment that the group may start is counted too.
    if (diskBytes_ + writingBytes_ + pending + size + kHeaderBytes > config_.maxSize) {
      return errFull();
    }
    if (pending == 0 || pending + size <= config_.maxPendingBytes) break;
    if (Error err = WaitFor(ctx, lock.native(), doneCv_, [&] {
          m_.AssertHeld();
          return closed_ || static_cast<int64_t>(pending_.size()) + size <= config_.maxPendingBytes;
        })) {
      return err;
    }
  }
  const bool wake = pending_.empty();
  pending_.append(header, sizeof header);
  pending_.append(lines);
  pendingPoints_ += points;
  pruneLocked(t);
  if (t.open_.empty() || t.open_.back().g != pendingGroup_) t.open_.push_back({pendingGroup_, 0});
  t.open_.back().points += points;
  if (wake) syncCv_.notify_one();
  return {};
}

// Moves finished groups out of the ticket: points of successful ones are added to synced_, and of
// the failures only the first error found is kept.
void Spool::pruneLocked(Ticket& t) {
  std::erase_if(t.open_, [&](const Ticket::entry& e) {
    if (!e.g->done) return false;
    if (!e.g->err) {
      t.synced_ += e.points;
    } else if (!t.err_) {
      t.err_ = e.g->err;
    }
    return true;
  });
}

Error Spool::Wait(Ticket& t, const Context& ctx) {
  MutexLock lock(m_);
  Error err = WaitFor(ctx, lock.native(), doneCv_, [&] {
    return std::all_of(t.open_.begin(), t.open_.end(), [](const auto& e) { return e.g->done; });
  });
  pruneLocked(t);
  if (t.err_) return t.err_;
  return err;
}

Spool::segment* Spool::findLocked(uint64_t id) {
  for (auto& seg : segments_) {
    if (seg->id == id) return seg.get();
  }
  return nullptr;
}

bool Spool::unreadLocked() {
  for (auto it = segments_.begin(); it != segments_.end(); ++it) {
    if ((*it)->id < readId_) continue;
    if ((*it)->id > readId_) return true;  // the reader moves on to it
    if (readOff_ < (*it)->end) return true;
    // This can be true for a next segment that holds only its header. readBatchLocked then moves
    // the reader there and returns false, and the next check finds nothing unread.
    return std::next(it) != segments_.end();
  }
  return false;
}

bool Spool::readBatchLocked() {
  batch_ = Batch();
  int64_t batchEndOff = readOff_;
  uint64_t batchEndId = readId_;
  bool full = false;
  while (!full) {
    segment* seg = findLocked(readId_);
    if (!seg || readOff_ >= seg->end) {
      const uint64_t next = findNextLocked(readId_);
      if (next == readId_) break;
      readId_ = next;
      readOff_ = kHeaderBytes;
      continue;
    }
    const uint64_t id = seg->id;
    const std::string path = seg->path;
    const int64_t end = seg->end;
    const int64_t pointsToEnd = seg->points - seg->readPoints;  // the unread ones up to end
    int64_t off = readOff_;
    Error ioErr;
    bool bad = false;
    int64_t read = 0;    // points of this segment put in the batch
    int64_t ahead = -1;  // after a corrupt record: the points of the intact ones after it
    MutexUnlock unlocked(m_);
    if (readFdId_ != id) {
      if (readFd_ >= 0) ::close(readFd_);
      readFd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      readFdId_ = id;
      if (readFd_ < 0) ioErr = errors::Make<errnoError>(errno);
    }
    if (!ioErr) {
      fileReader r(readFd_, end, readBuf_);
      record rec;
      while (off < end) {
        rec = readRecord(r, off, end, &ioErr);
        if (rec.st != record::state::kGood) {
          bad = true;
          break;
        }
        if (batch_.points > 0 && (batch_.points + rec.points > config_.maxBatchPoints ||
                                  static_cast<int64_t>(batch_.lines.size() + rec.lines.size()) >
                                      config_.maxBatchBytes)) {
          full = true;
          break;
        }
        if (batch_.lines.empty()) {
          batch_.lines.reserve(static_cast<size_t>(
              std::min<int64_t>(end - off, config_.maxBatchBytes + kRecordHeaderBytes)));
        }
        batch_.lines.append(rec.lines);
        batch_.points += rec.points;
        read += rec.points;
        off += rec.size;
      }
      if (bad && !ioErr) {
        // A synced record that no longer checks out: the disk changed it. Its bytes and the
        // rest are kept aside, and reading goes on at the next intact record.
        auto [rest, rerr] = r.at(off, static_cast<size_t>(end - off));
        ioErr = rerr;
        if (!ioErr) {
          const std::string kept(rest);
          size_t next = kept.size();
          const found f = findIntact(kept, nullptr, &next);
          auto [q, qerr] = quarantine(path, kept);
          if (qerr) {
            log_->Printf(
                "Spool: %s: corrupt record at offset %d (%s), and unable to copy the "
                "rest of the segment aside: %v; reading goes on at offset %d",
                path, off, rec.why, qerr, off + static_cast<int64_t>(next));
          } else {
            log_->Printf(
                "Spool: %s: corrupt record at offset %d (%s); the rest of the segment "
                "(%d bytes) is copied to %s, and reading goes on at offset %d (%d "
                "intact records found after it)",
                path, off, rec.why, kept.size(), q, off + static_cast<int64_t>(next), f.records);
          }
          off += static_cast<int64_t>(next);
          ahead = f.points;
          bad = false;
        }
      }
    }
    if (ioErr) {
      log_->Printf("Spool: read %s: %v; skipping %d bytes from offset %d", path, ioErr, end - off,
                   off);
      off = end;
    }
    unlocked.Relock();
    if (segment* s = findLocked(id)) {
      s->readPoints += read;
      if (ahead >= 0) {
        // The reader skips the same records at every corrupt one as findIntact did: the points
        // up to end that it will never read are lost to corruption, counted once.
        forgetLocked(*s, pointsToEnd - read - ahead);
      }
    }
    unreadBytes_ = std::max<int64_t>(0, unreadBytes_ - (off - readOff_));
    readOff_ = off;
    batchEndId = id;
    batchEndOff = off;
  }
  if (batch_.points == 0) return false;
  unreadPoints_ = std::max<int64_t>(0, unreadPoints_ - batch_.points);
  batchEndId_ = batchEndId;
  batchEndOff_ = batchEndOff;
  haveBatch_ = true;
  return true;
}

void Spool::forgetLocked(segment& seg, int64_t lost) {
  if (lost <= seg.lostPoints) return;
  const int64_t more = lost - seg.lostPoints;
  seg.lostPoints = lost;
  heldPoints_ = std::max<int64_t>(0, heldPoints_ - more);
  unreadPoints_ = std::max<int64_t>(0, unreadPoints_ - more);
}

uint64_t Spool::findNextLocked(uint64_t id) {
  for (auto& seg : segments_) {
    if (seg->id > id) return seg->id;
  }
  return id;
}

const Batch* Spool::Front(const Context& ctx) {
  MutexLock lock(m_);
  auto full = [&] {
    m_.AssertHeld();
    return closed_ || unreadPoints_ >= config_.maxBatchPoints ||
           unreadBytes_ >= config_.maxBatchBytes;
  };
  for (;;) {
    if (haveBatch_) return &batch_;
    if (unreadLocked()) {
      // Lists in memory are handed over full or at the flush interval; batches from the spool
      // wait the same way, so that a light load is not written a few points at a time.
      Clock& clock = *config_.clock;
      if (!waiting_) {
        waiting_ = true;
        waitingSince_ = clock.SteadyNow();
      }
      const SteadyTime due = AddDuration(waitingSince_, config_.flushInterval);
      if (full() || clock.SteadyNow() >= due) {
        waiting_ = false;
        if (readBatchLocked()) return &batch_;
        continue;
      }
      if (WaitForUntil(ctx, lock.native(), readCv_, clock, due, full).err) return nullptr;
      continue;
    }
    if (closed_ && syncDone_) {
      // Everything was sent and nothing more is written: no segment needs to stay.
      std::vector<std::string> gone = dropSettledLocked(true);
      lock.Unlock();
      removeFiles(gone);
      return nullptr;
    }
    if (WaitFor(ctx, lock.native(), readCv_, [&] {
          m_.AssertHeld();
          return unreadLocked() || (closed_ && syncDone_);
        })) {
      return nullptr;
    }
  }
}

void Spool::Pop() {
  std::vector<std::string> gone;
  Batch done;
  {
    MutexLock lock(m_);
    if (!haveBatch_) return;
    haveBatch_ = false;
    settledId_ = batchEndId_;
    settledOff_ = batchEndOff_;
    heldPoints_ -= batch_.points;
    done = std::move(batch_);
    batch_ = Batch();
    gone = dropSettledLocked(false);
  }
  removeFiles(gone);
}

std::vector<std::string> Spool::dropSettledLocked(bool last) {
  std::vector<std::string> gone;
  // Every segment before the one the last batch ended in is settled, and that one too when the
  // batch took its last record.
  while (!segments_.empty()) {
    const segment& front = *segments_.front();
    if (!last && segments_.size() == 1 && !front.sealed) break;  // being written
    const bool empty = front.fileBytes == kHeaderBytes;
    if (!(last && empty) &&
        (front.id > settledId_ || (front.id == settledId_ && settledOff_ < front.end))) {
      break;
    }
    gone.push_back(front.path);
    diskBytes_ -= front.fileBytes;
    forgetLocked(*segments_.front(), front.points - front.readPoints);
    if (front.fd >= 0) ::close(front.fd);
    if (front.id == readFdId_ && readFd_ >= 0) {
      ::close(readFd_);
      readFd_ = -1;
      readFdId_ = 0;
    }
    segments_.pop_front();
  }
  publishLocked();
  return gone;
}

void Spool::removeFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log_->Printf("Spool: %v", opError("remove", path, errno));
    }
  }
}

void Spool::Close() {
  MutexLock lock(m_);
  closed_ = true;
  syncCv_.notify_all();
  doneCv_.notify_all();
  readCv_.notify_all();
}

void Spool::JoinEnded() {
  {
    MutexLock lock(m_);
    if (!syncDone_) return;
  }
  if (syncer_.Joinable()) syncer_.Join();
}

// Has to be called under m_ after a change of diskBytes_ or heldPoints_; Pop gets this through
// dropSettledLocked.
void Spool::publishLocked() {
  stats_.spoolBytes.store(diskBytes_, std::memory_order_relaxed);
  stats_.spoolPoints.store(heldPoints_, std::memory_order_relaxed);
}

}  // namespace quelt::delivery
