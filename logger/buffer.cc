#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "logger/logger.h"
#include "platform/base/chan.h"
#include "platform/base/process.h"
#include "platform/base/rw_mutex.h"

namespace quelt::logger {
namespace {

const Error& errUninitialised() {
  static const Error* const err = new Error(errors::Sentinel("uninitialised buffer"));
  return *err;
}

const Error& errConnectionClosed() {
  static const Error* const err = new Error(errors::Sentinel("connection closed"));
  return *err;
}

const Error& errDroppingMessage() {
  static const Error* const err = new Error(errors::Sentinel("dropping message"));
  return *err;
}

const Error& errCloseTimedOut() {
  static const Error* const err = new Error(errors::Sentinel("close timed out"));
  return *err;
}

Duration toDuration(std::chrono::nanoseconds d) { return Duration(d.count()); }

}  // namespace

class bufferState {
 public:
  bufferState(std::shared_ptr<LogMessager> s, const bufferOptions& o)
      : bufferTimeout(o.BufferTimeout),
        flushTimeout(o.FlushTimeout),
        sendTimeout(o.SendTimeout),
        sink(std::move(s)),
        msgC(o.BufferSize) {}

  // Constant after construction.
  const std::chrono::nanoseconds bufferTimeout;
  const std::chrono::nanoseconds flushTimeout;
  const std::chrono::nanoseconds sendTimeout;
  const std::shared_ptr<LogMessager> sink;
  Chan<Message> msgC;
  Chan<bool> doneC{0};  // closed by the worker once the queue is drained
  Chan<Error> errC{1};  // the sink's closing error, if any; closed by the worker after it

  RWMutex m;
  // Guarded by m (the shared side suffices to read isClosed and to send into msgC).
  bool isClosed = false;
  Error closeErr;
  Thread worker;  // joined, or detached after "close timed out", by the first Close
};

namespace {

Error logMessage(bufferState* s, const Context& ctx, const Message& msg) {
  if (!s) return errUninitialised();
  std::shared_lock<RWMutex> lock(s->m);
  if (s->isClosed) return errConnectionClosed();
  if (s->msgC.TrySend(msg)) return {};
  if (s->bufferTimeout <= std::chrono::nanoseconds::zero()) return {};
  auto [waitCtx, cancel] = WithTimeout(ctx, toDuration(s->bufferTimeout));
  Error err = s->msgC.Send(waitCtx, msg);
  cancel();
  return err ? errDroppingMessage() : Error();
}

Error sendToSink(LogMessager& sink, const Context& ctx, const Message& msg) {
  try {
    return sink.LogMessage(ctx, msg);
  } catch (...) {
    return Errorf("panic in MessageFunc: %s", CurrentExceptionText());
  }
}

void work(const std::shared_ptr<bufferState>& s) {
  // Runs however the loop ends, so that Close never waits for a worker that is gone.
  struct finish {
    bufferState& s;
    ~finish() {
      s.doneC.Close();
      if (auto* c = dynamic_cast<Closer*>(s.sink.get())) {
        Error err;
        try {
          err = c->Close();
        } catch (...) {
          err = Errorf("panic in MessageFunc: %s", CurrentExceptionText());
        }
        if (err) (void)s.errC.TrySend(err);
      }
      s.errC.Close();
    }
  } done{*s};
  for (;;) {
    RecvResult<Message> r = s->msgC.Recv(Background());
    if (!r.value) return;
    auto [ctx, cancel] = WithTimeout(Background(), toDuration(s->sendTimeout));
    (void)sendToSink(*s->sink, ctx, *r.value);  // a rejected message is lost, by design
    cancel();
  }
}

}  // namespace

BufferOption WithBufferSize(size_t n) {
  return [n](bufferOptions& o) { o.BufferSize = n; };
}
BufferOption WithBufferTimeout(std::chrono::nanoseconds d) {
  return [d](bufferOptions& o) { o.BufferTimeout = d; };
}
BufferOption WithSendTimeout(std::chrono::nanoseconds d) {
  return [d](bufferOptions& o) { o.SendTimeout = d; };
}
BufferOption WithFlushTimeout(std::chrono::nanoseconds d) {
  return [d](bufferOptions& o) { o.FlushTimeout = d; };
}

Buffer Buffer::NewBuffer(std::shared_ptr<LogMessager> sink, std::vector<BufferOption> opts) {
  if (!sink) Panic("logger: NewBuffer needs a sink");
  bufferOptions o;
  for (const BufferOption& opt : opts) {
    if (opt) opt(o);
  }
  Buffer b;
  b.s_ = std::make_shared<bufferState>(std::move(sink), o);
  // The worker shares the state, so that it can finish after Close gave up waiting for it.
  b.s_->worker = Thread("log-buffer", [s = b.s_] { work(s); });
  return b;
}

Error Buffer::LogMessage(const Context& ctx, const Message& m) {
  return logMessage(s_.get(), ctx, m);
}

std::shared_ptr<Logger> Buffer::NewLogger(std::string identifier, std::string logName) const {
  return Logger::New(
      std::move(identifier), std::move(logName),
      [s = s_](const Context& ctx, const Message& m) { return logMessage(s.get(), ctx, m); });
}

Error Buffer::Close() {
  if (!s_) return {};
  bufferState& s = *s_;
  std::unique_lock<RWMutex> lock(s.m);
  if (s.isClosed) return s.closeErr;
  s.isClosed = true;
  s.msgC.Close();
  auto [ctx, cancel] = WithTimeout(Background(), toDuration(s.flushTimeout));
  RecvResult<bool> done = s.doneC.Recv(ctx);
  cancel();
  if (done.err) {
    s.closeErr = errCloseTimedOut();
    s.worker.Detach();
  } else {
    RecvResult<Error> closed = s.errC.Recv(Background());
    s.closeErr = closed.value ? *closed.value : Error();
    s.worker.Join();
  }
  return s.closeErr;
}

}  // namespace quelt::logger
