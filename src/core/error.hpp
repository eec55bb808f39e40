#pragma once
// Error values: a message and an optional cause. The text of an error is its message followed by
// ": " and the cause's text, so "failed to dial" wrapping "connection refused" reads
// "failed to dial: connection refused"; the cause stays retrievable.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vorn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The message without the cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  // Message and causes joined with ": ".
  std::string text() const { return cause_ ? message_ + ": " + cause_->text() : message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Error("...") from a format string.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error that wraps `cause` under a formatted message: wrapf(cause, "failed to dial {}", host).
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Error> : fmt::formatter<std::string> {
  auto format(const vorn::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
