// The spool's reading of what it finds on disk: the input becomes its segment files, the spool
// is opened and every batch drained through Front and Pop. Whatever the files hold, nothing
// breaks, every batch is whole lines with points, and the batches hold exactly the points the
// scan at open found.
//
// The first byte: bit 0 set to put a valid segment header before the rest, bit 1 to give every
// record that fits the checksum that makes it valid (and a last byte that ends its lines, as
// the writer writes them), bit 2 to split the rest into two segments where the second byte
// says.

#include "metrics/delivery/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/support.h"
#include "log/log.h"
#include "platform/base/fmt.h"
#include "platform/crc32c/crc32c.h"

namespace quelt::delivery {
namespace {

constexpr char kSegmentHeader[16] = {'\x89', 'Q', 'S', 'P', '\r', '\n', '\x1a', '\n',
                                     1,      0,   0,   0,   0,    0,    0,      0};

// Formats every line it is given, as a real logger would, and drops it.
class formattingLog final : public log::Interface {
 public:
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    (void)SprintfV(format, args);
  }
};

uint32_t getU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

void putU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Gives each record of the segment that lies wholly inside it a valid checksum.
void repair(std::string& seg) {
  for (size_t off = 16; off + 12 <= seg.size();) {
    const uint32_t n = getU32(seg, off);
    if (n == 0 || n > seg.size() - off - 12) return;
    seg[off + 12 + n - 1] = '\n';
    const std::string_view v(seg);
    const uint32_t crc = crc32c::Extend(crc32c::Value(v.substr(off, 8)), v.substr(off + 12, n));
    putU32(seg, off + 8, crc);
    off += 12 + n;
  }
}

const std::string& baseDir() {
  static const std::string* dir = [] {
    // TMPDIR, else memory-backed where there is one: the spool syncs every segment it makes.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/quelt-fuzz-spool-XXXXXX";
    fuzz::Check(mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
    return new std::string(tmpl);
  }();
  return *dir;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::Check(f.good(), "cannot write " + path);
}

std::string segment(std::string_view body, bool header, bool fix) {
  std::string seg = header ? std::string(kSegmentHeader, sizeof kSegmentHeader) : std::string();
  seg += body;
  if (fix && header) repair(seg);
  return seg;
}

void drain(std::string_view input, uint8_t flags, uint8_t split) {
  const std::string dir = baseDir() + "/spool";
  std::filesystem::remove_all(dir);
  fuzz::Check(::mkdir(dir.c_str(), 0700) == 0, "cannot make " + dir);
  const bool header = flags & 1, fix = flags & 2;
  if (flags & 4) {
    const size_t at = input.size() * split / 256;
    writeFile(dir + "/00000000000000000001.seg", segment(input.substr(0, at), header, fix));
    writeFile(dir + "/00000000000000000003.seg", segment(input.substr(at), header, fix));
  } else {
    writeFile(dir + "/00000000000000000001.seg", segment(input, header, fix));
  }

  SpoolConfig config;
  config.dir = dir;
  config.maxSize = 1 << 20;
  config.maxBatchPoints = 16;
  config.maxBatchBytes = 4 << 10;
  config.flushInterval = Duration();
  Stats stats;
  auto [spool, err] = Spool::Open(config, stats, std::make_shared<formattingLog>());
  if (err) {
    fuzz::Check(!spool, "a spool with an error");
    return;
  }
  // Closed first: Front then hands out what is there without waiting, then null.
  spool->Close();
  int64_t points = 0;
  while (const Batch* b = spool->Front(Background())) {
    fuzz::Check(b->points > 0, "a batch without points");
    fuzz::Check(!b->lines.empty() && b->lines.back() == '\n', "a batch that is not whole lines");
    points += b->points;
    spool->Pop();
  }
  fuzz::Check(points == Stats::load(stats.replayedPoints),
              Sprintf("batches of %d points where the scan found %d", points,
                      Stats::load(stats.replayedPoints)));
  spool.reset();
}

}  // namespace
}  // namespace quelt::delivery

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  quelt::fuzz::Guarded(
      [&] { quelt::delivery::drain(quelt::fuzz::Bytes(data + 2, size - 2), data[0], data[1]); });
  return 0;
}
