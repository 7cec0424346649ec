#pragma once

// The daemon's body: the endpoint chain, the server and its listener, serving until the first
// interrupt, and the exit steps.

#include <memory>

#include "cmd/quelt-zavazadira/config.h"
#include "log/log.h"
#include "metrics/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::daemon {

// The whole program after the process Init steps: runMain, then the exit status. A cancelled or
// deadline-exceeded error gives 1 silently; another error is printed as "quelt-zavazadira:
// <error>" and gives 1; success gives 0.
int Main();

// Options, logger, context cancelled by the first SIGINT, endpoint chain, then run; afterwards,
// however run ended (an exception included, logged as "Panic in main: %v"), the endpoint is
// closed, the context cancelled and the default clean-up group run. The first error of these
// steps, or null.
Error runMain();

// Serves the endpoint with a TLS server on the listener of opts.Address until ctx is cancelled
// (then, once running calls have finished, null) or serving fails.
Error run(const Context& ctx, const Options& opts, std::shared_ptr<metrics::Interface> endpoint,
          std::shared_ptr<log::Interface> lg);

// The chain the server hands points to: the writability check, the metric buffer (logging with
// "[buffer]"), the global tags when there are any, the InfluxDB writer. Closing the result
// closes the buffer, which closes the rest.
Result<std::shared_ptr<metrics::Interface>> connectToEndpoint(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg);

// The InfluxDB writer for opts (the password is never logged).
Result<std::shared_ptr<influxdb::Client>> connectToInfluxDB(const Options& opts,
                                                            std::shared_ptr<log::Interface> lg);

// endpoint with tags added to every point (unchanged for no tags).
std::shared_ptr<metrics::Interface> assignTags(std::shared_ptr<metrics::Interface> endpoint,
                                               const metrics::Tags& tags,
                                               std::shared_ptr<log::Interface> lg);

// The listener for opts.Address: TCP with the connection cap, or WebSocket upgrades at the
// address's path. A failure is logged as "Error starting listener: %v" and returned.
Result<std::shared_ptr<net::Listener>> createListener(const Options& opts,
                                                      std::shared_ptr<log::Interface> lg);
// Port 12355 when the address has none.
Result<std::shared_ptr<net::Listener>> createTCPListener(const address::Address& addr,
                                                         const Options& opts,
                                                         std::shared_ptr<log::Interface> lg);
// Port 80 when the address has none.
Result<std::shared_ptr<net::Listener>> createWebsocketListener(const address::Address& addr,
                                                               const Options& opts,
                                                               std::shared_ptr<log::Interface> lg);

// Nothing for null; otherwise "quelt-zavazadira: <error>" on standard error and exit status 1.
void assertNoErr(const Error& err);

}  // namespace quelt::daemon
