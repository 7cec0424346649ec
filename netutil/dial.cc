/*
 * Makes dial functions: a plain TCP one that logs, and two wrappers that repeat any dial function
 * with doubling waits, one patient and one brief. Both wrappers give up at once when the context
 * is cancelled or past its deadline.
 */
#include <string>

#include "netutil/netutil.h"

namespace quelt::netutil {

DialWithContextFunc DefaultTCPDialWithContextFunc(std::string host, int port,
                                                  std::shared_ptr<log::Interface> lg) {
  if (!lg) lg = log::Discard();
  return
      [host = std::move(host), port, lg](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
        lg->Printf("Dialling %s:%d...", host, port);
        auto [c, err] = net::DialTCP(ctx, host + ":" + std::to_string(port));
        if (err) {
          lg->Printf("Error establishing connection: %s", err);
          return {nullptr, err};
        }
        return {c, {}};
      };
}

DialWithContextFunc RetryDialWithContext(DialWithContextFunc dial, Clock& clock) {
  // The returned function keeps this pointer, so the clock must outlive it.
  Clock* clk = &clock;
  return [dial = std::move(dial), clk](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
    constexpr int kMaxAttempts = 10;
    Duration wait = kSecond;
    for (int attempt = 1;; ++attempt) {
      auto [c, err] = dial(ctx);
      if (!err) return {c, {}};
      if (errors::Is(err, Canceled()) || errors::Is(err, DeadlineExceeded())) {
        return {nullptr, err};
      }
      if (attempt == kMaxAttempts) return {nullptr, err};
      if (Error e = clk->Sleep(ctx, wait)) return {nullptr, e};
      // Waits run 1, 2, 4, 8, 16, 32, then 64 seconds three times: up to 255 seconds of sleep
      // between 10 attempts.
      if (wait < 60 * kSecond) wait = wait * 2;
    }
  };
}

DialWithContextFunc BriefRetryDialWithContext(DialWithContextFunc dial, Clock& clock) {
  Clock* clk = &clock;
  return [dial = std::move(dial), clk](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
    constexpr int kMaxRetries = 3;
    const Duration kWindow = kSecond;
    const SteadyTime start = clk->SteadyNow();
    Duration wait = 100 * kMillisecond;
    for (int retry = 0;; ++retry) {
      auto [c, err] = dial(ctx);
      if (!err) return {c, {}};
      if (errors::Is(err, Canceled()) || errors::Is(err, DeadlineExceeded())) {
        return {nullptr, err};
      }
      // Gives up when the next wait would pass the window. Dials of 200 ms each end at 200, 500
      // and 900 ms; 900 + 400 exceeds 1000, so the third error is returned.
      if (retry == kMaxRetries || SubSteady(clk->SteadyNow(), start) + wait > kWindow) {
        return {nullptr, err};
      }
      if (Error e = clk->Sleep(ctx, wait)) return {nullptr, e};
      wait = wait * 2;
    }
  };
}

}  // namespace quelt::netutil
