#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace deskhand {

inline constexpr const char* kComputerUseDomain = "ComputerUse";
inline constexpr const char* kRemoteDisplayDomain = "RemoteDisplay";

// A method failure. Only the message reaches the host; a failure without a message of its
// own is described by a generic sentence naming its domain and code.
class ServiceError : public std::exception {
 public:
  ServiceError(std::string domain, int64_t code, std::optional<std::string> message = std::nullopt);
  // A "ComputerUse" failure with a message.
  ServiceError(int64_t code, std::string message);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::optional<std::string>& ownMessage() const { return message_; }
  // The text sent as the response's "error".
  const std::string& message() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string domain_;
  int64_t code_;
  std::optional<std::string> message_;
  std::string text_;
};

// "The operation couldn’t be completed. (DOMAIN error CODE.)"
std::string genericErrorText(const std::string& domain, int64_t code);

}  // namespace deskhand
