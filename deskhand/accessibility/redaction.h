#pragma once

// What must not be read out of other applications.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace deskhand {

inline constexpr const char* kProtectedPlaceholder = "[protected]";

// The field rule: whether an element's value may not be read at all.
bool isSensitiveAXField(std::string_view role, std::string_view subrole, std::string_view label);

// "[protected]" without calling read when protected, else what read gives.
std::string observedAXValue(bool isProtected, const std::function<std::string()>& read);

// The words that make an element summary sensitive (sensitiveFieldWords): created once, fixed.
const std::vector<std::string>& sensitiveFieldWords();

// The word rule for element summaries, against a list such as sensitiveFieldWords().
bool isSensitiveSummaryField(const std::vector<std::string>& sensitiveFieldWords, std::string_view role,
                             std::string_view label);

}  // namespace deskhand
