#pragma once

// Test support for the InfluxDB writer: the real InfluxDB instances the tests write to, plain
// HTTP requests to them, and a small JSON reader for the replies of /query.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace quelt::influxdbtest {

// A running InfluxDB 1.x with the database "metrics".
struct Instance {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string username;  // set for the authenticating instance (an admin)
  std::string password;
  // Set for the HTTPS instance: the file of the authority that issued its certificate (for
  // localhost and 127.0.0.1), PEM.
  std::string caFile;
};

// The plain (auth false) or the authenticating instance. Under CTest it is the fixture's, whose
// folder QUELT_TEST_INFLUXDB or QUELT_TEST_INFLUXDB_AUTH names; otherwise the first call starts
// one with tools/influxdb-fixture.sh for this process, stopped when the process exits.
Result<Instance> Server(bool auth = false);
// The instance that serves HTTPS only (no authentication), found or started as Server does
// (QUELT_TEST_INFLUXDB_HTTPS).
Result<Instance> HTTPSServer();

struct Reply {
  long status = 0;
  std::string body;
};

// One HTTP request to the instance (with its credentials, if any; over HTTPS trusting its
// authority when it has one); err for a transport failure.
Result<Reply> Request(const Instance& server, std::string_view method, std::string_view target,
                      std::string_view body = {}, std::string_view contentType = {});

// POST /query?db=<db>&epoch=ns with q=<statement>: the reply's body, or an error naming the
// status and body when the status is not 200.
Result<std::string> Query(const Instance& server, std::string_view db, std::string_view statement);

// CREATE DATABASE; the name must be a plain identifier.
Error CreateDatabase(const Instance& server, std::string_view name);

// A parsed JSON value. Numbers keep their text as written.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a number's text or a string's decoded value
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Defined where Json is complete: the pairs of members need it to be.
  Json();
  ~Json();
  Json(const Json&);
  Json(Json&&) noexcept;
  Json& operator=(const Json&);
  Json& operator=(Json&&) noexcept;

  // The member with this name, or a null value.
  const Json& operator[](std::string_view name) const;
  // The item at this index, or a null value.
  const Json& operator[](size_t index) const;
  // Back to JSON text, compact (for assertions and messages).
  std::string Dump() const;
};

Result<Json> ParseJson(std::string_view text);

// The values of the first series of the first result of a /query reply: one row per point,
// each row a list of values in the order of columns; columns gives their names.
struct Series {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> values;
};
Result<Series> QuerySeries(const Instance& server, std::string_view db, std::string_view statement);

}  // namespace quelt::influxdbtest
