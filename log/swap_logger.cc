/*
 * Lets the destination of a logger be replaced while other threads log through it, without a lock.
 * Swap pushes a new record onto a linked list with release order, and readers load its head with
 * acquire order, so they see a filled record. BasicLogable wraps such a logger for classes that
 * offer Log and SetLogger.
 */
#include "log/log.h"

namespace quelt::log {

SwapLogger::~SwapLogger() {
  const record* r = current_.load(std::memory_order_acquire);
  while (r != nullptr) {
    // Read before the delete, which frees the link.
    const record* previous = r->previous;
    delete r;
    r = previous;
  }
}

void SwapLogger::Swap(std::shared_ptr<Interface> l) {
  auto* r = new record{std::move(l), current_.load(std::memory_order_relaxed)};
  // The chain through previous owns every record ever installed; readers may still hold any of
  // them.
  while (!current_.compare_exchange_weak(r->previous, r, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
}

std::shared_ptr<Interface> SwapLogger::Unwrap() const {
  const record* r = current_.load(std::memory_order_acquire);
  return r != nullptr ? r->l : Discard();
}

// The bare pointer spares a reference count on each line. It stays valid after a Swap because old
// records live until the destructor.
Interface* SwapLogger::unwrapBorrowed() const {
  const record* r = current_.load(std::memory_order_acquire);
  return r != nullptr ? r->l.get() : Discard().get();
}

bool SwapLogger::loggingToDiscard() const {
  const record* r = current_.load(std::memory_order_acquire);
  return r == nullptr || isLoggingToDiscard(r->l.get());
}

void SwapLogger::PrintfV(std::string_view format, std::span<const Any> args) {
  // Nested SwapLoggers are followed down to the real destination, so that the discard check and
  // the call use the same logger even if a Swap comes between.
  Interface* dest = unwrapBorrowed();
  while (auto* s = dynamic_cast<SwapLogger*>(dest)) dest = s->unwrapBorrowed();
  if (isLoggingToDiscard(dest)) return;
  dest->PrintfV(format, args);
}

void SwapLogger::PrintV(std::span<const Any> args) { print(unwrapBorrowed(), args); }

void SwapLogger::PrintlnV(std::span<const Any> args) { println(unwrapBorrowed(), args); }

Error SwapLogger::Close() {
  const record* r = current_.load(std::memory_order_acquire);
  return r != nullptr ? closeLog(r->l) : Error();
}

BasicLogable::BasicLogable() : l_(std::make_shared<SwapLogger>()) {}

std::shared_ptr<Interface> BasicLogable::Log() const {
  return l_ != nullptr ? std::shared_ptr<Interface>(l_) : Discard();
}

void BasicLogable::SetLogger(std::shared_ptr<Interface> l) {
  if (l_ != nullptr) l_->Swap(std::move(l));
}

}  // namespace quelt::log
