#pragma once

// A stand-in HTTPS server for what a real InfluxDB cannot be made to show: a certificate of the
// test's choosing (for another name) and a required client certificate. It answers every
// request 204 and counts the requests that reached it and the handshakes that failed.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::influxdbtest {

class TLSServer {
 public:
  // Listens on 127.0.0.1, port 0, with the certificate chain and its key (PEM). With clientCAs
  // (PEM) every handshake requires a client certificate issued by one of them.
  TLSServer(const std::string& chain, const std::string& key, const std::string& clientCAs = {});
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer();

  int port() const { return port_; }
  // The requests answered so far (request line and headers).
  std::vector<std::string> requests();
  // The errors of the handshakes that failed so far, as the server saw them, once there are at
  // least n of them or 10 s have passed: a client may see its handshake fail before the server
  // has recorded why.
  std::vector<std::string> handshakeErrors(size_t n = 0);

 private:
  void serve(std::shared_ptr<net::TLSConn> conn);

  std::shared_ptr<const net::TLSServerConfig> config_;
  std::shared_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;              // guarded by m_
  std::vector<std::string> handshakeErrors_;       // guarded by m_
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by m_
  std::vector<std::thread> threads_;               // guarded by m_
  bool closing_ = false;                           // guarded by m_
};

}  // namespace quelt::influxdbtest
