/*
 * Pins down both redaction rules with tables of roles and labels, and checks that a protected
 * value is not fetched. The two rules differ on purpose-built cases: "Passwords" passes the field
 * rule, which wants whole words, but is caught by the summary rule, which accepts parts of words.
 */
#include "deskhand/accessibility/redaction.h"

#include <gtest/gtest.h>


namespace deskhand {
namespace {

struct FieldCase {
  const char* role;
  const char* subrole;
  const char* label;
  bool sensitive;
};

TEST(Redaction, FieldRule) {
  // Separators inside a phrase may be missing or mixed, so "onetimepassword" and "One - Time
  // Password" both match. The phrase as a whole needs a word boundary at each end: an underscore
  // is a word character, so "user_password" has none before "password", while the hyphen in
  // "user-password" gives one.
  const FieldCase cases[] = {
      {"axSecureTextField", "", "", true},
      {"AXSECURETEXTFIELD", "", "Name", true},
      {"AXTextField", "AXSecureTextField", "", true},
      {"AXTextField", "axsecuretextfield", "", true},
      {"AXTextField", "", "Password", true},
      {"AXTextField", "", "Passwords", false},
      {"AXTextField", "", "Enter your one-time  code", true},
      {"AXTextField", "", "onetimepassword", true},
      {"AXTextField", "", "One - Time Password", true},
      {"AXTextField", "", "OTP", true},
      {"AXTextField", "", "Your OTP:", true},
      {"AXTextField", "", "OTPs", false},
      {"AXTextField", "", "Security Code", true},
      {"AXTextField", "", "securitycode", true},
      {"AXTextField", "", "passcode", true},
      {"AXTextArea", "", "Verification-Code", true},
      {"AXComboBox", "", "Verification-Code", true},
      {"AXStaticText", "", "Password", false},
      {"AXButton", "", "Show password", false},
      {"AXTextField", "", "\u5bc6\u78bc", true},        // traditional "password"
      {"AXTextField", "", "\u8f93\u5165\u5bc6\u7801", true},  // "enter password", no boundary needed
      {"AXTextField", "", "\u5bc6\u94a5", false},       // "secret key" is not in the pattern
      {"AXTextField", "", "\u52d5\u614b\u78bc", true},
      {"AXTextField", "", "", false},
      {"AXTextField", "", "Username", false},
      // Word boundaries as ICU draws them: letters of other scripts are word characters.
      {"AXTextField", "", "\u00e9password", false},
      {"AXTextField", "", "password\u00e9", false},
      {"AXTextField", "", "user_password", false},
      {"AXTextField", "", "user-password", true},
      {"AXTextField", "", "PASSWORD", true},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(isSensitiveAXField(c.role, c.subrole, c.label), c.sensitive)
        << c.role << " / " << c.subrole << " / " << c.label;
  }
}

TEST(Redaction, ProtectedValueIsNeverRead) {
  // The counter tells a skipped read from one whose result was merely dropped, which the returned
  // text alone could not show.
  int reads = 0;
  auto read = [&] {
    ++reads;
    return std::string();
  };
  EXPECT_EQ(observedAXValue(true, read), "[protected]");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(observedAXValue(false, read), "");
  EXPECT_EQ(reads, 1);
}

TEST(Redaction, SummaryWordRule) {
  const std::vector<std::string>& words = sensitiveFieldWords();
  // "API-Key" is not caught because the listed word has a space and hyphens are not treated as one
  // here. The lowercase secure role fails the exact comparison, and neither it nor "Name" contains
  // a listed word, so the result is false, whereas the field rule ignores case in roles.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"AXSecureTextField", "", true},
      {"axsecuretextfield", "Name", false},
      {"AXTextField", "Passwords", true},
      {"AXTextField", "Secretary", true},
      {"AXTextField", "Tokens", true},
      {"AXTextField", "API Key", true},
      {"AXTextField", "API-Key", false},
      {"AXTextField", "\u5bc6\u94a5", true},
      {"AXButton", "OK", false},
  };
  // The words are passed in as a list, so these results hold for the built-in list and would
  // differ with another.
  for (const auto& [role, label, sensitive] : cases) {
    EXPECT_EQ(isSensitiveSummaryField(words, role, label), sensitive) << role << " / " << label;
  }
}

}  // namespace
}  // namespace deskhand
