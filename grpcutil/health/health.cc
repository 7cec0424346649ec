/*
 * Answers health queries from one mutex-guarded status that every known service shares. A status
 * change bumps a version number under the lock and then wakes the waiting Watch calls, each of
 * which remembers the last version it sent and sends again when the two differ. Check just reads
 * the current status.
 */
#include "grpcutil/health/health.h"

#include "grpcutil/health/health.pb.h"
#include "platform/base/context.h"

namespace quelt::health {
namespace {

using Response = ::grpc::health::v1::HealthCheckResponse;
using Request = ::grpc::health::v1::HealthCheckRequest;

}  // namespace

bool IsHealthMethod(std::string_view fullMethod) {
  return fullMethod == kCheckMethod || fullMethod == kWatchMethod;
}

Service::Service(std::set<std::string> services)
    : services_([&] {
        // Added before the set becomes const, so the handlers can look names up without the lock.
        services.insert("");
        return std::move(services);
      }()) {}

void Service::SetServing(bool serving) {
  {
    std::lock_guard lock(mu_);
    // An unchanged value bumps nothing, so watchers get no message for it.
    if (shutdown_ || serving_ == serving) return;
    serving_ = serving;
    ++version_;
  }
  cv_.notify_all();
}

void Service::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    serving_ = false;
    // Bumped even when serving_ was already false: watchers must wake to see shutdown_ and end.
    ++version_;
  }
  cv_.notify_all();
}

bool Service::Serving() const {
  std::lock_guard lock(mu_);
  return serving_;
}

grpc::ServiceDesc Service::Desc() {
  grpc::ServiceDesc d;
  d.serviceName = kServiceName;
  d.methods.push_back(grpc::UnaryMethod<Request, Response>(
      "Check", [this](const Context&, const Request& req, Response& resp) -> Error {
        if (!services_.count(req.service())) {
          return grpc::Errorf(grpc::Code::NotFound, "unknown service");
        }
        resp.set_status(Serving() ? Response::SERVING : Response::NOT_SERVING);
        return {};
      }));
  d.streams.push_back(grpc::StreamDesc{
      .streamName = "Watch",
      .handler = [this](grpc::ServerStream& stream) -> Error {
        Request req;
        if (Error err = stream.RecvMsg(&req)) return err;
        const bool known = services_.count(req.service()) > 0;
        const Context ctx = stream.Context();
        std::unique_lock lock(mu_);
        // One behind, so the first wait passes at once and sends the current status; at version 0
        // this wraps to the largest uint64_t, which still differs.
        uint64_t seen = version_ - 1;
        for (;;) {
          if (Error err = WaitFor(ctx, lock, cv_, [&] { return version_ != seen; })) {
            return err;
          }
          seen = version_;
          const bool shutdown = shutdown_;
          Response resp;
          resp.set_status(!known     ? Response::SERVICE_UNKNOWN
                          : serving_ ? Response::SERVING
                                     : Response::NOT_SERVING);
          // Sending unlocked keeps a slow client from blocking SetServing and Check. Changes made
          // meanwhile merge: the next message carries the latest status.
          lock.unlock();
          if (Error err = stream.SendMsg(resp)) return err;
          if (shutdown) {
            return grpc::Errorf(grpc::Code::Unavailable, "the server is shutting down");
          }
          lock.lock();
        }
      },
      .serverStreams = true,
      .clientStreams = false,
  });
  return d;
}

}  // namespace quelt::health
