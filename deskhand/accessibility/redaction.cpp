/*
 * Decides which values of other applications' elements must stay hidden, by two separate rules.
 * The field rule looks at role and subrole first, and searches the label with a compiled pattern
 * only for text fields. The summary rule looks for fixed words anywhere in role and label, for any
 * kind of element. A caller passes the verdict of a rule to observedAXValue, which then returns a
 * placeholder or performs the read.
 */
#include "deskhand/accessibility/redaction.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"

namespace deskhand {

namespace {

// Labels that mark a text field as holding a secret: English phrases between word boundaries
// (inner separators any run of white space and hyphens), and Chinese terms anywhere.
constexpr const char* kSensitiveLabelPattern =
    "(?:\\b(?:password|passcode|otp|one[\\s-]*time[\\s-]*(?:code|password)|verification[\\s-]*code|"
    "security[\\s-]*code)\\b|\u5bc6\u7801|\u5bc6\u78bc|\u53e3\u4ee4|\u9a8c\u8bc1\u7801|\u9a57\u8b49\u78bc|"
    "\u52a8\u6001\u7801|\u52d5\u614b\u78bc)";

// These names must stay in lower case, because they are compared with a role that has been
// lowercased first.
constexpr std::array<std::string_view, 3> kTextFieldRoles = {"axtextfield", "axtextarea", "axcombobox"};
constexpr std::string_view kSecureRoleLowercase = "axsecuretextfield";

// The pattern is compiled once; a matcher is not thread-safe, so each thread gets its own.
icu::RegexMatcher& sensitiveLabelMatcher() {
  // The pattern is never deleted, since the matchers of all threads refer to it. If the set-up
  // throws, the static stays uninitialised and the next call tries again.
  static const icu::RegexPattern* pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kSensitiveLabelPattern),
                                                      UREGEX_CASE_INSENSITIVE, where, status);
    if (U_FAILURE(status) || !p) throw std::runtime_error("ICU: the sensitive-label pattern does not compile");
    return p;
  }();
  thread_local std::unique_ptr<icu::RegexMatcher> matcher = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(status));
    if (U_FAILURE(status) || !m) throw std::runtime_error("ICU: no matcher for the sensitive-label pattern");
    return m;
  }();
  return *matcher;
}

bool labelLooksSensitive(std::string_view label) {
  if (label.empty()) return false;
  // ICU takes a 32-bit length, so the size is capped before the cast to keep it from turning
  // negative.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(label.data(), static_cast<int32_t>(std::min<size_t>(label.size(), INT32_MAX))));
  icu::RegexMatcher& matcher = sensitiveLabelMatcher();
  matcher.reset(text);
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher.find(0, status) && U_SUCCESS(status);
  // Forget the label: the matcher outlives this call, the text does not.
  static const icu::UnicodeString kNothing;
  // The matcher keeps a reference to its input and not a copy, so the empty text has to be static
  // to outlive this call as well.
  matcher.reset(kNothing);
  return found;
}

}  // namespace

// A secure role or subrole settles the matter whatever the label says. Otherwise the label counts
// only on a text field: "Password" protects an AXTextField, but "Show password" on an AXButton
// does not.
bool isSensitiveAXField(std::string_view role, std::string_view subrole, std::string_view label) {
  const std::string lowerRole = unicodeLowercase(role);
  if (lowerRole == kSecureRoleLowercase) return true;
  if (unicodeLowercase(subrole) == kSecureRoleLowercase) return true;
  bool textField = false;
  for (std::string_view r : kTextFieldRoles) textField = textField || lowerRole == r;
  if (!textField) return false;
  return labelLooksSensitive(label);
}

std::string observedAXValue(bool isProtected, const std::function<std::string()>& read) {
  if (isProtected) return kProtectedPlaceholder;
  return read();
}

const std::vector<std::string>& sensitiveFieldWords() {
  // Entries must be in lower case, as the summary rule lowercases only the text it searches.
  static const std::vector<std::string> words{"password", "passcode", "secret", "token", "api key",
                                              "\u9a8c\u8bc1\u7801", "\u5bc6\u7801", "\u53e3\u4ee4", "\u5bc6\u94a5"};
  return words;
}

bool isSensitiveSummaryField(const std::vector<std::string>& sensitiveFieldWords, std::string_view role,
                             std::string_view label) {
  // This comparison is exact, so a role in other letter case goes on to the word search.
  if (role == ax::kSecureTextFieldSubrole) return true;
  std::string text;
  text.reserve(role.size() + 1 + label.size());
  // The space keeps the end of the role and the start of the label from running together into a
  // word.
  text.append(role).append(" ").append(label);
  const std::string lower = unicodeLowercase(text);
  for (const std::string& word : sensitiveFieldWords) {
    // A match inside a longer word counts: "Secretary" contains "secret" and is treated as
    // sensitive.
    if (canonicallyContains(lower, word)) return true;
  }
  return false;
}

}  // namespace deskhand
