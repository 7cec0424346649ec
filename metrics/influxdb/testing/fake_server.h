#pragma once

// A stand-in for InfluxDB's /write in tests: a real HTTP/1.1 server on a loopback socket (port
// 0) that records every request and answers with what its responder says, so that a test can
// make the writer meet any status, header, delay or refused connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt::influxdbtest {

class FakeServer {
 public:
  struct Request {
    std::string head;  // request line and headers, as received
    std::string body;  // as received (still gzipped when sent so)
    int connection = 0;
  };
  struct Response {
    int status = 204;
    std::string reason = "No Content";
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    std::chrono::milliseconds delay{};
  };
  // Called on the server's thread for each request, in the order they arrive.
  using Responder = std::function<Response(const Request&)>;

  // Answers 204 to everything.
  FakeServer();
  explicit FakeServer(Responder responder);
  // Every request answered with this status and body, after the delay.
  FakeServer(int status, std::string body, std::chrono::milliseconds delay = {});
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  int port() const { return port_; }
  std::vector<Request> requests();
  // Blocks until n requests have arrived (or 30 s passed; false then).
  bool waitFor(size_t n);
  bool replied() const { return replied_; }

  // Closes the listening socket and every connection (returning once they are closed): new
  // connections are refused until Resume listens on the same port again.
  void Refuse();
  void Resume();

 private:
  void serve();
  bool handle(int fd, std::string& data, int connection);
  void listenOn(int port);

  const Responder responder_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> replied_{false};
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_.
  std::vector<Request> requests_;
  int listenFd_ = -1;
  bool refusing_ = false;
  int generation_ = 0;  // changes on Refuse, so that the server thread drops its connections
  std::thread thread_;
};

// The standard reason phrase of the statuses the tests use ("" for others).
std::string ReasonPhrase(int status);

}  // namespace quelt::influxdbtest
