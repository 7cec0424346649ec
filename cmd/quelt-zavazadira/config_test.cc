/*
 * Runs parseTags, validate, defaultOptions and hideFlagValue on literal input and compares the
 * outcome exactly, error texts included. Three of the four tests walk a table of cases, in which
 * an empty expected error means success; the other pins default values one by one. The validate
 * cases build on defaultOptions: each takes a fresh set, applies one edit and runs the checks.
 * Their numbers therefore depend on the pinned defaults, such as 8MiB batches and 4MiB messages,
 * and must move with them.
 */
#include "cmd/quelt-zavazadira/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/fmt.h"

namespace quelt::daemon {
namespace {

TEST(ParseTags, Table) {
  struct Case {
    // Split at commas before any trimming, which is why the error for "a:1, b" quotes the piece as
    // " b", leading space kept.
    std::string text;
    // Compared on failure too: "a:1," has a good first tag, yet the result must be empty, not
    // partly filled.
    metrics::Tags want;
    std::string wantErr;
  };
  // The first colon ends the key, so "a:1:2" gives a the value "1:2". An empty value is accepted,
  // an empty key is not. A trailing comma counts as one more, empty piece, and pieces are numbered
  // from 1, hence "tag 2 ()". The no-break space before a must be trimmed as well, so trimming
  // can't be limited to ASCII white space. A space inside a key survives trimming and is rejected
  // as character 32.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" ", {}, ""},
      {"a:1, b : 2", {{"a", "1"}, {"b", "2"}}, ""},
      {"a:1:2", {{"a", "1:2"}}, ""},
      {"a:", {{"a", ""}}, ""},
      {"a:1,a:2", {{"a", "2"}}, ""},
      {"\u00a0a:1\t", {{"a", "1"}}, ""},
      {"a:1,", {}, "unable to parse tag 2 () into key:value pair"},
      {"a:1, b", {}, "unable to parse tag 2 ( b) into key:value pair"},
      {"nocolon", {}, "unable to parse tag 1 (nocolon) into key:value pair"},
      {"my key:1", {}, "invalid tags: invalid key (my key): invalid character (32)"},
      {"time:1", {}, "invalid tags: invalid key (time): the string \"time\" is prohibited"},
      {":1", {}, "invalid tags: invalid key (): must not be empty"},
  };
  for (const auto& c : cases) {
    // Quoted, so that the cases made of white space can be told apart in a failure report.
    SCOPED_TRACE(Sprintf("%q", c.text));
    auto [tags, err] = parseTags(c.text);
    EXPECT_EQ(c.wantErr, err.Message());
    EXPECT_EQ(c.want, tags);
  }
}

TEST(Validate, DefaultsPassAndEachCheckHasItsMessage) {
  // Comes first because every case below starts from the defaults: if they failed a check
  // themselves, that error would hide the one a case is after.
  EXPECT_EQ("", validate(defaultOptions()).Message());

  struct Case {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to; an edit has to
    // carry its values as literals.
    void (*edit)(Options&);
    std::string wantErr;
  };
  // Many cases sit on both sides of a limit. A connection must hold two messages plus 256KiB: with
  // the default 4MiB message that is 8388608 + 262144 = 8650752 bytes, which passes, while 8650751
  // fails. Sizes are printed in a binary unit when they come out even (8MiB) and as plain bytes
  // otherwise (8650751).
  const std::vector<Case> cases = {
      {"buffer size 0", [](Options& o) { o.MaxBufferSize = 0; }, "invalid maximum buffer size (0)"},
      {"buffer size 1", [](Options& o) { o.MaxBufferSize = 1; }, ""},
      {"batch bytes 0", [](Options& o) { o.MaxBatchBytes = 0; }, "invalid maximum batch bytes (0)"},
      {"batch bytes 2GiB", [](Options& o) { o.MaxBatchBytes = int64_t{2} << 30; },
       "invalid maximum batch bytes (2GiB)"},
      {"buffer memory below a batch", [](Options& o) { o.BufferMemory = 4 << 20; },
       "the buffer memory (4MiB) must be at least the maximum batch bytes (8MiB)"},
      {"buffer memory of one batch", [](Options& o) { o.BufferMemory = 8 << 20; }, ""},
      {"spool of one batch",
       [](Options& o) {
         // Without a folder the spool size isn't checked at all, as the case with size 0 shows, so
         // the folder has to be set to reach the check.
         o.SpoolDir = "/var/spool/q";
         // Exactly one default batch of 8MiB, half of the required minimum.
         o.SpoolMaxSize = 8 << 20;
       },
       "the spool size (8MiB) must be at least twice the maximum batch bytes (8MiB)"},
      {"spool of two batches",
       [](Options& o) {
         o.SpoolDir = "/var/spool/q";
         // Twice 8MiB exactly: the lower limit itself is allowed.
         o.SpoolMaxSize = 16 << 20;
       },
       ""},
      {"no spool, any size", [](Options& o) { o.SpoolMaxSize = 0; }, ""},
      {"connections 0", [](Options& o) { o.MaxNumConnections = 0; },
       "invalid maximum number of connections (0)"},
      {"connections 2^31", [](Options& o) { o.MaxNumConnections = 2147483648; },
       "invalid maximum number of connections (2147483648)"},
      {"connections 2^31-1", [](Options& o) { o.MaxNumConnections = 2147483647; }, ""},
      {"per address -1", [](Options& o) { o.MaxConnectionsPerIP = -1; },
       "invalid maximum number of connections per address (-1)"},
      {"per address 0 (off)", [](Options& o) { o.MaxConnectionsPerIP = 0; }, ""},
      {"metrics connections 0", [](Options& o) { o.MetricsMaxConnections = 0; },
       "invalid maximum number of connections to the metrics address (0)"},
      {"flush interval 0", [](Options& o) { o.FlushInterval = Duration(); },
       "the flush interval (0s) must be positive"},
      {"flush timeout -5s", [](Options& o) { o.FlushTimeout = -5 * kSecond; },
       "the flush timeout (-5s) must be positive"},
      {"websocket InfluxDB",
       [](Options& o) { o.InfluxDBAddresses = {address::New("ws://db:8086/write").value}; },
       "the InfluxDB address (ws://db:8086/write) must be in the form \"hostname[:port]\" or "
       "\"https://hostname[:port]\""},
      {"absent InfluxDB address", [](Options& o) { o.InfluxDBAddresses = {{}}; },
       "the InfluxDB address () must be in the form \"hostname[:port]\" or "
       "\"https://hostname[:port]\""},
      {"https and http InfluxDB servers",
       [](Options& o) {
         // One https server is enough to permit the TLS files, even when another server uses plain
         // HTTP.
         o.InfluxDBAddresses = {address::NewHTTP("https://db1").value,
                                address::NewHTTP("http://db2:8087").value};
         // No error is expected whether or not these paths exist, so validate must judge the
         // options without opening the files; readInfluxDBTLS reads them.
         o.InfluxDBCAFile = "/etc/ca.pem";
         o.InfluxDBClientCertFile = "/etc/c.pem";
         o.InfluxDBClientKeyFile = "/etc/k.pem";
       },
       ""},
      {"one InfluxDB server twice, by two schemes",
       [](Options& o) {
         // The first address has no port and gets 8086, so both stand for db1:8086.
         o.InfluxDBAddresses = {address::NewHTTP("https://db1").value,
                                address::NewHTTP("db1:8086").value};
       },
       "-influxdb-address: db1:8086 is given twice"},
      {"a client certificate without its key",
       [](Options& o) {
         // An https server is present, which leaves the missing key as the only fault. The next
         // case has no https server and still expects the pair message, so the pair is checked
         // before the scheme.
         o.InfluxDBAddresses = {address::NewHTTP("https://db1").value};
         o.InfluxDBClientCertFile = "/etc/c.pem";
       },
       "-influxdb-client-cert-file and -influxdb-client-key-file go together: give both or "
       "neither"},
      {"a client key without its certificate", [](Options& o) { o.InfluxDBClientKeyFile = "k"; },
       "-influxdb-client-cert-file and -influxdb-client-key-file go together: give both or "
       "neither"},
      {"TLS files without an https server",
       [](Options& o) {
         o.InfluxDBAddresses = {address::NewHTTP("http://db1").value};
         o.InfluxDBCAFile = "/etc/ca.pem";
       },
       "-influxdb-ca-file is given, but no -influxdb-address is https://"},
      {"a client certificate without an https server",
       [](Options& o) {
         // Both halves are set to get past the pair check; the default server, localhost:8086, is
         // plain HTTP and fails the next one.
         o.InfluxDBClientCertFile = "/etc/c.pem";
         o.InfluxDBClientKeyFile = "/etc/k.pem";
       },
       "-influxdb-client-cert-file is given, but no -influxdb-address is https://"},
      {"no InfluxDB address", [](Options& o) { o.InfluxDBAddresses.clear(); },
       "-influxdb-address: at least one server must be given"},
      {"two InfluxDB servers",
       [](Options& o) {
         o.InfluxDBAddresses = {address::New("db1:8086").value, address::New("db2").value};
       },
       ""},
      {"one InfluxDB server twice",
       [](Options& o) {
         // The repeated server is first and third, so comparing neighbours only would miss it.
         o.InfluxDBAddresses = {address::New("db1").value, address::New("db2").value,
                                address::New("db1:8086").value};
       },
       "-influxdb-address: db1:8086 is given twice"},
      {"InfluxDB timeout 0", [](Options& o) { o.InfluxDBTimeout = Duration(); },
       "the InfluxDB timeout (0s) must be positive"},
      {"no database", [](Options& o) { o.InfluxDBDatabase.clear(); },
       "the InfluxDB database name must not be empty"},
      {"calls 0", [](Options& o) { o.MaxCalls = 0; }, "invalid maximum number of calls (0)"},
      {"calls 2^31", [](Options& o) { o.MaxCalls = 2147483648; },
       "invalid maximum number of calls (2147483648)"},
      {"streams 0", [](Options& o) { o.MaxStreamsPerConnection = 0; },
       "invalid maximum number of streams per connection (0)"},
      {"streams 1", [](Options& o) { o.MaxStreamsPerConnection = 1; }, ""},
      {"keys per line 0", [](Options& o) { o.MaxKeysPerLine = 0; },
       "invalid maximum number of keys per line (0)"},
      {"keys per line 1", [](Options& o) { o.MaxKeysPerLine = 1; }, ""},
      {"message 0", [](Options& o) { o.MaxMessageSize = 0; }, "invalid maximum message size (0)"},
      {"message 4GiB",
       [](Options& o) {
         o.MaxMessageSize = 4LL << 30;
         // Raised along with the message size, since the default 16MiB is far below the 8GiB and
         // 256KiB that two such messages need.
         o.MaxConnectionMemory = 16LL << 30;
       },
       "invalid maximum message size (4GiB)"},
      {"message 4GiB-1",
       [](Options& o) {
         // The largest size accepted. The LL suffix matters: 4 << 30 doesn't fit in an int.
         o.MaxMessageSize = (4LL << 30) - 1;
         o.MaxConnectionMemory = 16LL << 30;
       },
       ""},
      {"connection memory just holds a message",
       [](Options& o) { o.MaxConnectionMemory = (8 << 20) + (256 << 10); }, ""},
      {"connection memory one byte short",
       [](Options& o) { o.MaxConnectionMemory = (8 << 20) + (256 << 10) - 1; },
       "the maximum connection memory (8650751) must be at least twice the maximum message size "
       "(4MiB) plus 256KiB"},
      {"handshake 0", [](Options& o) { o.HandshakeTimeout = Duration(); },
       "the handshake timeout (0s) must be positive"},
      {"idle -1s", [](Options& o) { o.IdleTimeout = -kSecond; },
       "the idle timeout (-1s) must be positive"},
      {"call idle 0", [](Options& o) { o.CallIdleTimeout = Duration(); },
       "the call idle timeout (0s) must be positive"},
      {"keepalive 0", [](Options& o) { o.KeepaliveTime = Duration(); },
       "the keepalive time (0s) must be positive"},
      {"keepalive timeout 0", [](Options& o) { o.KeepaliveTimeout = Duration(); },
       "the keepalive timeout (0s) must be positive"},
      {"shutdown 0", [](Options& o) { o.ShutdownTimeout = Duration(); },
       "the shutdown timeout (0s) must be positive"},
      {"log client text 63", [](Options& o) { o.LogMaxClientText = 63; },
       "invalid log-max-client-text (63): it must be 64 to 1MiB"},
      {"log client text 2MiB", [](Options& o) { o.LogMaxClientText = 2 << 20; },
       "invalid log-max-client-text (2MiB): it must be 64 to 1MiB"},
      {"metrics address with port 0", [](Options& o) { o.MetricsAddress = "127.0.0.1:0"; }, ""},
      {"metrics address on IPv6", [](Options& o) { o.MetricsAddress = "[::1]:9100"; }, ""},
      {"metrics address without port", [](Options& o) { o.MetricsAddress = "localhost"; },
       "the metrics address (localhost) must be in the form \"host:port\""},
      {"metrics address with a port too large",
       [](Options& o) { o.MetricsAddress = "localhost:65536"; },
       "the metrics address (localhost:65536) must be in the form \"host:port\""},
      // The InfluxDB-compatible endpoint.
      {"influx listen plaintext on loopback",
       [](Options& o) {
         o.InfluxDBListenAddress = "127.0.0.2:8086";
         o.InfluxDBListenPlaintext = true;
       },
       ""},
      {"influx listen plaintext on ::1",
       [](Options& o) {
         // An IPv6 host in brackets with the port left out, which is allowed here though not for
         // the metrics address.
         o.InfluxDBListenAddress = "[::1]";
         o.InfluxDBListenPlaintext = true;
       },
       ""},
      {"influx listen plaintext elsewhere",
       [](Options& o) {
         o.InfluxDBListenAddress = "example.com:8086";
         o.InfluxDBListenPlaintext = true;
       },
       "plain HTTP is served on a loopback address only, not on example.com:8086: leave out "
       "-influxdb-listen-plaintext to serve HTTPS"},
      {"influx listen plaintext without address",
       [](Options& o) { o.InfluxDBListenPlaintext = true; },
       "-influxdb-listen-plaintext needs -influxdb-listen-address"},
      {"influx listen address", [](Options& o) { o.InfluxDBListenAddress = "ws://h/p"; },
       "the InfluxDB listen address (ws://h/p) must be in the form \"hostname[:port]\""},
      {"influx listen max body", [](Options& o) { o.InfluxDBListenMaxBody = 0; },
       "invalid InfluxDB listen maximum body (0)"},
      // The order of the checks: the buffer size is reported before the database.
      {"two faults",
       [](Options& o) {
         o.InfluxDBDatabase.clear();
         o.MaxBufferSize = -1;
       },
       "invalid maximum buffer size (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that no edit leaks into the next.
    Options o = defaultOptions();
    c.edit(o);
    // Only the first failed check is reported, so an edit must not break anything that is checked
    // before its target.
    EXPECT_EQ(c.wantErr, validate(o).Message());
  }
}

TEST(DefaultOptions, AreTheDocumentedOnes) {
  const Options o = defaultOptions();
  EXPECT_EQ("localhost:12355", o.Address.String());
  // Stops the test on a mismatch, because the next line indexes the list.
  ASSERT_EQ(1u, o.InfluxDBAddresses.size());
  EXPECT_EQ("localhost:8086", o.InfluxDBAddresses[0].String());
  // Durations are compared as printed, which pins their text form too: ten minutes is "10m0s", not
  // "10m".
  EXPECT_EQ("5s", o.FlushInterval.String());
  EXPECT_EQ("10m0s", o.FlushTimeout.String());
  EXPECT_EQ("1m0s", o.InfluxDBTimeout.String());
  EXPECT_EQ(2048, o.MaxBufferSize);
  EXPECT_EQ(8 << 20, o.MaxBatchBytes);
  // Room for eight full batches of 8MiB; validate demands at least one.
  EXPECT_EQ(64 << 20, o.BufferMemory);
  EXPECT_FALSE(o.InfluxDBGzip);
  EXPECT_EQ("", o.SpoolDir);
  EXPECT_EQ(int64_t{1} << 30, o.SpoolMaxSize);
  EXPECT_EQ(1024, o.MaxNumConnections);
  EXPECT_EQ(0, o.MaxConnectionsPerIP);
  EXPECT_EQ(64, o.MetricsMaxConnections);
  EXPECT_EQ("metrics", o.InfluxDBDatabase);
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_EQ(1000, o.MaxCalls);
  EXPECT_EQ(100, o.MaxStreamsPerConnection);
  // Must stay at or above twice the message size plus 256KiB, or the defaults stop passing
  // validate; with 16MiB here, messages could grow to 7.875MiB.
  EXPECT_EQ(16 << 20, o.MaxConnectionMemory);
  EXPECT_EQ(4 << 20, o.MaxMessageSize);
  EXPECT_EQ(65536, o.MaxKeysPerLine);
  EXPECT_EQ("3s", o.HandshakeTimeout.String());
  EXPECT_EQ("5m0s", o.IdleTimeout.String());
  EXPECT_EQ("2m0s", o.CallIdleTimeout.String());
  EXPECT_EQ("2m0s", o.KeepaliveTime.String());
  EXPECT_EQ("20s", o.KeepaliveTimeout.String());
  EXPECT_EQ("8s", o.ShutdownTimeout.String());
  EXPECT_EQ(4096, o.LogMaxClientText);
  EXPECT_EQ("", o.SSLClientCAFile);
  EXPECT_EQ("", o.AuthTokenFile);
}

// Masking keeps the length: "secret" becomes six x characters and an empty value stays empty.
TEST(HideFlagValue, OverwritesEveryFormInPlace) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The flag name must match in full, so -influxdb-passwords keeps its value. A flag that comes
  // last has no following argument to overwrite, and nothing after "--" is touched. When the flag
  // is repeated, each value is masked, whichever form it uses.
  const std::vector<Case> cases = {
      {{"-influxdb-password=secret"}, {"-influxdb-password=xxxxxx"}},
      {{"--influxdb-password=secret"}, {"--influxdb-password=xxxxxx"}},
      {{"-influxdb-password", "secret", "-tags", "a:1"},
       {"-influxdb-password", "xxxxxx", "-tags", "a:1"}},
      {{"--influxdb-password", "pw"}, {"--influxdb-password", "xx"}},
      {{"-influxdb-password=a", "-influxdb-password", "bc"},
       {"-influxdb-password=x", "-influxdb-password", "xx"}},
      {{"-influxdb-password="}, {"-influxdb-password="}},
      {{"-influxdb-password"}, {"-influxdb-password"}},
      {{"-influxdb-passwords=keep", "-influxdb-username=u"},
       {"-influxdb-passwords=keep", "-influxdb-username=u"}},
      {{"--", "-influxdb-password=after"}, {"--", "-influxdb-password=after"}},
  };
  for (const auto& c : cases) {
    // Filled completely before any pointer is taken: growing the vector later could move the
    // strings and leave argv dangling.
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Taken by reference, since a pointer into a loop copy would dangle after each round.
    for (auto& s : storage) argv.push_back(s.data());
    // This argv has no closing null pointer, unlike the one main receives, so the function has to
    // stop at argc.
    hideFlagValue(static_cast<int>(argv.size()), argv.data(), "influxdb-password");
    // Read back through the same pointers, which shows that the bytes were changed in place; the
    // program name is skipped.
    std::vector<std::string> got(argv.begin() + 1, argv.end());
    EXPECT_EQ(c.want, got);
  }
}

}  // namespace
}  // namespace quelt::daemon
