/*
 * Runs a TLS server on the loopback address and records what its clients did. One thread accepts
 * connections and gives each a thread of its own, which does the handshake and then answers
 * requests until the connection ends. These threads and the test share the recorded lists under
 * m_, and a condition variable wakes a test that waits for failed handshakes. Shutdown stops the
 * accepting first, then closes the connections and joins their threads.
 */
#include "metrics/influxdb/testing/tls_server.h"

#include <cstdlib>
#include <utility>

#include "platform/base/error.h"

namespace quelt::influxdbtest {

TLSServer::TLSServer(const std::string& chain, const std::string& key,
                     const std::string& clientCAs) {
  auto [cfg, err] = net::TLSServerConfig::New(chain, key, {}, clientCAs);
  if (err) Panic("test TLS server: " + err.Message());
  config_ = cfg;
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  if (lerr) Panic("test TLS server: " + lerr.Message());
  listener_ = l;
  const std::string at = listener_->Addr()->String();
  port_ = std::atoi(at.substr(at.rfind(':') + 1).c_str());
  acceptor_ = std::thread([this] {
    for (;;) {
      auto [conn, aerr] = listener_->Accept();
      if (aerr) {
        if (net::IsTemporary(aerr)) continue;
        return;
      }
      std::lock_guard lock(m_);
      if (closing_) {
        (void)conn->Close();
        return;
      }
      auto tls =
          net::TLSServer(conn, std::static_pointer_cast<const net::TLSServerConfig>(config_));
      conns_.push_back(tls);
      threads_.emplace_back([this, tls] { serve(tls); });
    }
  });
}

TLSServer::~TLSServer() {
  (void)listener_->Close();
  // Once the acceptor is gone nothing adds to conns_ or threads_, so the loop below reaches every
  // connection.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    closing_ = true;
    for (const auto& c : conns_) (void)c->Close();
    // Taken out so that the joins run without m_, which serve needs in order to record and finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::vector<std::string> TLSServer::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<std::string> TLSServer::handshakeErrors(size_t n) {
  std::unique_lock lock(m_);
  // With n = 0 this returns at once; after a timeout the list may hold fewer than n.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handshakeErrors_.size() >= n; });
  return handshakeErrors_;
}

// Reads requests with a Content-Length body (what libcurl sends) and answers each 204, until
// the client goes.
void TLSServer::serve(std::shared_ptr<net::TLSConn> conn) {
  if (Error err = conn->Handshake()) {
    std::lock_guard lock(m_);
    handshakeErrors_.push_back(err.Message());
    changed_.notify_all();
    (void)conn->Close();
    return;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = data.substr(0, end + 2);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (size_t at = head.find(name); at != std::string::npos) {
          length = std::strtoul(head.c_str() + at + std::string(name).size(), nullptr, 10);
        }
      }
      // Bytes after the body stay as the start of the next request: with end 100 and length 20,
      // the first 124 bytes go.
      if (data.size() >= end + 4 + length) {
        data.erase(0, end + 4 + length);
        {
          std::lock_guard lock(m_);
          requests_.push_back(head);
        }
        static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
        if (conn->Write({kReply, sizeof kReply - 1}).err) break;
        continue;
      }
    }
    auto [n, err] = conn->Read(buf);
    if (err) break;
    data.append(buf, n);
  }
  (void)conn->Close();
}

}  // namespace quelt::influxdbtest
