#pragma once

// The write-ahead spool: a folder of append-only segment files holding the encoded points that
// calls handed over, kept until the sender has settled them.
//
// The folder holds a lock file "LOCK" (flock'ed for as long as the spool is open, with the pid
// of its holder in it) and segment files "<20-digit number>.seg", numbered in the order they
// were made, from 1 up to 9223372036854775807 (the largest signed 64-bit number). A segment is a
// 16-byte header, then records back to back; all integers are little-endian:
//
//   header: 8 bytes of magic 89 51 53 50 0D 0A 1A 0A ("\x89QSP\r\n\x1a\n"), u32 format version
//           (1), u32 reserved (0)
//   record: u32 n (bytes of lines), u32 points (lines), u32 CRC-32C (Castagnoli) of the 8 bytes
//           before it and the lines, then n bytes of line protocol: whole lines, each ending
//           with a line feed.
//
// A record is intact when n and points are not 0, the checksum matches, its lines end with a
// line feed and hold at least points of them. On open, every segment found is read, and:
//   - A record that is not intact at the end of the newest segment, with no intact record after
//     it, is a torn write (the one segment written when the process stopped; every older one was
//     sealed): the file is truncated there and the cut is logged.
//   - Any other record that is not intact is corruption, logged as such (file, offset, why). The
//     rest of its segment, from that record to the end, is moved aside as it is into a quarantine
//     file "<segment>.corrupt" in the folder ("<segment>.<k>.corrupt" when that name is taken by
//     other bytes): written and synced, the folder synced, and only then is the segment cut to
//     its intact prefix. The quarantined bytes are searched for intact records (at every byte,
//     then after each one found), and those found are copied into a new segment after all the
//     others, so that one flipped byte costs one record. A start that stops half-way loses
//     nothing: the next finds the same quarantine file again by its bytes and takes it up (the
//     records copied before it stopped may then be sent twice).
//   - A synced record that the sender later finds not intact (the disk changed it) is corruption
//     too: the rest of its segment as synced is copied to a quarantine file the same way, and
//     the sender goes on at the next intact record; the points skipped leave spoolPoints.
//   - Quarantine files are never deleted by the spool, nor counted in maxSize or spoolBytes;
//     each start logs the ones in the folder. The format of their bytes is the records' above,
//     starting with the bad one.
//   - A folder with a segment or quarantine file numbered beyond the largest number, or at it
//     (no segment could follow), is refused with an error naming the folder and the file; a
//     spool that reaches the largest number refuses appends (kSpoolIO) rather than wrap.
// Every segment found is read before anything appended later.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "metrics/delivery/queue.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"

namespace quelt::delivery {

struct SpoolConfig {
  std::string dir;  // made (0700) when missing
  // The bound of the segment files' bytes on disk, settled bytes of the segment being written
  // included; an append that would pass it is refused with "spool full".
  int64_t maxSize = int64_t{1} << 30;
  // A new segment is started before a group of records that would take the current one past
  // this size; 0: maxSize / 64, between 4 KiB and 16 MiB, and at most maxSize / 4. After a crash,
  // the settled records of a segment not wholly settled are sent again: at most about this much.
  int64_t segmentBytes = 0;
  // Bytes appended and not yet written out: an append beyond it waits for the syncing thread.
  int64_t maxPendingBytes = int64_t{16} << 20;
  // The bounds of the batches handed to the sender (whole records; a single record is always
  // taken). A batch is handed over once the unsent records fill one, or flushInterval after
  // the sender first found records unsent (at once when it is not positive, or once closed).
  int64_t maxBatchPoints = 2048;
  int64_t maxBatchBytes = int64_t{8} << 20;
  Duration flushInterval = 5 * kSecond;
  Clock* clock = &RealClock();  // of flushInterval; must outlive the spool
};

// The spool as the sender's queue. Append and Wait are safe from any number of threads; Front
// and Pop are for the one sender; Close from any thread. Appends copy their lines into the
// pending group in memory and never do I/O: one syncing thread ("spool-sync") writes each group
// to the current segment and makes it durable with one fdatasync (group commit: the calls that
// appended while a sync ran share the next one). The sender reads only synced records, one
// batch at a time (memory stays bounded by a batch and a read buffer), and a segment is deleted
// once the sender has popped every batch that holds its records.
//
// Errors of Append and Wait are refusals (metrics/refusal.h): Refused::kSpoolFull "spool full"
// when the record would take the spool past maxSize; Refused::kSpoolIO "spool: <op> <file>:
// <cause>" when the write or sync of the record's group failed (its records are then cut off
// the segment, never sent, and the next group goes to a new segment) or no segment could be
// made; Refused::kClosed "spool closed" (ErrSpoolClosed) after Close.
class Spool final : public Queue {
 public:
  // Opens the spool in config.dir: takes the lock ("spool <dir> is in use by another process
  // (pid <n>)" when another process holds it), reads every segment found (cutting torn tails
  // and quarantining corruption, as logged to lg, which may be null for none), starts a new
  // segment and the syncing thread. The points found, those copied out of quarantined bytes
  // included, are counted in stats.replayedPoints; stats (which must outlive the spool) also
  // gets spoolBytes, spoolPoints, spoolSyncs and acceptedPoints (for every record synced).
  static Result<std::unique_ptr<Spool>> Open(SpoolConfig config, Stats& stats,
                                             std::shared_ptr<log::Interface> lg);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // Closes, waits for the syncing thread, deletes the last segment when all it holds is
  // settled, releases the lock.
  ~Spool() override;

  // The groups one call's records went into, from its first Append to its Wait.
  class Ticket {
   public:
    Ticket() = default;
    // The points of its records that were synced, as of the last Wait.
    int64_t Synced() const { return synced_; }

   private:
    friend class Spool;
    struct group;
    struct entry {
      std::shared_ptr<group> g;
      int64_t points = 0;  // of this ticket's records in the group
    };
    std::vector<entry> open_;  // not yet synced when last looked at
    Error err_;                // the first failure among the ones synced
    int64_t synced_ = 0;
  };

  // Appends one record of lines (whole lines, points of them; at most maxBatchBytes unless a
  // single line) to the pending group, waiting while maxPendingBytes are pending (an error
  // when ctx ends first). After Close: ErrSpoolClosed().
  Error Append(std::string_view lines, int64_t points, Ticket& t, const Context& ctx);
  // Waits until every record appended with t is synced (null), or one of them failed (its
  // error), or ctx is done (ctx.Err(); the records may still be synced and sent).
  Error Wait(Ticket& t, const Context& ctx);

  // Queue. Front waits for synced records the sender has not had yet and returns the batch of
  // records from there (see maxBatchPoints); Pop settles it. After Close, Front gives what was
  // synced, then null.
  const Batch* Front(const Context& ctx) override;
  void Pop() override;
  void Close() override;
  // Joins the syncing thread if it has ended (after Close, once the pending group is written).
  // Not concurrently with Front or the destructor: the sender's, or its owner's once the
  // sender has ended.
  void JoinEnded();

 private:
  struct segment;
  Spool(SpoolConfig config, Stats& stats, std::shared_ptr<log::Interface> lg);

  Error lock();
  // Reads the segments found: cuts a torn tail of the newest, quarantines the rest of a segment
  // from a corrupt record on and copies the intact records found in it to a new segment.
  // Open's, before the syncing thread starts: no other thread sees the spool yet.
  Error scan() QUELT_NO_THREAD_SAFETY_ANALYSIS;
  // Writes rest, the bytes of the segment at segPath from its first bad record on, durably to a
  // quarantine file beside it; the file's path.
  Result<std::string> quarantine(const std::string& segPath, std::string_view rest);
  // Makes the next segment (header written and synced) and makes it the last. The syncing
  // thread's, and Open's; unlocks m_ around the I/O.
  Error startSegmentLocked() QUELT_REQUIRES(m_);
  void syncLoop();
  // Moves the groups of t that are done out of it, keeping the first failure.
  void pruneLocked(Ticket& t) QUELT_REQUIRES(m_);
  // Reads the next batch from the reader's position into batch_; false when there is nothing
  // synced to read. Unlocks m_ around the reads.
  bool readBatchLocked() QUELT_REQUIRES(m_);
  segment* findLocked(uint64_t id) QUELT_REQUIRES(m_);
  // The id of the segment after id (id itself when there is none).
  uint64_t findNextLocked(uint64_t id) QUELT_REQUIRES(m_);
  // Takes the segments wholly settled out of the list (the last one too when last is true,
  // else only once it is sealed); their paths, to remove.
  std::vector<std::string> dropSettledLocked(bool last) QUELT_REQUIRES(m_);
  void removeFiles(const std::vector<std::string>& paths);
  // Counts the points of seg's records that the reader skipped as corrupt, lost in all, off the
  // points held and unread (once: lost is the segment's total).
  void forgetLocked(segment& seg, int64_t lost) QUELT_REQUIRES(m_);
  // Whether there are synced records the reader has not had.
  bool unreadLocked() QUELT_REQUIRES(m_);
  void publishLocked() QUELT_REQUIRES(m_);

  // Constant after construction.
  const SpoolConfig config_;
  Stats& stats_;
  const std::shared_ptr<log::Interface> log_;
  int lockFd_ = -1;
  int dirFd_ = -1;

  Mutex m_;
  std::condition_variable syncCv_;  // the syncing thread's: something pending, or closed
  std::condition_variable doneCv_;  // the appenders': pending taken, a group done
  std::condition_variable readCv_;  // the sender's: records synced, or all done
  // In order; the last is written. A segment's fields are m_'s too, but for the last one's end
  // and fd, which only the syncing thread changes.
  std::deque<std::unique_ptr<segment>> segments_ QUELT_GUARDED_BY(m_);
  uint64_t nextId_ QUELT_GUARDED_BY(m_) = 1;
  std::string pending_ QUELT_GUARDED_BY(m_);  // the records of the group being filled
  int64_t pendingPoints_ QUELT_GUARDED_BY(m_) = 0;
  std::shared_ptr<Ticket::group> pendingGroup_ QUELT_GUARDED_BY(m_);
  int64_t writingBytes_ QUELT_GUARDED_BY(m_) = 0;  // the group the syncing thread is writing
  int64_t diskBytes_ QUELT_GUARDED_BY(m_) = 0;     // bytes of all segment files
  int64_t heldPoints_ QUELT_GUARDED_BY(m_) = 0;    // synced points not yet settled
  int64_t unreadPoints_ QUELT_GUARDED_BY(m_) = 0;  // synced points not yet in a batch
  int64_t unreadBytes_ QUELT_GUARDED_BY(m_) = 0;
  bool waiting_ QUELT_GUARDED_BY(m_) = false;  // the sender found unread records at waitingSince_
  SteadyTime waitingSince_ QUELT_GUARDED_BY(m_);
  bool closed_ QUELT_GUARDED_BY(m_) = false;
  bool syncDone_ QUELT_GUARDED_BY(m_) = false;
  // The reader: the next record not yet in a batch, and whether a batch is handed out (until
  // Pop).
  uint64_t readId_ QUELT_GUARDED_BY(m_) = 0;
  int64_t readOff_ QUELT_GUARDED_BY(m_) = 0;
  bool haveBatch_ QUELT_GUARDED_BY(m_) = false;
  uint64_t batchEndId_ QUELT_GUARDED_BY(m_) = 0;
  int64_t batchEndOff_ QUELT_GUARDED_BY(m_) = 0;
  uint64_t settledId_ QUELT_GUARDED_BY(m_) = 0;  // where the last batch popped ended
  int64_t settledOff_ QUELT_GUARDED_BY(m_) = 0;

  // The sender's, used outside m_: the batch handed out, filled while m_ is let go.
  Batch batch_;
  std::string readBuf_;
  int readFd_ = -1;
  uint64_t readFdId_ = 0;

  Thread syncer_;
};

// "spool closed" (Refused::kClosed): Append after Close.
const Error& ErrSpoolClosed();

// Whether err is the spool's refusal of a record: Refused::kSpoolFull or Refused::kSpoolIO.
bool IsSpoolRefusal(const Error& err);

}  // namespace quelt::delivery
