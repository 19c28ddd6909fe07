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
// Only what the tests read of every element: an answer fetched ahead and never read stays
// waiting (and holds up what is fetched ahead after it) until it is too old to serve. A test
// that fails turns the element away before the later tests read anything, so only the first
// test's reads are sure; a matching element's row reads the rest.
void WalkHint::add(const ElementQuery& query) {
  if (query.role) {
    role_ = true;
  } else if (query.subrole) {
    subrole_ = true;
  } else if (query.title) {
    title_ = true;
  } else if (query.description) {
    description_ = true;
  } else if (query.value || query.text) {
    // The labels, then the value, whose protection is decided by the role, subrole and label.
    role_ = subrole_ = title_ = description_ = value_ = true;
  } else if (query.enabled) {
    enabled_ = true;
  } else if (query.focused) {
    focused_ = true;
  }
}

void WalkHint::give(platform::Accessibility& ax, std::span<const Element> elements, int64_t depth, int64_t maxDepth,
                    size_t budget) const {
  if (elements.empty() || budget == 0) return;
  std::string_view attributes[9];
  size_t n = 0;
  if (role_) attributes[n++] = ax::kRole;
  if (subrole_) attributes[n++] = ax::kSubrole;
  if (title_) attributes[n++] = ax::kTitle;
  if (description_) attributes[n++] = ax::kDescription;
  if (value_) attributes[n++] = ax::kValue;
  if (enabled_) attributes[n++] = ax::kEnabled;
  if (focused_) attributes[n++] = ax::kFocused;
  if (depth < maxDepth) attributes[n++] = ax::kChildren;
  const size_t tested = std::min(elements.size(), budget);
  ax.prefetchAttributes(elements.first(tested), std::span<const std::string_view>(attributes, n), false,
                        platform::PrefetchReach{std::max<int64_t>(0, maxDepth - depth), budget - tested});
}

}  // namespace deskhand
