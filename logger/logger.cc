/*
 * Turns log calls into Messages and hands them to the MessageFunc on the calling thread. The
 * printing forms reduce their arguments to one formatted text and meet in send, the single place
 * that calls the function. The void forms use the background context and drop the error. Nothing
 * is locked here, so calls from several threads can reach the MessageFunc at the same time.
 */
#include "logger/logger.h"

#include <memory>
#include <string>
#include <utility>

#include "bytesbuffer/bytesbuffer.h"

namespace quelt::logger {
namespace {

// "%v %v ... %v", one verb per value.
std::string verbsFor(size_t n) {
  std::string format;
  // Three values give "%v %v %v", 8 characters within the 9 reserved; no values give an empty
  // format.
  format.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) format.push_back(' ');
    format.append("%v");
  }
  return format;
}

}  // namespace

Logger::Logger(std::string identifier, std::string logName, MessageFunc f)
    : identifier_(std::move(identifier)), logName_(std::move(logName)), f_(std::move(f)) {}

std::shared_ptr<Logger> Logger::New(std::string identifier, std::string logName, MessageFunc f) {
  return std::make_shared<Logger>(std::move(identifier), std::move(logName), std::move(f));
}

Error Logger::send(const Context& ctx, std::string text, std::optional<Any> data) {
  if (!f_) return {};
  const Message m{identifier_, logName_, std::move(text), std::move(data)};
  // An exception from the function becomes an error, so it does not reach the code that logs.
  // Formatting happens in the callers, before this block, and is not covered by it.
  try {
    return f_(ctx, m);
  } catch (...) {
    return Errorf("panic in MessageFunc: %s", CurrentExceptionText());
  }
}

Error Logger::PrintfContextV(const Context& ctx, std::string_view format,
                             std::span<const Any> args) {
  // Tested before formatting, so a logger without a function does not pay for building the text.
  if (!f_) return {};
  return send(ctx, SprintfV(format, args), std::nullopt);
}

Error Logger::PrintContextV(const Context& ctx, std::span<const Any> values) {
  if (!f_) return {};
  // The values are arguments and never the format, so a percent sign inside one is printed as it
  // stands.
  return send(ctx, SprintfV(verbsFor(values.size()), values), std::nullopt);
}

Error Logger::PrintlnContextV(const Context& ctx, std::span<const Any> values) {
  // No newline is added; the text is the same as that of Print.
  return PrintContextV(ctx, values);
}

Error Logger::JSONContextV(const Context& ctx, const Any& data, std::string_view format,
                           std::span<const Any> args) {
  if (!f_) return {};
  // Passing data fills the optional, while the other forms pass nullopt for no attachment.
  return send(ctx, SprintfV(format, args), data);
}

void Logger::PrintfV(std::string_view format, std::span<const Any> args) {
  (void)PrintfContextV(Background(), format, args);
}

void Logger::PrintV(std::span<const Any> values) { (void)PrintContextV(Background(), values); }

void Logger::PrintlnV(std::span<const Any> values) { (void)PrintlnContextV(Background(), values); }

std::string Logger::String() const {
  std::unique_ptr<bytesbuffer::Buffer> b = bytesbuffer::New();
  b->Write("Logger{Identifier: \"");
  b->Write(identifier_);
  b->Write("\", LogName: \"");
  b->Write(logName_);
  b->Write("\"}");
  // The text is taken out first, because the next line gives the buffer away.
  std::string text = b->String();
  bytesbuffer::Reuse(std::move(b));
  return text;
}

std::string Identifier(const std::shared_ptr<Logger>& l) {
  return l ? l->Identifier() : std::string();
}

std::string LogName(const std::shared_ptr<Logger>& l) { return l ? l->LogName() : std::string(); }

std::string String(const std::shared_ptr<Logger>& l) {
  // A null logger prints like one with empty names: Logger{Identifier: "", LogName: ""}.
  return l ? l->String() : Logger("", "", nullptr).String();
}

}  // namespace quelt::logger
