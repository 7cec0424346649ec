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

#include "platform/base/fmt.h"
#include "platform/grpc/status.h"
#include "platform/net/net.h"
#include "platform/snappy/crc32c.h"

namespace quelt::delivery {

namespace {

constexpr char kMagic[8] = {'\x89', 'Q', 'S', 'P', '\r', '\n', '\x1a', '\n'};
constexpr uint32_t kVersion = 1;
constexpr int64_t kHeaderBytes = 16;
constexpr int64_t kRecordHeaderBytes = 12;
constexpr size_t kReadChunk = size_t{1} << 20;

void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint32_t recordCRC(const char* header, std::string_view lines) {
  return snappy::CRC32C(lines, snappy::CRC32C(std::span<const char>(header, 8)));
}

Error opError(const char* op, const std::string& path, int errnum) {
  return errors::Make<net::OpError>(op, path, errnum);
}

Error errFull() {
  static const Error* err =
      new Error(grpc::NewStatusError(grpc::Code::ResourceExhausted, "spool full"));
  return *err;
}

Error unavailable(const Error& cause) {
  return grpc::Errorf(grpc::Code::Unavailable, "spool: %v", cause);
}

}  // namespace

bool IsSpoolRefusal(const Error& err) {
  if (!err) return false;
  const grpc::Code code = grpc::StatusFromError(err).Code();
  return code == grpc::Code::ResourceExhausted || code == grpc::Code::Unavailable;
}

namespace {

std::string segmentName(uint64_t id) { return Sprintf("%020d.seg", static_cast<int64_t>(id)); }

// The segment number of a file name, or 0 for a name that is not a segment's.
uint64_t segmentId(std::string_view name) {
  if (name.size() != 24 || name.substr(20) != ".seg") return 0;
  uint64_t id = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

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
      if (r < 0) return {{}, net::ErrnoError(errno)};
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

// One record read from a segment: points and lines, or why it does not check out.
struct record {
  enum class state { kGood, kTorn, kBad } st = state::kGood;
  uint32_t points = 0;
  std::string_view lines;
  int64_t size = 0;  // header and lines
};

// The record at off of a segment whose valid bytes end at end.
record readRecord(fileReader& r, int64_t off, int64_t end, Error* ioErr) {
  record rec;
  if (end - off < kRecordHeaderBytes) {
    rec.st = record::state::kTorn;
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
  const uint32_t n = getU32(header), points = getU32(header + 4), crc = getU32(header + 8);
  rec.size = kRecordHeaderBytes + n;
  if (n == 0 || points == 0) {
    rec.st = record::state::kBad;
    return rec;
  }
  if (end - off < rec.size) {
    rec.st = record::state::kTorn;
    return rec;
  }
  auto [lines, lerr] = r.at(off + kRecordHeaderBytes, n);
  if (lerr) {
    *ioErr = lerr;
    rec.st = record::state::kBad;
    return rec;
  }
  // Checksummed lines that do not end a line would run into the next record's first line.
  if (recordCRC(header, lines) != crc || lines.back() != '\n') {
    rec.st = record::state::kBad;
    return rec;
  }
  rec.points = points;
  rec.lines = lines;
  return rec;
}

// Whether the bytes of [off, end) are all zero (space the file system gave a write that never
// landed).
bool zeros(fileReader& r, int64_t off, int64_t end) {
  while (off < end) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(end - off, kReadChunk));
    auto [b, err] = r.at(off, n);
    if (err) return false;
    if (b.find_first_not_of('\0') != std::string_view::npos) return false;
    off += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

const Error& ErrSpoolClosed() {
  static const Error* err = new Error(errors::Sentinel("spool closed"));
  return *err;
}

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
    config.segmentBytes =
        std::clamp<int64_t>(config.maxSize / 64, int64_t{4} << 10, int64_t{16} << 20);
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
    std::unique_lock lock(s->m_);
    s->readId_ = s->segments_.empty() ? s->nextId_ : s->segments_.front()->id;
    s->readOff_ = kHeaderBytes;
    // Without room for a new segment, what the spool holds is still sent; appends fail until
    // a segment can be made.
    if (Error err = s->startSegmentLocked(lock)) s->log_->Printf("Spool: %v", err);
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
    : config_(std::move(config)), stats_(stats), log_(std::move(lg)) {
  pendingGroup_ = std::make_shared<Ticket::group>();
}

Spool::~Spool() {
  Close();
  if (syncer_.Joinable()) syncer_.Join();
  // The segment last written, once all it holds is settled: kept, it would be sent again.
  std::vector<std::string> gone;
  {
    std::lock_guard lock(m_);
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

Error Spool::scan() {
  std::vector<uint64_t> ids;
  DIR* d = ::fdopendir(::dup(dirFd_));
  if (!d) return Errorf("spool: %v", opError("open", config_.dir, errno));
  while (const dirent* e = ::readdir(d)) {
    if (uint64_t id = segmentId(e->d_name)) ids.push_back(id);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());

  int64_t points = 0, bytes = 0;
  std::string buf;
  for (uint64_t id : ids) {
    nextId_ = id + 1;
    auto seg = std::make_unique<segment>();
    seg->id = id;
    seg->path = config_.dir + "/" + segmentName(id);
    seg->sealed = true;
    const int fd = ::open(seg->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errorf("spool: %v", opError("open", seg->path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return Errorf("spool: %v", opError("stat", seg->path, e));
    }
    const int64_t size = st.st_size;
    fileReader r(fd, size, buf);
    Error ioErr;
    if (size < kHeaderBytes) {
      ::close(fd);
      log_->Printf("Spool: %s: cut %d bytes (a torn segment header)", seg->path, size);
      ::unlink(seg->path.c_str());
      continue;
    }
    auto [h, herr] = r.at(0, kHeaderBytes);
    if (herr || std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
      ::close(fd);
      return Errorf("spool: %s is not a spool segment", seg->path);
    }
    if (const uint32_t v = getU32(h.data() + 8); v != kVersion) {
      ::close(fd);
      return Errorf("spool: %s has format version %d; this build reads version %d", seg->path,
                    static_cast<int64_t>(v), static_cast<int64_t>(kVersion));
    }
    int64_t off = kHeaderBytes, segPoints = 0;
    while (off < size) {
      const record rec = readRecord(r, off, size, &ioErr);
      if (ioErr) {
        ::close(fd);
        return Errorf("spool: read %s: %v", seg->path, ioErr);
      }
      if (rec.st == record::state::kGood) {
        segPoints += rec.points;
        off += rec.size;
        continue;
      }
      if (rec.st == record::state::kTorn || off + rec.size == size || zeros(r, off, size)) {
        if (::ftruncate(fd, off) != 0 || ::fsync(fd) != 0) {
          const int e = errno;
          ::close(fd);
          return Errorf("spool: %v", opError("truncate", seg->path, e));
        }
        log_->Printf("Spool: %s: cut %d bytes at offset %d (a torn record)", seg->path, size - off,
                     off);
        seg->fileBytes = off;
      } else {
        log_->Printf(
            "Spool: %s: corrupt record at offset %d; the rest of the segment (%d bytes) is "
            "skipped",
            seg->path, off, size - off);
        seg->fileBytes = size;
      }
      break;
    }
    if (off == size) seg->fileBytes = size;
    seg->end = off;
    ::close(fd);
    if (segPoints == 0 && seg->fileBytes == seg->end) {
      ::unlink(seg->path.c_str());  // nothing in it to send
      continue;
    }
    points += segPoints;
    bytes += seg->fileBytes;
    diskBytes_ += seg->fileBytes;
    segments_.push_back(std::move(seg));
  }
  if (points > 0) {
    log_->Printf("Spool %s: replaying %d points (%d bytes) from %d segments", config_.dir, points,
                 bytes, static_cast<int64_t>(segments_.size()));
  }
  heldPoints_ = unreadPoints_ = points;
  unreadBytes_ = bytes;
  Stats::add(stats_.replayedPoints, points);
  Stats::add(stats_.acceptedPoints, points);
  return {};
}

Error Spool::startSegmentLocked(std::unique_lock<std::mutex>& lock) {
  auto seg = std::make_unique<segment>();
  seg->id = nextId_++;
  seg->path = config_.dir + "/" + segmentName(seg->id);
  lock.unlock();
  Error err;
  const int fd =
      ::open(seg->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = opError("create", seg->path, errno);
  } else {
    char header[kHeaderBytes] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    putU32(header + 8, kVersion);
    err = writeAll(fd, std::string_view(header, sizeof header), 0, seg->path);
    // The file and its name in the folder are durable before any record in it is acknowledged.
    if (!err && ::fdatasync(fd) != 0) err = opError("sync", seg->path, errno);
    if (!err && ::fsync(dirFd_) != 0) err = opError("sync", config_.dir, errno);
    if (err) {
      ::close(fd);
      ::unlink(seg->path.c_str());
    }
  }
  lock.lock();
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
  std::unique_lock lock(m_);
  for (;;) {
    syncCv_.wait(lock, [&] { return !pending_.empty() || closed_; });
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
      err = startSegmentLocked(lock);
    }
    // Only this thread changes the last segment's end and file, and an unsealed last segment
    // is never deleted, so they are read unlocked.
    segment* seg = err ? nullptr : segments_.back().get();
    const int64_t at = seg ? seg->end : 0;
    const int fd = seg ? seg->fd : -1;
    lock.unlock();
    if (!err) {
      err = writeAll(fd, buf, at, seg->path);
      if (!err && ::fdatasync(fd) != 0) err = opError("sync", seg->path, errno);
      Stats::add(stats_.spoolSyncs, 1);
      // What did not make it is cut off, so that no later record follows a gap; the records
      // of this group were not acknowledged, and are not sent.
      if (err) (void)::ftruncate(fd, at);
    }
    lock.lock();
    writingBytes_ = 0;
    if (err) {
      if (seg) seg->sealed = true;
      group->err = unavailable(err);
    } else {
      seg->end += static_cast<int64_t>(buf.size());
      seg->fileBytes = seg->end;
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
  std::unique_lock lock(m_);
  for (;;) {
    if (closed_) return ErrSpoolClosed();
    const int64_t pending = static_cast<int64_t>(pending_.size());
    // The header of a segment that the group may start is counted too.
    if (diskBytes_ + writingBytes_ + pending + size + kHeaderBytes > config_.maxSize) {
      return errFull();
    }
    if (pending == 0 || pending + size <= config_.maxPendingBytes) break;
    if (Error err = WaitFor(ctx, lock, doneCv_, [&] {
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
  std::unique_lock lock(m_);
  Error err = WaitFor(ctx, lock, doneCv_, [&] {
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
    return std::next(it) != segments_.end();
  }
  return false;
}

bool Spool::readBatchLocked(std::unique_lock<std::mutex>& lock) {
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
    int64_t off = readOff_;
    lock.unlock();
    Error ioErr;
    if (readFdId_ != id) {
      if (readFd_ >= 0) ::close(readFd_);
      readFd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      readFdId_ = id;
      if (readFd_ < 0) ioErr = net::ErrnoError(errno);
    }
    bool bad = false;
    if (!ioErr) {
      fileReader r(readFd_, end, readBuf_);
      while (off < end) {
        const record rec = readRecord(r, off, end, &ioErr);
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
        off += rec.size;
      }
    }
    if (bad || ioErr) {
      // Synced records that no longer check out: the disk changed them. What follows in the
      // segment cannot be trusted to start where this record says it ends.
      if (ioErr) {
        log_->Printf("Spool: read %s: %v; skipping %d bytes from offset %d", path, ioErr, end - off,
                     off);
      } else {
        log_->Printf("Spool: %s: corrupt record at offset %d; skipping %d bytes", path, off,
                     end - off);
      }
      off = end;
    }
    lock.lock();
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

uint64_t Spool::findNextLocked(uint64_t id) {
  for (auto& seg : segments_) {
    if (seg->id > id) return seg->id;
  }
  return id;
}

const Batch* Spool::Front(const Context& ctx) {
  std::unique_lock lock(m_);
  auto full = [&] {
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
        if (readBatchLocked(lock)) return &batch_;
        continue;
      }
      if (WaitForUntil(ctx, lock, readCv_, clock, due, full).err) return nullptr;
      continue;
    }
    if (closed_ && syncDone_) {
      // Everything was sent and nothing more is written: no segment needs to stay.
      std::vector<std::string> gone = dropSettledLocked(true);
      lock.unlock();
      removeFiles(gone);
      return nullptr;
    }
    if (WaitFor(ctx, lock, readCv_, [&] { return unreadLocked() || (closed_ && syncDone_); })) {
      return nullptr;
    }
  }
}

void Spool::Pop() {
  std::vector<std::string> gone;
  Batch done;
  {
    std::lock_guard lock(m_);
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
  std::lock_guard lock(m_);
  closed_ = true;
  syncCv_.notify_all();
  doneCv_.notify_all();
  readCv_.notify_all();
}

void Spool::publishLocked() {
  stats_.spoolBytes.store(diskBytes_, std::memory_order_relaxed);
  stats_.spoolPoints.store(heldPoints_, std::memory_order_relaxed);
}

}  // namespace quelt::delivery
