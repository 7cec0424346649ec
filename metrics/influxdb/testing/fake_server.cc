/*
 * Runs a small HTTP/1.1 server on one thread, driven by poll. serve gathers the bytes of its
 * connections, and handle cuts complete requests out of them, asks the responder, records the
 * request and sends the answer, so a delayed answer holds up the other connections too. Refuse
 * raises generation_ and waits until the server thread has closed its sockets; Resume then opens a
 * new listener for that thread to pick up, and must therefore follow a Refuse.
 */
#include "metrics/influxdb/testing/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quelt::influxdbtest {

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

FakeServer::FakeServer() : FakeServer(Responder()) {}

FakeServer::FakeServer(int status, std::string body, std::chrono::milliseconds delay)
    : FakeServer([status, body = std::move(body), delay](const Request&) {
        return Response{status, ReasonPhrase(status), body, {}, delay};
      }) {}

FakeServer::FakeServer(Responder responder) : responder_(std::move(responder)) {
  listenOn(0);
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
  std::lock_guard lock(m_);
  if (listenFd_ >= 0) close(listenFd_);
}

void FakeServer::listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // Resume binds the same port again while closed connections may still linger on it; without this
  // option bind could then fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // For port 0 the kernel chooses one, and getsockname writes it back into a, so Resume can ask
  // for the same port later.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("fake InfluxDB: cannot listen");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
}

void FakeServer::Refuse() {
  std::unique_lock lock(m_);
  if (refusing_) return;
  refusing_ = true;
  ++generation_;
  // The server thread polls the descriptor: it closes it, and we wait for that.
  cv_.wait(lock, [&] { return listenFd_ < 0; });
}

void FakeServer::Resume() {
  std::unique_lock lock(m_);
  // Wait until the server thread has let the old socket go.
  cv_.wait(lock, [&] { return listenFd_ < 0; });
  listenOn(port_);
  refusing_ = false;
}

std::vector<FakeServer::Request> FakeServer::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

bool FakeServer::waitFor(size_t n) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

void FakeServer::serve() {
  std::vector<pollfd> fds;
  std::vector<std::string> in;
  int generation = 0;
  // Slot 0 of fds is the listener and slot i a connection, whose unread bytes are in in[i]; the
  // two vectors must grow and shrink together.
  auto dropAll = [&] {
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) close(fds[i].fd);
    }
    fds.resize(1);
    in.resize(1);
  };
  fds.push_back({-1, POLLIN, 0});
  in.emplace_back();
  while (!stop_) {
    {
      std::lock_guard lock(m_);
      if (generation != generation_) {
        generation = generation_;
        dropAll();
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        cv_.notify_all();
      }
      fds[0].fd = listenFd_;
    }
    // The 10 ms wait bounds how long an idle server overlooks a change of stop_ or generation_.
    // poll skips negative descriptors, so closed slots do no harm.
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
      fds.push_back({accept(fds[0].fd, nullptr, nullptr), POLLIN, 0});
      in.emplace_back();
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // The slot stays, because its index is the connection number given to requests; it is used
        // again only after dropAll.
        fds[i].fd = -1;
        continue;
      }
      in[i].append(buf, static_cast<size_t>(n));
      // One read can bring several requests, so handle runs until no complete one is left.
      while (fds[i].fd >= 0 && handle(fds[i].fd, in[i], static_cast<int>(i))) {
      }
    }
  }
  dropAll();
}

// Answers one complete request at the start of data, if there is one.
bool FakeServer::handle(int fd, std::string& data, int connection) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  Request r{data.substr(0, end + 2), {}, connection};
  size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    if (size_t at = r.head.find(name); at != std::string::npos) {
      length = std::stoul(r.head.substr(at + name.size()));
    }
  }
  // The 4 is the blank line's \r\n\r\n: with end 100 and a length of 5 the request needs 109
  // bytes. Until they are there, data stays untouched for the next read to extend.
  if (data.size() < end + 4 + length) return false;
  r.body = data.substr(end + 4, length);
  data.erase(0, end + 4 + length);
  Response answer;
  if (responder_) answer = responder_(r);
  {
    // The lock is released before the delay, so waitFor can return while the answer is still held
    // back.
    std::lock_guard lock(m_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
  std::this_thread::sleep_for(answer.delay);
  replied_ = true;
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const std::string& h : answer.headers) reply += h + "\r\n";
  reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  size_t off = 0;
  while (off < reply.size()) {
    // send may take only part of the reply. MSG_NOSIGNAL turns a connection closed by the client
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quelt::influxdbtest
