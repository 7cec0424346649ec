#pragma once

// grpc.health.v1.Health for a server of platform/grpc: Check answers the serving status of a
// service at once, Watch streams it, the current status first and then every change.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/grpc/server.h"

namespace quelt::health {

// The service's name and its methods' full paths.
inline constexpr char kServiceName[] = "grpc.health.v1.Health";
inline constexpr char kCheckMethod[] = "/grpc.health.v1.Health/Check";
inline constexpr char kWatchMethod[] = "/grpc.health.v1.Health/Watch";

// Whether fullMethod is one of this service's methods.
bool IsHealthMethod(std::string_view fullMethod);

// The status of the server as a whole (service "") and of the services named at construction:
// one status shared by all of them. SERVING from the start; Shutdown turns it NOT_SERVING for
// good. Safe from any thread.
//
// Check of a known service answers its status; of any other, NOT_FOUND "unknown service". Watch
// sends the status (SERVICE_UNKNOWN for an unknown service) and then each change, until the
// client cancels or the server stops; after Shutdown, once NOT_SERVING is sent, the call ends
// UNAVAILABLE ("the server is shutting down"), so that no watch holds up a graceful stop.
class Service {
 public:
  explicit Service(std::set<std::string> services);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SERVING (1) or NOT_SERVING (2), for every known service.
  void SetServing(bool serving);
  // NOT_SERVING from now on, whatever SetServing says later; running watches end.
  void Shutdown();
  bool Serving() const;

  // The service description to register; the Service must outlive the server.
  grpc::ServiceDesc Desc();

 private:
  const std::set<std::string> services_;  // "" included
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool serving_ = true;
  bool shutdown_ = false;
  uint64_t version_ = 0;  // grows with every change
};

}  // namespace quelt::health
