#pragma once
// Structured log messages for the log server: the message, the logger that makes messages from
// log calls, and the buffer that queues them for a slow or absent sink.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/base/any.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace quelt::logger {

// One log line as the log server receives it. A plain value.
struct Message {
  std::string Identifier;   // which process sent it
  std::string LogName;      // which log it belongs to
  std::string Message;      // the formatted line
  std::optional<Any> Data;  // an attached value, sent as JSON; absent when nullopt

  // "identifier: logname: message", leaving out the empty parts; Data is never part of it.
  std::string String() const;
  // {"Identifier":...,"LogName":...,"Message":...,"Data":<json>}, leaving out empty texts and
  // an absent Data. Never fails in practice; the error is there for callers that expect one.
  Result<std::string> MarshalJSON() const;
};

// The standard JSON encoding of v, or {"error":"Unable to convert data to JSON"} when v has no
// JSON form. Never fails. Numbers, booleans and null as themselves (floats in their shortest
// form, NaN and the infinities have no JSON form), texts as JSON strings with <, > and &
// escaped, bytes as a base64 string, a time as an RFC 3339 string with nanoseconds, a
// duration as its count of nanoseconds, an error as {} (as Go encodes its error values), an
// object through its JSONMarshaler capability (the text must be valid JSON; it is compacted),
// any other object has no JSON form.
std::string MarshalJSONData(const Any& v);

// The capability of an Object (or an ErrorImpl) to give its own JSON encoding.
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual Result<std::string> MarshalJSON() const = 0;
};

// Data that is already JSON text, attached as it is (after validation and compaction); an
// empty text stands for null. Immutable.
class RawJSON final : public Object, public JSONMarshaler {
 public:
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  static std::shared_ptr<const RawJSON> New(std::string text) {
    return std::make_shared<const RawJSON>(std::move(text));
  }

  std::string TypeName() const override { return "json.RawMessage"; }
  std::string DefaultText() const override { return text_; }
  Result<std::string> MarshalJSON() const override;

 private:
  const std::string text_;
};

// The destination of a Logger.
using MessageFunc = std::function<Error(const Context&, const Message&)>;

// A message sink. A sink may also offer log::closer-like closing through Closer.
class LogMessager {
 public:
  virtual ~LogMessager() = default;
  virtual Error LogMessage(const Context& ctx, const Message& m) = 0;
};

// The optional closing capability of a sink, probed with dynamic_cast.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Turns log calls into Messages with a fixed identifier and log name and hands them to its
// MessageFunc. Immutable, usable from any thread. An absent Logger is a null
// std::shared_ptr<Logger>; a Logger without a MessageFunc silently does nothing. Is a
// log::Interface (Printf) with Print and Println; it offers no Close.
class Logger final : public log::Interface, public log::printer, public log::printlner {
 public:
  Logger(std::string identifier, std::string logName, MessageFunc f);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static std::shared_ptr<Logger> New(std::string identifier, std::string logName, MessageFunc f);

  const std::string& Identifier() const { return identifier_; }
  const std::string& LogName() const { return logName_; }

  // The context forms return the sink's error, or "panic in MessageFunc: %s" when it throws.
  Error PrintfContextV(const Context& ctx, std::string_view format, std::span<const Any> args);
  Error PrintContextV(const Context& ctx, std::span<const Any> values);
  Error PrintlnContextV(const Context& ctx, std::span<const Any> values);
  Error JSONContextV(const Context& ctx, const Any& data, std::string_view format,
                     std::span<const Any> args);

  template <class... Args>
  Error PrintfContext(const Context& ctx, std::string_view format, Args&&... args) {
    const Any vs[] = {Any(std::forward<Args>(args))..., Any()};
    return PrintfContextV(ctx, format, std::span<const Any>(vs, sizeof...(Args)));
  }
  template <class... Args>
  Error PrintContext(const Context& ctx, Args&&... args) {
    const Any vs[] = {Any(std::forward<Args>(args))..., Any()};
    return PrintContextV(ctx, std::span<const Any>(vs, sizeof...(Args)));
  }
  template <class... Args>
  Error PrintlnContext(const Context& ctx, Args&&... args) {
    const Any vs[] = {Any(std::forward<Args>(args))..., Any()};
    return PrintlnContextV(ctx, std::span<const Any>(vs, sizeof...(Args)));
  }
  template <class... Args>
  Error JSONContext(const Context& ctx, const Any& data, std::string_view format, Args&&... args) {
    const Any vs[] = {Any(std::forward<Args>(args))..., Any()};
    return JSONContextV(ctx, data, format, std::span<const Any>(vs, sizeof...(Args)));
  }
  template <class... Args>
  void JSON(const Any& data, std::string_view format, Args&&... args) {
    (void)JSONContext(Background(), data, format, std::forward<Args>(args)...);
  }
  // Printf comes from log::Interface.
  template <class... Args>
  void Print(Args&&... args) {
    (void)PrintContext(Background(), std::forward<Args>(args)...);
  }
  template <class... Args>
  void Println(Args&&... args) {
    (void)PrintlnContext(Background(), std::forward<Args>(args)...);
  }

  // log::Interface, log::printer, log::printlner: the errors are dropped.
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  void PrintV(std::span<const Any> values) override;
  void PrintlnV(std::span<const Any> values) override;

  // Logger{Identifier: "<identifier>", LogName: "<logname>"}, nothing escaped.
  std::string String() const;

 private:
  Error send(const Context& ctx, std::string text, std::optional<Any> data);

  const std::string identifier_;
  const std::string logName_;
  const MessageFunc f_;
};

// The identifier and log name of a Logger that may be absent ("" for null).
std::string Identifier(const std::shared_ptr<Logger>& l);
std::string LogName(const std::shared_ptr<Logger>& l);
std::string String(const std::shared_ptr<Logger>& l);

// The settings of a Buffer, with their defaults.
struct bufferOptions {
  size_t BufferSize = 1024;
  std::chrono::nanoseconds BufferTimeout = std::chrono::milliseconds(3);
  std::chrono::nanoseconds SendTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds FlushTimeout = std::chrono::seconds(10);
};

// Changes one field of the options when applied.
using BufferOption = std::function<void(bufferOptions&)>;
BufferOption WithBufferSize(size_t n);
BufferOption WithBufferTimeout(std::chrono::nanoseconds d);
BufferOption WithSendTimeout(std::chrono::nanoseconds d);
BufferOption WithFlushTimeout(std::chrono::nanoseconds d);

class bufferState;

// An asynchronous sink: LogMessage queues (waiting at most the buffer timeout for room, never for
// the sink), one worker thread forwards the queue to the sink in order, each send bounded by the
// send timeout; what the sink rejects is lost. The Buffer owns its sink: the worker closes it
// (when it is a Closer) once the queue is drained. Close stops accepting, waits up to the flush
// timeout for the drain and returns the sink's closing error, or "close timed out" (the worker
// then finishes in the background); later Closes return the same at once. Any number of threads
// may log at once; Close gets in promptly under steady logging.
//
// Errors of LogMessage: "uninitialised buffer" (absent), "connection closed" (after Close),
// "dropping message" (no room within the buffer timeout or before ctx ended). A full queue with
// a zero buffer timeout drops the message without an error.
//
// A handle: default-constructed it is absent (Close gives no error). Copies share one buffer.
// Destroying the last handle does not close it: call Close. A null sink is a programmer error.
class Buffer : public LogMessager, public Closer {
 public:
  Buffer() = default;

  static Buffer NewBuffer(std::shared_ptr<LogMessager> sink, std::vector<BufferOption> opts = {});

  Error LogMessage(const Context& ctx, const Message& m) override;
  // A Logger whose MessageFunc is this buffer's LogMessage.
  std::shared_ptr<Logger> NewLogger(std::string identifier, std::string logName) const;
  Error Close() override;

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::shared_ptr<bufferState> s_;
};

}  // namespace quelt::logger
