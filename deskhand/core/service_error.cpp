/*
 * Settles a failure's text once, when it is built: the message given to it, or else a generic
 * sentence made from domain and code. The constructors taking a declaration delegate to the first
 * one.
 */
#include "deskhand/core/service_error.h"

namespace deskhand {

std::string genericErrorText(const std::string& domain, int64_t code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

ServiceError::ServiceError(std::string domain, int64_t code, std::optional<std::string> message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {
  // Reads the members because the parameters have been moved from.
  text_ = message_ ? *message_ : genericErrorText(domain_, code_);
}

namespace {
// An empty declared message becomes nullopt, which selects the generic sentence.
std::optional<std::string> declaredMessage(const ErrorCode& error) {
  if (error.message.empty()) return std::nullopt;
  return std::string(error.message);
}
}  // namespace

ServiceError::ServiceError(const ErrorCode& error)
    : ServiceError(std::string(error.domain), error.code, declaredMessage(error)) {}

ServiceError::ServiceError(const ErrorCode& error, std::string message)
    : ServiceError(std::string(error.domain), error.code, std::move(message)) {}

}  // namespace deskhand
