#pragma once

// printf-style formatting over dynamic values, in Go's fmt dialect: %s %d %v %T %q %w %x %f %%
// with flags, width and precision. A wrong verb, a missing or an extra argument never fails: it
// is shown in the text as %!d(string=x), %!s(MISSING) or %!(EXTRA string=x).

#include <span>
#include <string>
#include <string_view>

#include "platform/base/any.h"
#include "platform/base/error.h"

namespace quelt {

std::string SprintfV(std::string_view format, std::span<const Any> args);

template <class... Args>
std::string Sprintf(std::string_view format, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfV(format, {});
  } else {
    const Any values[] = {Any(std::forward<Args>(args))...};
    return SprintfV(format, values);
  }
}

// An error whose text is the formatted message. With %w the error argument it names stays
// reachable through errors::Unwrap, Is and As (%w prints as %v).
Error ErrorfV(std::string_view format, std::span<const Any> args);

template <class... Args>
Error Errorf(std::string_view format, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfV(format, {});
  } else {
    const Any values[] = {Any(std::forward<Args>(args))...};
    return ErrorfV(format, values);
  }
}

// The default form of a value, as %v prints it: "<nil>", "true", "42", "1e+06", "[1 2]" for
// bytes, the text, a time's String, a duration's String, an error's message, an object's String
// or DefaultText.
std::string FormatValue(const Any& value);

// Go's fmt.Sprint / fmt.Sprintln: default forms, with a space between two operands when neither
// is text (Sprint) or always (Sprintln, which also appends a newline).
std::string SprintV(std::span<const Any> args);
std::string SprintlnV(std::span<const Any> args);

}  // namespace quelt
