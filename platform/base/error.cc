/*
 * Supplies the plain-text error, the printing of errors, the panic path and the walk along a chain
 * of causes. The chain is followed through Unwrap, whose default returns a null Error and so ends
 * the walk. Printing and walking both accept null, the value for success.
 */
#include "platform/base/error.h"

#include <exception>
#include <ostream>

namespace quelt {

Error ErrorImpl::Unwrap() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }
std::string ErrorImpl::TypeName() const { return "*errors.errorString"; }

void PrintTo(const Error& err, std::ostream* os) { *os << err; }

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.Message() : std::string("<nil>"));
}

void Panic(std::string message) { throw PanicError(std::move(message)); }

std::string CurrentExceptionText() {
  try {
    // The rethrow lets the handlers sort the active exception by type; with none active, a bare
    // throw calls std::terminate.
    throw;
  } catch (const PanicError& p) {
    return p.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace errors {
namespace {

class textError final : public ErrorImpl {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error New(std::string text) { return Make<textError>(std::move(text)); }

Error Sentinel(std::string text) {
  const auto* impl = new textError(std::move(text));  // never freed, by design
  // The aliasing constructor with an empty owner: a handle without a control block.
  return Error(std::shared_ptr<const ErrorImpl>(std::shared_ptr<const ErrorImpl>(), impl));
}

Error Unwrap(const Error& err) { return err ? err.Impl()->Unwrap() : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Impl()->Unwrap()) {
    // Identity or the error's own Is suffices at each level, starting with err itself.
    if (e == target || e.Impl()->Is(target)) return true;
  }
  return false;
}

}  // namespace errors
}  // namespace quelt
