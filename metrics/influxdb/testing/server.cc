/*
 * Provides tests with a running InfluxDB and the means to talk to it. An instance is found through
 * an environment variable or started by the fixture script, and either way its address and
 * credentials come from a file in its folder. QuerySeries builds on Query, which builds on
 * Request, and the reply is parsed into a Json tree whose lookups give a null value where
 * something is absent. Instances started here are kept for the whole process under a mutex and
 * stopped when its static objects are destroyed.
 */
#include "metrics/influxdb/testing/server.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/base/fmt.h"

namespace quelt::influxdbtest {
namespace {

// Within single quotes the shell takes every character literally except the single quote itself,
// so each one closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Expects the address on the first line, then the user name and the password. The last two lines
// may be missing: the fields then stay empty and Request sends no credentials.
Result<Instance> readAddressFile(const std::string& dir) {
  std::ifstream in(dir + "/address");
  std::string addr;
  if (!std::getline(in, addr)) return {{}, Errorf("no InfluxDB address in %s/address", dir)};
  Instance inst;
  // Splits at the last colon, so that a host with colons of its own stays whole: [::1]:8086 gives
  // [::1] and 8086.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, Errorf("bad InfluxDB address %q", addr)};
  inst.host = addr.substr(0, colon);
  inst.port = std::stoi(addr.substr(colon + 1));
  std::getline(in, inst.username);
  std::getline(in, inst.password);
  // The presence of ca.pem is what marks an HTTPS instance, as Request picks the scheme by whether
  // caFile is empty.
  if (std::ifstream ca(dir + "/tls/ca.pem"); ca) inst.caFile = dir + "/tls/ca.pem";
  return {inst, {}};
}

// Instances this process started itself, stopped when it exits.
class ownInstances {
 public:
  // A stop that fails is only reported, so the instances after it still get theirs.
  ~ownInstances() {
    for (const std::string& dir : dirs_) {
      std::string cmd =
          "bash " + shellQuote(QUELT_INFLUXDB_FIXTURE_SCRIPT) + " stop " + shellQuote(dir) + " >&2";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not stop %s\n", dir.c_str());
      // Removes the folder that mkdtemp made, the parent of influxd. rmdir takes only an empty
      // folder, so this works once influxd itself is gone.
      rmdir(dir.substr(0, dir.rfind('/')).c_str());
    }
  }

  // The options go into the command unquoted, so they must be ready for the shell and bring their
  // own leading space.
  Result<Instance> start(const std::string& options) {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/quelt-influxdb-XXXXXX";
    if (!mkdtemp(tmpl)) return {{}, errors::New("mkdtemp failed")};
    std::string dir = std::string(tmpl) + "/influxd";
    // Recorded before the script runs, so that an instance whose start fails halfway is stopped at
    // exit too.
    dirs_.push_back(dir);
    std::string cmd = "bash " + shellQuote(QUELT_INFLUXDB_FIXTURE_SCRIPT) + " start " +
                      shellQuote(dir) + options + " >&2";
    if (std::system(cmd.c_str()) != 0) return {{}, Errorf("could not start influxd: %s", cmd)};
    return readAddressFile(dir);
  }

 private:
  std::vector<std::string> dirs_;
};

// libcurl's write callback, called once per chunk of the body. Returning fewer bytes than were
// offered makes libcurl abort the transfer, so a failed allocation reaches Request as an error and
// no exception passes through C code.
size_t collect(char* data, size_t size, size_t n, void* userdata) {
  try {
    static_cast<std::string*>(userdata)->append(data, size * n);
    return size * n;
  } catch (...) {
    return 0;
  }
}

// Percent-encodes everything but unreserved characters, so a b&c becomes a%20b%26c and cannot end
// a parameter early. The result is copied out because the escaped buffer has to go back to
// libcurl.
std::string queryEscape(std::string_view s) {
  CURL* e = curl_easy_init();
  char* esc = curl_easy_escape(e, s.data(), static_cast<int>(s.size()));
  std::string out = esc ? esc : "";
  curl_free(esc);
  curl_easy_cleanup(e);
  return out;
}

// JSON

class jsonParser {
 public:
  explicit jsonParser(std::string_view s) : s_(s) {}

  // Takes exactly one value with white space around it allowed: "1 2" is refused because the
  // second number is left over.
  Result<Json> parseAll() {
    Json v;
    if (!value(v)) return {{}, Errorf("bad JSON at byte %d: %s", static_cast<int64_t>(i_), s_)};
    skip();
    if (i_ != s_.size()) return {{}, Errorf("trailing JSON text: %s", s_)};
    return {std::move(v), {}};
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  // Moves i_ only on a full match, so callers can try one word after another from the same place.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Puts the leading bits in the first byte and six bits in each one after it: 0x20AC becomes E2
  // 82 AC.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9. i_ is not put back on
  // failure, which does no harm because a failure here ends the whole parse.
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        cp |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        cp |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }
  // Starts at the opening quote and stops just past the closing one. It appends to out without
  // clearing it, so callers pass an empty string. UTF-8 in the input is copied byte by byte.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
            uint32_t lo;
            if (!hex4(lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // The first character after white space decides the form, and nested values recurse. v must be
  // freshly made, since only the fields that its form needs are set.
  bool value(Json& v) {
    skip();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      v.type = Json::Type::kObject;
      ++i_;
      skip();
      // The empty object is settled before the loop, which demands a member on every round. That
      // is also why a comma before the closing brace is refused.
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        skip();
        std::string name;
        if (!string(name)) return false;
        skip();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        Json member;
        if (!value(member)) return false;
        // Members stay in the order of the text, duplicates included; a lookup by name finds the
        // first.
        v.members.emplace_back(std::move(name), std::move(member));
        skip();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == '}';
      }
    }
    if (c == '[') {
      v.type = Json::Type::kArray;
      ++i_;
      skip();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        Json item;
        if (!value(item)) return false;
        v.items.push_back(std::move(item));
        skip();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == ']';
      }
    }
    if (c == '"') {
      v.type = Json::Type::kString;
      return string(v.text);
    }
    if (literal("true")) return v.type = Json::Type::kBool, v.boolean = true, true;
    if (literal("false")) return v.type = Json::Type::kBool, true;
    // Nothing to set: a fresh Json is already kNull, just as its boolean is already false in the
    // line above.
    if (literal("null")) return true;
    const size_t start = i_;
    // The number stays text because a double would lose digits of a nanosecond time such as
    // 1700000000000000001.
    while (i_ < s_.size() &&
           (std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos))
      ++i_;
    if (i_ == start) return false;
    v.type = Json::Type::kNumber;
    v.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  // Only a view: the text must outlive the parser.
  std::string_view s_;
  size_t i_ = 0;
};

void dumpString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += Sprintf("\\u%04x", static_cast<int32_t>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Recursion appends to the one string. Numbers come out as they were written, 1.50 as 1.50, but
// white space and the choice of escapes in the source are not kept.
void dump(std::string& out, const Json& v) {
  switch (v.type) {
    case Json::Type::kNull:
      out += "null";
      break;
    case Json::Type::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Json::Type::kNumber:
      out += v.text;
      break;
    case Json::Type::kString:
      dumpString(out, v.text);
      break;
    case Json::Type::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        dump(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case Json::Type::kObject:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        dumpString(out, v.members[i].first);
        out.push_back(':');
        dump(out, v.members[i].second);
      }
      out.push_back('}');
      break;
  }
}

}  // namespace

namespace {

// The fixture's instance that the variable names, or one of this process started with the
// script's options.
Result<Instance> instance(const char* variable, const std::string& options) {
  static std::mutex m;
  static std::map<std::string, Instance> started;
  // Held while an instance starts, so a second caller with the same options waits and then finds
  // it in the map instead of starting another.
  std::lock_guard lock(m);
  // Checked first on every call; an instance named this way is never entered in own, so this
  // process does not stop it.
  if (const char* dir = getenv(variable)) return readAddressFile(dir);
  if (auto it = started.find(options); it != started.end()) return {it->second, {}};
  static ownInstances own;
  auto [inst, err] = own.start(options);
  if (err) return {{}, err};
  // Only a successful start is remembered; after a failure the next call tries again.
  started[options] = inst;
  return {inst, {}};
}

}  // namespace

Result<Instance> Server(bool auth) {
  return auth ? instance("QUELT_TEST_INFLUXDB_AUTH", " --auth")
              : instance("QUELT_TEST_INFLUXDB", "");
}

Result<Instance> HTTPSServer() { return instance("QUELT_TEST_INFLUXDB_HTTPS", " --https"); }

Result<Reply> Request(const Instance& server, std::string_view method, std::string_view target,
                      std::string_view body, std::string_view contentType) {
  CURL* e = curl_easy_init();
  if (!e) return {{}, errors::New("curl_easy_init failed")};
  // The target goes in as given, so it must begin with a slash and be escaped already.
  std::string url = Sprintf("%s://%s:%d%s", server.caFile.empty() ? "http" : "https", server.host,
                            server.port, target);
  std::string methodText(method);
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  std::string ct = "Content-Type: " + std::string(contentType);
  // Without this header libcurl would label a POSTFIELDS body application/x-www-form-urlencoded by
  // itself.
  if (!contentType.empty()) headers = curl_slist_append(headers, ct.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  // An empty proxy also overrides the proxy variables of the environment, so the request goes
  // straight to the instance.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (!server.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, server.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply.body);
  if (method != "GET") {
    // libcurl does not copy this body, so it must live until the transfer ends. An empty view may
    // have null data, and a null here would make libcurl ask a read callback for the body instead.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!server.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, server.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, server.password.c_str());
  }
  const CURLcode code = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  // Only a transfer that failed is an error; a 404, say, comes back as a Reply for the caller to
  // judge.
  if (code != CURLE_OK) return {{}, Errorf("%s %s: %s", methodText, url, std::string(errbuf))};
  return {std::move(reply), {}};
}

Result<std::string> Query(const Instance& server, std::string_view db, std::string_view statement) {
  // With epoch=ns InfluxDB gives times as integer nanoseconds instead of RFC 3339 text.
  std::string target = "/query?epoch=ns";
  if (!db.empty()) target += "&db=" + queryEscape(db);
  auto [reply, err] = Request(server, "POST", target, "q=" + queryEscape(statement),
                              "application/x-www-form-urlencoded");
  if (err) return {{}, err};
  if (reply.status != 200) {
    return {{}, Errorf("query %q: status %d: %s", statement, reply.status, reply.body)};
  }
  return {std::move(reply.body), {}};
}

Error CreateDatabase(const Instance& server, std::string_view name) {
  auto [body, err] = Query(server, "", "CREATE DATABASE " + std::string(name));
  if (err) return err;
  // InfluxDB reports a statement that failed inside a reply of status 200, so the status check in
  // Query does not catch it.
  if (body.find("\"error\"") != std::string::npos) return Errorf("CREATE DATABASE: %s", body);
  return {};
}

Json::Json() = default;
Json::~Json() = default;
Json::Json(const Json&) = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(const Json&) = default;
Json& Json::operator=(Json&&) noexcept = default;

// Anything that is not an object has no members and gives null too, so lookups can be chained
// without checks between them. The reference points into this value or to a static null, so it
// must not outlive the value.
const Json& Json::operator[](std::string_view name) const {
  static const Json null;
  for (const auto& [k, v] : members) {
    if (k == name) return v;
  }
  return null;
}

const Json& Json::operator[](size_t index) const {
  static const Json null;
  return index < items.size() ? items[index] : null;
}

std::string Json::Dump() const {
  std::string out;
  dump(out, *this);
  return out;
}

Result<Json> ParseJson(std::string_view text) { return jsonParser(text).parseAll(); }

Result<Series> QuerySeries(const Instance& server, std::string_view db,
                           std::string_view statement) {
  auto [body, err] = Query(server, db, statement);
  if (err) return {{}, err};
  auto [json, jerr] = ParseJson(body);
  if (jerr) return {{}, jerr};
  // This and series below refer into json, which therefore has to stay alive until the values are
  // copied out.
  const Json& result = json["results"][0];
  if (result["error"].type != Json::Type::kNull) {
    return {{}, Errorf("query %q: %s", statement, result["error"].text)};
  }
  // A statement that matches nothing has no "series" in its result: the lookups then give null,
  // both loops run zero times and the caller gets an empty Series without an error.
  const Json& series = result["series"][0];
  Series out;
  for (const Json& c : series["columns"].items) out.columns.push_back(c.text);
  for (const Json& row : series["values"].items) out.values.push_back(row.items);
  return {std::move(out), {}};
}

}  // namespace quelt::influxdbtest
