#pragma once

// The HTTP/2 attack clients more than one family uses, on the raw client of
// platform/grpc/testing: connections holding many streams open, and streams each carrying one
// small gzip message that inflates to nearly the message size limit. The daemon's answers are
// tallied per stream. Single-threaded, like the raw client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {

// How the daemon answered a set of streams: still open, refused (REFUSED_STREAM or
// RESOURCE_EXHAUSTED, with the first refusal's message), cut with their whole connection
// (closed by the daemon), or ended otherwise (described).
struct Tally {
  int open = 0;
  int refused = 0;
  int cut = 0;
  int other = 0;
  std::string refusal;
  std::string otherStatus;
};

// The attacking connections; destroying it closes them all.
struct Attack {
  std::vector<std::unique_ptr<grpctest::H2Conn>> conns;
  std::vector<std::vector<int32_t>> streams;  // per connection
  // Connections refused or that failed their handshake (they have no streams), and those
  // that did not get the answer HoldStreams waits for (their streams are not counted).
  int failed = 0;

  // Reads what has come on every connection for a moment, then counts.
  Tally Poll();
  // Counts what has been read so far.
  Tally Count() const;
};

// conns connections to 127.0.0.1:port, each holding perConn - 1 Submit streams open (headers
// only), then making one complete, empty call. Returns once every connection's last call has
// been answered (the daemon has taken or refused every stream before it) or the connection has
// failed.
Attack HoldStreams(int port, int conns, int perConn);

// conns connections to 127.0.0.1:port, each opening perConn Submit streams that stay open after
// one gzip message of about 4 KiB which inflates to inflated bytes: a valid point of
// measurement (its seq the stream's number) padded with an unknown field. Returns once the
// messages are sent.
Attack SendInflating(int port, int conns, int perConn, const std::string& measurement,
                     size_t inflated);

}  // namespace quelt::attack
