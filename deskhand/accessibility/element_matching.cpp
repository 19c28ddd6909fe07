// Matching one element against an element query.

#include "deskhand/accessibility/element_matching.h"

#include "deskhand/core/unicode_text.h"

namespace deskhand {

std::string roleKey(std::string_view role) {
  std::string lower = unicodeLowercase(role);
  if (lower.rfind("ax", 0) != 0) lower.insert(0, "ax");
  return lower;
}

bool containsFolded(std::string_view haystack, const std::string& lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  if (haystack.empty()) return false;
  return canonicallyContains(unicodeLowercase(haystack), lowerNeedle);
}

bool matches(const ElementQuery& query, ElementFacts& facts) {
  if (query.role && roleKey(facts.role()) != *query.role) return false;
  if (query.subrole && roleKey(facts.subrole()) != *query.subrole) return false;
  if (query.title && !containsFolded(facts.title(), *query.title)) return false;
  if (query.description && !containsFolded(facts.description(), *query.description)) return false;
  if (query.value) {
    const std::optional<std::string>& value = facts.value();
    if (!value || !containsFolded(*value, *query.value)) return false;
  }
  if (query.text) {
    bool found = containsFolded(facts.title(), *query.text) || containsFolded(facts.description(), *query.text) ||
        containsFolded(facts.help(), *query.text);
    if (!found) {
      const std::optional<std::string>& value = facts.value();
      found = value && containsFolded(*value, *query.text);
    }
    if (!found) return false;
  }
  if (query.enabled && facts.enabled() != *query.enabled) return false;
  if (query.focused && facts.focused() != *query.focused) return false;
  return true;
}
}  // namespace deskhand
