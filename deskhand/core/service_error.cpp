#include "deskhand/core/service_error.h"

namespace deskhand {

std::string genericErrorText(const std::string& domain, int64_t code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

ServiceError::ServiceError(std::string domain, int64_t code, std::optional<std::string> message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {
  text_ = message_ ? *message_ : genericErrorText(domain_, code_);
}

ServiceError::ServiceError(ComputerUseError code, std::optional<std::string> message)
    : ServiceError(kComputerUseDomain, static_cast<int64_t>(code), std::move(message)) {}

ServiceError::ServiceError(RemoteDisplayError code, std::string message)
    : ServiceError(kRemoteDisplayDomain, static_cast<int64_t>(code), std::move(message)) {}

}  // namespace deskhand
