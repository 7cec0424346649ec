// Posts line protocol to an InfluxDB 1.x /write URL (InfluxDB itself, or the daemon's
// compatible endpoint) over C keep-alive connections, and reports the lines accepted per second:
//
//   influx_writer --url http://127.0.0.1:8086/write?db=bench --lines 1000000 --batch 5000
//     --connections 8 [--cacert cert.pem] [--gzip] [--pid PID]
//
// The bodies are made before the clock starts: the typical point (3 tags, 5 fields) with a
// timestamp of its own per line, so that InfluxDB stores every line. Every answer must be 204.
// With --pid, the CPU time that process spent during the run (user + system, from
// /proc/PID/stat) is reported per line.

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "metrics/influxdb/http_client.h"

namespace {

// Builds all request bodies in memory first, then starts one thread per connection, and each
// thread claims the next body from a shared atomic index until none is left, so a faster
// connection posts more of them. The bodies no longer change by then; the threads share just that
// index, the failure count and the first failing status. main reads the clock and the watched
// process's CPU time before the threads start and again after they are joined, so connection setup
// is part of the figures.
struct options {
  std::string url;
  std::string cacert;
  long lines = 1000000;
  long batch = 5000;
  int connections = 1;
  bool gzip = false;
  long pid = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "influx_writer: %s\n", why);
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the option's value, so that the loop's own ++i lands on the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "--url") {
      o.url = value();
    } else if (a == "--cacert") {
      o.cacert = value();
    } else if (a == "--lines") {
      o.lines = std::stol(value());
    } else if (a == "--batch") {
      o.batch = std::stol(value());
    } else if (a == "--connections") {
      o.connections = std::stoi(value());
    } else if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--pid") {
      o.pid = std::stol(value());
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  // A batch of 0 would keep the loop that builds the bodies from ever advancing.
  if (o.url.empty() || o.lines < 1 || o.batch < 1 || o.connections < 1) usage("bad arguments");
  return o;
}

std::string gzipped(std::string_view data) {
  std::string out;
  if (!quelt::influxdb::gzipInto(out, data)) std::abort();
  return out;
}

// The CPU time of a process so far, in seconds (0 when it cannot be read).
double cpuSeconds(long pid) { return quelt::bench::ProcessCPUSeconds(pid).value_or(0); }

// Must return the full size: libcurl takes any other count as a write error and fails the
// transfer.
size_t discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append("x");
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  // Runs before any thread exists, since global setup is not thread-safe in every libcurl.
  curl_global_init(CURL_GLOBAL_ALL);

  std::vector<std::string> bodies;
  const long base = 1500000000L;
  // The last body may be short: 12 lines in batches of 5 give bodies of 5, 5 and 2.
  for (long first = 0; first < o.lines; first += o.batch) {
    std::string body;
    for (long i = first; i < std::min(o.lines, first + o.batch); ++i) {
      body += "cpu.usage,host=web-";
      body += std::to_string(i % 100);
      body += ",region=eu-west,service=api user=";
      body += std::to_string(static_cast<double>(i % 1000) / 10.0);
      body += ",system=3.25,idle=88.5,procs=";
      body += std::to_string(100 + i % 50);
      body += "i,ok=true ";
      body += std::to_string(base + i / 1000);
      char ns[16];
      std::snprintf(ns, sizeof ns, "%03ld%06ld", i % 1000, 0L);
      body += ns;
      body += '\n';
    }
    bodies.push_back(o.gzip ? gzipped(body) : body);
  }

  std::atomic<size_t> next{0};
  std::atomic<long> failures{0};
  std::atomic<long> firstStatus{0};
  const double cpu0 = o.pid ? cpuSeconds(o.pid) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&] {
      // An easy handle must not be used by two threads at once; keeping one per thread also lets
      // it reuse its connection from post to post.
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
      // An empty value removes the "Expect: 100-continue" header, which could make larger posts
      // wait for an interim answer.
      headers = curl_slist_append(headers, "Expect:");
      if (o.gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
      std::string reply;
      curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      // The empty string also overrides proxies set in the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      if (!o.cacert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.cacert.c_str());
      // fetch_add gives each index to exactly one thread; a thread stops at its first index past
      // the end.
      for (size_t i; (i = next.fetch_add(1)) < bodies.size();) {
        // libcurl keeps only the pointer, so the body must stay in place until the transfer ends.
        // The size is set explicitly because a gzipped body can contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[i].size()));
        // Stays 0 when the transfer itself fails, so that counts as a failed request too.
        long status = 0;
        if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status != 204) {
          failures.fetch_add(1);
          long zero = 0;
          // Stores only while firstStatus is still 0, so the first HTTP status other than 204
          // stays. A failed exchange overwrites the expected value, hence a fresh zero each time.
          firstStatus.compare_exchange_strong(zero, status);
        }
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = o.pid ? cpuSeconds(o.pid) - cpu0 : 0;

  std::printf("%ld lines in %.3f s over %d connections: %.0f lines/s", o.lines, seconds,
              o.connections, static_cast<double>(o.lines) / seconds);
  // Seconds to microseconds per line: 2.5 s of CPU over 1000000 lines is 2.500 us.
  if (o.pid) std::printf("; server CPU %.3f us/line", cpu * 1e6 / static_cast<double>(o.lines));
  std::printf("; %ld failed requests", failures.load());
  if (failures.load()) std::printf(" (first status %ld)", firstStatus.load());
  std::printf("\n");
  curl_global_cleanup();
  return failures.load() ? 1 : 0;
}
