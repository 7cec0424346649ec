/*
 * Decodes an uncompressed WriteRequest in two passes over the same bytes: the first has no visitor
 * and refuses broken encoding, the second hands series and samples to the visitor. The second pass
 * drops the results of its reads, so the two must keep walking the same fields; a field read in
 * one but not checked in the other breaks that. Label views point into the message, which has to
 * outlive whatever the visitor keeps of them.
 */
#include <bit>
#include <vector>

#include "metrics/promwrite/promwrite.h"
#include "platform/protowire/protowire.h"

namespace quelt::promwrite {
namespace {

using protowire::kFixed64;
using protowire::kLen;
using protowire::kVarint;
using protowire::Reader;

// Of fields given twice the last wins, as in the generated parser. Strings are checked to be
// UTF-8 when check is set (a message read a second time was checked the first time).
bool parseLabel(std::string_view b, Label& out, bool check) {
  out = {};
  Reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    // A known field number with another wire type falls through to skip, like an unknown field.
    if (f == 1 && w == kLen) {
      if (!(check ? r.text(out.name) : r.bytes(out.name))) return false;
    } else if (f == 2 && w == kLen) {
      if (!(check ? r.text(out.value) : r.bytes(out.value))) return false;
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

bool parseSample(std::string_view b, Sample& out) {
  out = {};
  Reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    uint64_t v;
    if (f == 1 && w == kFixed64) {
      if (!r.fixed64(v)) return false;
      out.value = std::bit_cast<double>(v);
    } else if (f == 2 && w == kVarint) {
      if (!r.varint(v)) return false;
      // A negative time travels as its two's complement in the varint: -4 arrives as 2^64 - 4, and
      // the cast gives -4 back.
      out.timestamp = static_cast<int64_t>(v);
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

// Read only to be checked: the generated parser refuses a message whose strings are not UTF-8.
bool checkMetadata(std::string_view b) {
  Reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    std::string_view s;
    if ((f == 2 || f == 4 || f == 5) && w == kLen) {
      if (!r.text(s)) return false;
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

// One pass over the message: with no visitor it checks every byte; with one it assumes a
// checked message and hands the visitor what it reads.
class walker {
 public:
  walker(size_t maxLabels, Visitor* visitor) : maxLabels_(maxLabels), visitor_(visitor) {}

  // False means broken encoding; a visitor that says stop ends the loop early, still with true.
  bool message(std::string_view message) {
    Reader r(message);
    while (!r.done() && !stopped_) {
      uint32_t f, w;
      if (!r.tag(f, w)) return false;
      std::string_view b;
      if (f == 1 && w == kLen) {
        if (!r.bytes(b) || !series(b)) return false;
      } else if (f == 3 && w == kLen) {
        if (!r.bytes(b) || (!visitor_ && !checkMetadata(b))) return false;
      } else if (!r.skip(f, w)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool series(std::string_view b) {
    if (!visitor_) return check(b);
    labels_.clear();
    bool more = false;
    for (Reader r(b); !r.done();) {
      uint32_t f, w;
      std::string_view m;
      (void)r.tag(f, w);
      if (f == 1 && w == kLen) {
        (void)r.bytes(m);
        // The label's bytes are already consumed, so continue goes to the next field. With a bound
        // of 8 the ninth label sets more and is not stored.
        if (maxLabels_ > 0 && labels_.size() >= maxLabels_) {
          more = true;
          continue;
        }
        Label l;
        (void)parseLabel(m, l, false);
        labels_.push_back(l);
      } else {
        (void)r.skip(f, w);
      }
    }
    if (!visitor_->Series(labels_, more)) return stop();
    run_.clear();
    // Starts again at the front, because a label may stand behind a sample and Series has to come
    // before any Samples.
    for (Reader r(b); !r.done();) {
      uint32_t f, w;
      std::string_view m;
      (void)r.tag(f, w);
      if (f == 2 && w == kLen) {
        (void)r.bytes(m);
        Sample s;
        (void)parseSample(m, s);
        run_.push_back(s);
        if (run_.size() == kSampleRun) {
          if (!visitor_->Samples(run_)) return stop();
          run_.clear();
        }
      } else {
        (void)r.skip(f, w);
      }
    }
    // The last, shorter run. A series without samples gets no Samples call, so the span is never
    // empty.
    if (!run_.empty() && !visitor_->Samples(run_)) return stop();
    return true;
  }

  static bool check(std::string_view b) {
    for (Reader r(b); !r.done();) {
      uint32_t f, w;
      if (!r.tag(f, w)) return false;
      std::string_view m;
      if (f == 1 && w == kLen) {
        Label l;
        if (!r.bytes(m) || !parseLabel(m, l, true)) return false;
      } else if (f == 2 && w == kLen) {
        Sample s;
        if (!r.bytes(m) || !parseSample(m, s)) return false;
      } else if (!r.skip(f, w)) {
        return false;
      }
    }
    return true;
  }

  // Returns true so that message does not take the stop for a malformed series; stopped_ is what
  // ends its loop.
  bool stop() {
    stopped_ = true;
    return true;
  }

  const size_t maxLabels_;
  Visitor* const visitor_;
  bool stopped_ = false;
  // Both vectors are reused from series to series, so a span given to the visitor holds only
  // during that call.
  std::vector<Label> labels_;
  std::vector<Sample> run_;
};

}  // namespace

const Error& ErrMalformed() {
  // Made on the first call and never freed, so the reference stays valid even while statics are
  // destroyed.
  static const Error* const err =
      new Error(errors::Sentinel("unable to decode the WriteRequest: not a valid protocol buffer"));
  return *err;
}

Error Decode(std::string_view message, size_t maxLabels, Visitor* visitor) {
  if (!walker(maxLabels, nullptr).message(message)) return ErrMalformed();
  if (visitor) (void)walker(maxLabels, visitor).message(message);
  return {};
}

}  // namespace quelt::promwrite
