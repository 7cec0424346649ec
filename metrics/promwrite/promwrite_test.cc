/*
 * Tests the way from a compressed body to line protocol, the decoder beneath it and the check of
 * the request head. The helpers build a WriteRequest with the generated classes, compress it and
 * run Write with a submit that renders the points as text, so that a case can compare lines,
 * status, message and counters. The Decode tests leave out snappy and give the same bytes to
 * Decode and, in part, to the generated parser, comparing what was read as text written by a
 * visitor.
 */
#include "metrics/promwrite/promwrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <bit>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metrics/influxdb/line_protocol.h"
#include "metrics/promwrite/remote.pb.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"

namespace quelt::promwrite {
namespace {

using ::testing::HasSubstr;

struct sample {
  double value;
  int64_t ms;
};

// Labels and samples go in exactly as given, unsorted and with duplicates and empty values kept,
// since several cases depend on these reaching Write.
prometheus::TimeSeries series(const std::vector<std::pair<std::string, std::string>>& labels,
                              const std::vector<sample>& samples) {
  prometheus::TimeSeries ts;
  for (const auto& [n, v] : labels) {
    auto* l = ts.add_labels();
    l->set_name(n);
    l->set_value(v);
  }
  for (const auto& s : samples) {
    auto* p = ts.add_samples();
    p->set_value(s.value);
    p->set_timestamp(s.ms);
  }
  return ts;
}

// Takes arbitrary bytes, not just a serialized request, so a case can wrap a broken message in a
// valid snappy block.
std::string compress(std::string_view raw) {
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

// The metadata count adds that many entries after the series; with no series it gives a body that
// holds metadata alone.
std::string body(const std::vector<prometheus::TimeSeries>& all, int metadata = 0) {
  prometheus::WriteRequest wr;
  for (const auto& ts : all) *wr.add_timeseries() = ts;
  for (int i = 0; i < metadata; ++i) {
    auto* m = wr.add_metadata();
    m->set_type(prometheus::MetricMetadata::COUNTER);
    m->set_metric_family_name(Sprintf("m%d", i));
    m->set_help("help");
  }
  return compress(wr.SerializeAsString());
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Built from its bits, because the payload is what tells a stale marker from another NaN; as a
// number it compares equal to nothing, itself included.
const double kStale = std::bit_cast<double>(kStaleNaN);

// A write into lines of line protocol, as the writer would write them.
struct written {
  Outcome out;
  std::string lines;
  // Counts the lists that submit took; a refused one is not counted.
  int lists = 0;
};

// Runs Write with bounds small enough for short bodies to reach: 8 labels a series and 3 points a
// list. With refuseFrom set, submit takes refuseAfter lists and answers the next with that error;
// left empty, it refuses none.
written write(std::string_view b, Stats& stats, size_t maxBody = 1 << 20, Error refuseFrom = {},
              int refuseAfter = 0) {
  written w;
  Options o;
  o.maxBodyBytes = maxBody;
  o.maxLabels = 8;
  o.sliceSize = 3;
  o.submit = [&](std::vector<metrics::Point> points) -> Error {
    // Tested before the count goes up, so with refuseAfter 1 the first call sees 0 lists and
    // passes, and the second sees 1 and is refused.
    if (refuseFrom && w.lists >= refuseAfter) return refuseFrom;
    ++w.lists;
    for (const auto& p : points) {
      // A point that cannot be rendered ends the write as a submit error, which the table test
      // expects to be unset, so it cannot pass unnoticed.
      if (Error err = influxdb::appendPoint(w.lines, p, false)) return err;
    }
    return {};
  };
  w.out = Write(b, o, stats);
  return w;
}

TEST(Write, MapsAsInfluxDBDoesAndCountsWhatItDrops) {
  const std::string over = compress(std::string(2000, 'x'));
  // The tag 0x0a opens field 1 with a length of 5, but two bytes follow, so reading the series
  // itself fails.
  std::string notProto = compress("\x0a\x05\x0a\x03");  // a series cut short
  // The samples field is checked against both the outcome's accepted and the shared counter. An
  // empty message means that the outcome must carry none, not that the text is left unchecked.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string lines;
    std::string message;  // a part of it
    int64_t samples, stale, nonFinite, refusedSamples, refusedSeries;
  };
  // Times go from milliseconds to nanoseconds: -1 becomes -1000000. 9223372036855 ms would be
  // 9223372036855000000 ns, just over the int64 maximum of 9223372036854775807, so that sample is
  // refused while its neighbour at 5 ms is written. Tags come out sorted, instance before job,
  // though job was sent first. The label bound counts __name__ too: eight more labels make nine,
  // over 8. A refused series adds all its samples to refusedSamples, a refused time adds one
  // sample and no series.
  const std::vector<Case> cases = {
      {"good body",
       body({series({{"__name__", "up"}, {"job", "node"}, {"instance", "a:9100"}},
                    {{1, 1700000000123}, {0.5, -1}}),
             series({{"__name__", "http_requests_total"}, {"code", "200"}, {"empty", ""}},
                    {{42, 1700000000000}})}),
       204,
       "up,instance=a:9100,job=node value=1 1700000000123000000\n"
       "up,instance=a:9100,job=node value=0.5 -1000000\n"
       "http_requests_total,code=200 value=42 1700000000000000000\n",
       "", 3, 0, 0, 0, 0},
      {"metadata only", body({}, 3), 204, "", "", 0, 0, 0, 0, 0},
      {"empty request", compress(""), 204, "", "", 0, 0, 0, 0, 0},
      {"stale markers", body({series({{"__name__", "up"}}, {{kStale, 1}, {2, 2}, {kStale, 3}})}),
       204, "up value=2 2000000\n", "", 1, 2, 0, 0, 0},
      {"NaN and Inf",
       body({series({{"__name__", "up"}}, {{kNaN, 1}, {kInf, 2}, {-kInf, 3}, {4, 4}})}), 204,
       "up value=4 4000000\n", "", 1, 0, 3, 0, 0},
      {"missing name",
       body({series({{"job", "a"}}, {{1, 1}, {2, 2}}), series({{"__name__", "ok"}}, {{3, 3}})}),
       400, "ok value=3 3000000\n",
       "partial write: unable to write series {job=\"a\"}: no metric name (label __name__) "
       "dropped=2",
       1, 0, 0, 2, 1},
      {"names as InfluxDB takes them, escaped",
       body({series({{"__name__", "job:http_requests:rate5m"},
                     {"app.kubernetes.io/name", "a b,c=d"},
                     {"le", "+Inf"},
                     {"path", "C:\\x"}},
                    {{1, 1}}),
             series({{"__name__", "m x,y"}, {"k\xc3\xa9 y", "\xe2\x82\xac"}}, {{2, 2}})}),
       204,
       "job:http_requests:rate5m,app.kubernetes.io/name=a\\ b\\,c\\=d,le=+Inf,path=C:\\x value=1 "
       "1000000\n"
       "m\\ x\\,y,k\xc3\xa9\\ y=\xe2\x82\xac value=2 2000000\n",
       "", 2, 0, 0, 0, 0},
      {"refused series alone", body({series({{"__name__", "up\\"}}, {{1, 1}})}), 400, "",
       "unable to write series up\\{}: invalid name \"up\\\\\": a name must not end with a "
       "backslash",
       0, 0, 0, 1, 1},
      {"a label time", body({series({{"__name__", "up"}, {"time", "1"}}, {{1, 1}})}), 400, "",
       "invalid label name \"time\"", 0, 0, 0, 1, 1},
      {"duplicate label", body({series({{"__name__", "up"}, {"a", "1"}, {"a", "2"}}, {{1, 1}})}),
       400, "", "duplicate label \"a\"", 0, 0, 0, 1, 1},
      {"too many labels",
       body({series({{"__name__", "up"},
                     {"a", "1"},
                     {"b", "1"},
                     {"c", "1"},
                     {"d", "1"},
                     {"e", "1"},
                     {"f", "1"},
                     {"g", "1"},
                     {"h", "1"}},
                    {{1, 1}})}),
       400, "", "too many labels: over 8", 0, 0, 0, 1, 1},
      {"tag value InfluxDB cannot carry",
       body({series({{"__name__", "up"}, {"a", "x\ny"}}, {{1, 1}})}), 400, "",
       "invalid value of label \"a\": a line feed in a name must be escaped", 0, 0, 0, 1, 1},
      {"time InfluxDB cannot store",
       body({series({{"__name__", "up"}}, {{1, 9223372036855}, {2, 5}})}), 400,
       "up value=2 5000000\n",
       "unable to write a sample of series up{} at 9223372036855 ms: time outside range", 1, 0, 0,
       1, 0},
      {"bad snappy", "\xff\xff\xff\xff\xff\x01garbage", 400, "", "not a snappy block", 0, 0, 0, 0,
       0},
      {"corrupt snappy", compress("0123456789abcdef").substr(0, 6), 400, "", "corrupt snappy block",
       0, 0, 0, 0, 0},
      {"decompressed length over the bound", over, 413, "",
       "request body too large: over 1024 bytes decompressed", 0, 0, 0, 0, 0},
      {"bad protobuf", notProto, 400, "", "not a valid protocol buffer", 0, 0, 0, 0, 0},
      {"label not UTF-8", body({series({{"__name__", "up"}, {"a", "\xff"}}, {{1, 1}})}), 400, "",
       "not a valid protocol buffer", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats;
    // The bound hangs on the case's name: one that starts with "decompressed" gets 1024 bytes,
    // which its 2000 exceed. Renaming that case would lift the bound to 1 MiB and change its
    // result.
    const written w = write(c.body, stats, c.name.starts_with("decompressed") ? 1024 : 1 << 20);
    EXPECT_EQ(c.status, w.out.status) << w.out.message;
    EXPECT_EQ(c.lines, w.lines);
    if (c.message.empty()) {
      EXPECT_EQ("", w.out.message);
    } else {
      EXPECT_THAT(w.out.message, HasSubstr(c.message));
    }
    EXPECT_FALSE(w.out.submitErr);
    EXPECT_EQ(c.samples, w.out.accepted);
    // A body that fails in snappy or in the decoder counts as a request as well.
    EXPECT_EQ(1, stats.requests.load());
    EXPECT_EQ(c.samples, stats.samples.load());
    EXPECT_EQ(c.stale, stats.stale.load());
    EXPECT_EQ(c.nonFinite, stats.nonFinite.load());
    EXPECT_EQ(c.refusedSamples, stats.refusedSamples.load());
    EXPECT_EQ(c.refusedSeries, stats.refusedSeries.load());
  }
}

TEST(Write, ListsThatTheEndpointRefusesEndTheWrite) {
  std::vector<sample> samples;
  // Seven points in lists of 3 would make lists of 3, 3 and 1; distinct values and times show
  // which of them arrived.
  for (int i = 0; i < 7; ++i) samples.push_back({double(i), i});
  const std::string b = body({series({{"__name__", "up"}}, samples)});
  const Error full = metrics::Refuse(metrics::Refused::kQueueFull, "queue full");
  Stats stats;
  // Lists of 3: the first is taken, the second refused; nothing after it is handed on.
  const written w = write(b, stats, 1 << 20, full, 1);
  EXPECT_EQ(full, w.out.submitErr);
  // Just the first list counts, in the outcome and in the stats alike: points of the refused list
  // are not accepted.
  EXPECT_EQ(3, w.out.accepted);
  EXPECT_EQ("up value=0 0\nup value=1 1000000\nup value=2 2000000\n", w.lines);
  EXPECT_EQ(3, stats.samples.load());
}

// A series key longer than InfluxDB stores is refused with every sample of it, however many
// runs they take; the series after it are written.
TEST(Write, RefusesASeriesKeyInfluxDBCannotStore) {
  std::vector<std::pair<std::string, std::string>> labels = {{"__name__", "big"}};
  // Each label takes 4 bytes of name, 255 of value and 2 for the comma and equals sign, 261 in
  // all; 260 of them make 67860 bytes. No single name or value is large, so the refusal comes from
  // the sum.
  for (int i = 0; i < 260; ++i) labels.emplace_back(Sprintf("k%03d", i), std::string(255, 'v'));
  // One sample more than a run brings a second Samples call for the same series, so the refusal
  // has to carry over from one call to the next.
  const std::string b = body({series(labels, std::vector<sample>(kSampleRun + 1, {1, 5})),
                              series({{"__name__", "ok"}}, {{2, 6}})});
  // maxLabels stays 0, no bound; the 8 of the write helper would refuse this series for its 261
  // labels before its key length mattered.
  Options o;
  o.maxBodyBytes = 1 << 20;
  std::string lines;
  o.submit = [&](std::vector<metrics::Point> points) -> Error {
    for (const auto& p : points) (void)influxdb::appendPoint(lines, p, false);
    return {};
  };
  Stats stats;
  const Outcome out = Write(b, o, stats);
  EXPECT_EQ(400, out.status);
  EXPECT_THAT(out.message, HasSubstr("error converting point format: max key length exceeded"));
  EXPECT_EQ("ok value=2 6000000\n", lines);
  // Counted once for the series, although its samples come in two runs.
  EXPECT_EQ(1, stats.refusedSeries.load());
  EXPECT_EQ(static_cast<int64_t>(kSampleRun + 1), stats.refusedSamples.load());
}

TEST(Write, DecompressedBytesAreTakenFromTheBudget) {
  const std::string b = body({series({{"__name__", "up"}}, {{1, 1}})});
  size_t asked = 0;
  Options o;
  o.maxBodyBytes = 1 << 20;
  // Notes the size asked for and refuses it, which must end the write before submit is called.
  o.reserve = [&](size_t n) {
    asked = n;
    return false;
  };
  o.submit = [](std::vector<metrics::Point>) -> Error { return errors::New("not reached"); };
  Stats stats;
  const Outcome out = Write(b, o, stats);
  EXPECT_EQ(503, out.status);
  // The length is read from the head of the snappy block, so this shows that the budget is charged
  // with the decompressed size and not with that of the body received.
  size_t declared = 0;
  ASSERT_TRUE(snappy::GetUncompressedLength(b.data(), b.size(), &declared));
  EXPECT_EQ(declared, asked);
}

TEST(CheckHead, TakesRemoteWriteOnePointZero) {
  // An empty string leaves its header out of the request; status 0 means that the head is
  // accepted.
  struct Case {
    std::string encoding, type, version;
    int status;
  };
  // The encoding is compared without regard to case, and parameters after the media type are
  // allowed. In the last row the type is acceptable, so the version alone brings the 415.
  const std::vector<Case> cases = {
      {"snappy", "application/x-protobuf", "0.1.0", 0},
      {"Snappy", "", "", 0},
      {"snappy", "application/x-protobuf;proto=prometheus.WriteRequest", "0.1.0", 0},
      {"", "application/x-protobuf", "0.1.0", 400},
      {"gzip", "application/x-protobuf", "0.1.0", 400},
      {"snappy", "text/plain", "0.1.0", 415},
      {"snappy", "application/x-protobuf;proto=io.prometheus.write.v2.Request", "2.0.0", 415},
      {"snappy", "application/x-protobuf", "2.0.0", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.type + " " + c.version);
    http::Header h;
    if (!c.encoding.empty()) h.Set("Content-Encoding", c.encoding);
    if (!c.type.empty()) h.Set("Content-Type", c.type);
    if (!c.version.empty()) h.Set("X-Prometheus-Remote-Write-Version", c.version);
    EXPECT_EQ(c.status, CheckHead(h).first) << CheckHead(h).second;
  }
}

// What Decode hands its visitor, written out.
class transcript final : public Visitor {
 public:
  bool Series(std::span<const Label> labels, bool more) override {
    text += "series";
    for (const auto& l : labels) text += Sprintf(" %s=%s", l.name, l.value);
    if (more) text += " ...";
    text += "\n";
    return true;
  }
  bool Samples(std::span<const Sample> samples) override {
    // Calling front relies on Decode never handing on an empty run. Just the run's length and
    // first sample are written, so the later samples of a longer run go uncompared.
    text += Sprintf("%d samples, first %v@%d\n", static_cast<uint64_t>(samples.size()),
                    samples.front().value, samples.front().timestamp);
    return true;
  }
  std::string text;
};

// What the generated parser reads, written as transcript writes what Decode hands on.
std::string generatedTranscript(const prometheus::WriteRequest& w) {
  std::string text;
  for (const auto& ts : w.timeseries()) {
    text += "series";
    for (const auto& l : ts.labels()) text += Sprintf(" %s=%s", l.name(), l.value());
    text += "\n";
    for (const auto& s : ts.samples()) {
      text += Sprintf("1 samples, first %v@%d\n", s.value(), s.timestamp());
    }
  }
  return text;
}

// Decode, one sample a run, against the generated parser on random edits of real bodies: the
// same refusals, the same series, labels and samples.
TEST(Decode, AgreesWithTheGeneratedParser) {
  prometheus::WriteRequest wr;
  *wr.add_timeseries() = series({{"__name__", "up"}, {"job", "a"}}, {{1, 2}, {3, -4}});
  *wr.add_timeseries() = series({{"__name__", "x"}, {"k", "\xc3\xa9"}}, {{kStale, 1 << 20}});
  auto* m = wr.add_metadata();
  m->set_metric_family_name("up");
  m->set_help("h");
  const std::vector<std::string> seeds = {
      wr.SerializeAsString(),
      std::string("\x0a\x06\x0a\x01x\x12\x01y") + "\x2b\x08\x01\x2c\x1d\x01\x02\x03\x04"};
  // The fixed seed makes a run repeatable, so the round printed on a failure leads back to the
  // same bytes. Where one call takes two picks, their order is up to the compiler, so another one
  // may produce other edits.
  std::mt19937_64 rng(27);
  // Gives a number below n, and 0 for n of 0, where the remainder would be undefined.
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int parsed = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string b = seeds[pick(seeds.size())];
    // One or two edits a round: few enough that many bodies still parse, which the count at the
    // end requires.
    for (size_t edits = pick(2) + 1; edits > 0; --edits) {
      const size_t n = b.size();
      switch (pick(4)) {
        case 0:
          if (n) b[pick(n)] = static_cast<char>(rng());
          break;
        case 1:
          // The position is below n, so erase does not throw, and it cuts a count that runs past
          // the end.
          if (n) b.erase(pick(n), pick(4) + 1);
          break;
        case 2:
          // n + 1 lets the byte land behind the last one too, and works on an empty body.
          b.insert(pick(n + 1), 1, static_cast<char>(rng()));
          break;
        default:
          if (n) {
            // Repeats a stretch of the body elsewhere in it. The length is 1 to n - from, so with
            // n 10 and from 7 it is 1 to 3 and stays inside; substr copies the stretch before
            // insert moves the bytes.
            const size_t from = pick(n);
            b.insert(pick(n + 1), b.substr(from, pick(n - from) + 1));
          }
          break;
      }
    }
    prometheus::WriteRequest w;
    const bool ok = w.ParseFromString(b);
    // Splits each run into single samples, so that every sample is compared and not just the first
    // of a run.
    class oneByOne final : public Visitor {
     public:
      bool Series(std::span<const Label> labels, bool more) override {
        return t.Series(labels, more);
      }
      bool Samples(std::span<const Sample> samples) override {
        for (const Sample& s : samples) (void)t.Samples({&s, 1});
        return true;
      }
      transcript t;
    } v;
    // A bound of 0 hands on every label, since the generated parser's text has no mark for labels
    // left out.
    const Error err = Decode(b, 0, &v);
    // Holds both ways: Decode may neither refuse what the generated parser takes nor take what it
    // refuses.
    ASSERT_EQ(ok, !err) << "round " << round;
    if (!ok) {
      ASSERT_EQ(ErrMalformed(), err);
      ASSERT_EQ("", v.t.text);
      continue;
    }
    ++parsed;
    ASSERT_EQ(generatedTranscript(w), v.t.text) << "round " << round;
  }
  // Enough of the edits still parse for the comparison to mean something.
  EXPECT_LT(1000, parsed) << parsed;
}

TEST(Decode, ReadsFieldsInAnyOrderAndSkipsUnknownOnes) {
  // Labels after samples, a field given twice (the last wins), an exemplar and a field of an
  // unknown number with a group: what the generated parser reads.
  prometheus::TimeSeries ts = series({{"__name__", "up"}}, {{1, 10}});
  std::string raw = ts.SerializeAsString();
  // Tag 0x0a with length 6 is a label: inside it, 0x0a with length 1 is the name x and 0x12 with
  // length 1 the value y.
  raw += "\x0a\x06\x0a\x01x\x12\x01y";                        // a label after the sample
  raw += "\x1a\x02\x10\x01";                                  // an exemplar
  // 0x2b opens the group and 0x2c closes it, with a varint field between them; skipping has to go
  // as far as the matching end.
  raw += "\x2b\x08\x01\x2c";                                  // field 5, a group
  // Nine bytes: the tag 0x09 and a fixed64 of zeros. The zeros are appended as a counted string
  // because a literal would end at the first of them. The time is absent and reads as 0.
  raw += std::string("\x12\x09\x09") + std::string(8, '\0');  // a sample of value 0
  // The length is written as a single byte, which is a whole varint only below 128; raw has 56
  // bytes here, so additions have to stay under that.
  std::string wr = "\x0a" + std::string(1, static_cast<char>(raw.size())) + raw;
  prometheus::WriteRequest generated;
  // Shows first that the hand-made bytes are valid for the generated parser, so that a failure
  // below lies with Decode.
  ASSERT_TRUE(generated.ParseFromString(wr));
  ASSERT_EQ(1, generated.timeseries_size());
  EXPECT_EQ(2, generated.timeseries(0).labels_size());
  transcript t;
  ASSERT_FALSE(Decode(wr, 0, &t));
  // The label behind the sample still stands on the series line, and both samples share one run
  // although other fields lie between them.
  EXPECT_EQ("series __name__=up x=y\n2 samples, first 1@10\n", t.text);

  // Many samples come in runs.
  std::vector<sample> many(kSampleRun + 5, {7, 1});
  transcript runs;
  prometheus::WriteRequest big;
  *big.add_timeseries() = series({{"__name__", "a"}}, many);
  // The serialized string is a temporary that lives to the end of this statement; transcript
  // copies the labels into its text, so no view outlasts it.
  ASSERT_FALSE(Decode(big.SerializeAsString(), 0, &runs));
  EXPECT_EQ("series __name__=a\n1024 samples, first 7@1\n5 samples, first 7@1\n", runs.text);

  // A broken message reaches no visitor.
  transcript none;
  // The added tag promises 5 bytes and none follow. A whole valid series stands before it, so a
  // decoder that called its visitor while still checking would have written text by then.
  EXPECT_EQ(ErrMalformed(), Decode(big.SerializeAsString() + "\x0a\x05", 0, &none));
  EXPECT_EQ("", none.text);
}

}  // namespace
}  // namespace quelt::promwrite
