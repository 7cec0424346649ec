// Posts Prometheus remote write 1.0 bodies (snappy-compressed prometheus.WriteRequest) to a URL
// (the daemon's /api/v1/write, or another receiver's) over C keep-alive connections, and reports
// the samples accepted per second:
//
//   remote_writer --url http://127.0.0.1:8429/api/v1/write --samples 2000000 --batch 2000
//     --connections 8 [--pid PID]
//
// The bodies are made before the clock starts, as Prometheus makes them: one sample per series,
// each series a node_exporter CPU counter with five labels (name, instance, job, cpu, mode), its
// own millisecond time per sample. Every answer must be 2xx. With --pid, the CPU time that process
// spent during the run (user + system, from /proc/PID/stat) is reported per sample.

#include <curl/curl.h>
#include <snappy.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "metrics/promwrite/remote.pb.h"

namespace {

struct options {
  std::string url;
  long samples = 2000000;
  long batch = 2000;
  int connections = 1;
  long pid = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "remote_writer: %s\n", why);
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "--url") {
      o.url = value();
    } else if (a == "--samples") {
      o.samples = std::stol(value());
    } else if (a == "--batch") {
      o.batch = std::stol(value());
    } else if (a == "--connections") {
      o.connections = std::stoi(value());
    } else if (a == "--pid") {
      o.pid = std::stol(value());
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (o.url.empty() || o.samples < 1 || o.batch < 1 || o.connections < 1) usage("bad arguments");
  return o;
}

// The CPU time of a process so far, in seconds (0 when it cannot be read).
double cpuSeconds(long pid) { return quelt::bench::ProcessCPUSeconds(pid).value_or(0); }

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void label(prometheus::TimeSeries& ts, const char* name, const std::string& value) {
  auto* l = ts.add_labels();
  l->set_name(name);
  l->set_value(value);
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_ALL);

  static const char* const kModes[] = {"user", "system",  "idle",  "iowait",
                                       "irq",  "softirq", "steal", "nice"};
  std::vector<std::string> bodies;
  const long long base = 1700000000000LL;
  for (long first = 0; first < o.samples; first += o.batch) {
    prometheus::WriteRequest wr;
    for (long i = first; i < std::min(o.samples, first + o.batch); ++i) {
      auto& ts = *wr.add_timeseries();
      // Sorted by name, as Prometheus sends them.
      label(ts, "__name__", "node_cpu_seconds_total");
      label(ts, "cpu", std::to_string(i % 16));
      label(ts, "instance", "host-" + std::to_string(i / 128 % 100) + ":9100");
      label(ts, "job", "node");
      label(ts, "mode", kModes[i / 16 % 8]);
      auto* s = ts.add_samples();
      s->set_value(static_cast<double>(i % 100000) / 8.0);
      s->set_timestamp(base + i);
    }
    const std::string raw = wr.SerializeAsString();
    std::string body;
    snappy::Compress(raw.data(), raw.size(), &body);
    bodies.push_back(std::move(body));
  }

  std::atomic<size_t> next{0};
  std::atomic<long> failures{0};
  std::atomic<long> firstStatus{0};
  const double cpu0 = o.pid ? cpuSeconds(o.pid) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
      headers = curl_slist_append(headers, "Content-Encoding: snappy");
      headers = curl_slist_append(headers, "X-Prometheus-Remote-Write-Version: 0.1.0");
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      for (size_t i; (i = next.fetch_add(1)) < bodies.size();) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[i].size()));
        long status = 0;
        if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
          failures.fetch_add(1);
          long zero = 0;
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

  std::printf("%ld samples in %.3f s over %d connections: %.0f samples/s", o.samples, seconds,
              o.connections, static_cast<double>(o.samples) / seconds);
  if (o.pid) std::printf("; server CPU %.3f us/sample", cpu * 1e6 / static_cast<double>(o.samples));
  std::printf("; %ld failed requests", failures.load());
  if (failures.load()) std::printf(" (first status %ld)", firstStatus.load());
  std::printf("\n");
  curl_global_cleanup();
  return failures.load() ? 1 : 0;
}
