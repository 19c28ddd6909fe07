#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace deskhand {

inline constexpr std::string_view kComputerUseDomain = "ComputerUse";

// One failure a method can answer with: its domain, its code and the message it carries. The
// feature that raises a failure declares it (in its *_errors.h) and registers it with its
// methods; a code names one failure, and where several methods share a code they share the
// declaration. A message that names something (an application, a window) is composed where
// the failure is raised, and the declaration's comment shows it.
struct ErrorCode {
  std::string_view domain;
  int64_t code;
  std::string_view message;  // the fixed text; empty: none, or composed where raised
  // The code is shared with another feature's failure of the same meaning (where the layers
  // keep the two features apart); only shared declarations may carry the same code.
  bool shared = false;
};
inline constexpr bool kSharedCode = true;

// The kernel's own failures.
inline constexpr ErrorCode kUnexpectedError{kComputerUseDomain, 0, ""};  // no ServiceError, nothing to tell
inline constexpr ErrorCode kUnknownMethod{kComputerUseDomain, 404, ""};  // "Unknown method NAME"
// "The desktop is gone: ...": every request once the service's display died (the process then
// exits, status 3).
inline constexpr ErrorCode kDesktopGone{kComputerUseDomain, 48, ""};
inline constexpr const ErrorCode* kKernelErrors[] = {&kUnexpectedError, &kUnknownMethod, &kDesktopGone};

// A method failure. Only the message reaches the host; a failure without a message of its
// own is described by a generic sentence naming its domain and code.
class ServiceError : public std::exception {
 public:
  ServiceError(std::string domain, int64_t code, std::optional<std::string> message = std::nullopt);
  // The declared failure with its declared message (the generic sentence when it has none).
  explicit ServiceError(const ErrorCode& error);
  // The declared failure with a message composed where it is raised.
  ServiceError(const ErrorCode& error, std::string message);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::optional<std::string>& ownMessage() const { return message_; }
  // The text sent as the response's "error".
  const std::string& message() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // Whether this is that declared failure (its domain and code).
  bool is(const ErrorCode& error) const { return code_ == error.code && domain_ == error.domain; }

 private:
  std::string domain_;
  int64_t code_;
  std::optional<std::string> message_;
  std::string text_;
};

// "The operation couldn’t be completed. (DOMAIN error CODE.)"
std::string genericErrorText(const std::string& domain, int64_t code);

}  // namespace deskhand
