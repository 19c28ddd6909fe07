#include "deskhand/platform/trace_redaction.h"

#include <string_view>

#include "deskhand/platform/ax_names.h"

namespace deskhand::platform {

namespace {

std::string stringAttribute(Accessibility& ax, const Element& element, const std::string& attribute,
                            int32_t* error = nullptr) {
  AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (error) *error = result.error;
  if (result.error != kAXErrorSuccess) return "";
  if (const auto* s = std::get_if<std::string>(&result.value)) return *s;
  if (error) *error = kAXErrorFailure;
  return "";
}

// Unicode scalars of well-formed UTF-8 (a stray byte counts as one).
int64_t scalarCount(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

RedactionFacts readRedactionFacts(Accessibility& ax, const Element& element) {
  RedactionFacts facts;
  if (!element) {
    facts.error = kAXErrorIllegalArgument;
    return facts;
  }
  facts.role = stringAttribute(ax, element, ax::kRole, &facts.error);
  // An element without a role is judged by its labels; one that cannot be read is not judged.
  if (facts.error == kAXErrorNoValue || facts.error == kAXErrorAttributeUnsupported) facts.error = kAXErrorSuccess;
  if (facts.error != kAXErrorSuccess) return facts;
  facts.subrole = stringAttribute(ax, element, ax::kSubrole);
  facts.title = stringAttribute(ax, element, ax::kTitle);
  facts.description = stringAttribute(ax, element, ax::kDescription);
  facts.help = stringAttribute(ax, element, ax::kHelp);
  return facts;
}

RedactionFacts readFocusedRedactionFacts(Accessibility& ax, int32_t pid) {
  Element from = pid != 0 ? ax.applicationElement(pid) : ax.systemWideElement();
  AttributeResult focused = ax.copyAttributeValue(from, ax::kFocusedUIElement);
  RedactionFacts facts;
  if (focused.error != kAXErrorSuccess) {
    facts.error = focused.error;
    return facts;
  }
  const auto* element = std::get_if<Element>(&focused.value);
  if (!element || !*element) {
    facts.error = kAXErrorNoValue;
    return facts;
  }
  return readRedactionFacts(ax, *element);
}

bool tracedAsProtected(const RedactionFacts& facts, const ProtectedElementRule& rule) {
  if (facts.error == kAXErrorNoValue) return false;  // nothing has the focus
  if (facts.error != kAXErrorSuccess) return true;
  if (rule) return rule(facts);
  return asciiEqualsIgnoringCase(facts.role, ax::kSecureTextFieldSubrole) ||
         asciiEqualsIgnoringCase(facts.subrole, ax::kSecureTextFieldSubrole);
}

bool setCarriesSecret(const std::string& attribute, const AttributeValue& value) {
  if (attribute == ax::kValue) return true;
  return std::holds_alternative<std::string>(value) || std::holds_alternative<std::vector<std::string>>(value);
}

void redactSetEntry(boost::json::object& entry, const AttributeValue& value) {
  entry["value"] = kTraceProtected;
  if (const auto* s = std::get_if<std::string>(&value)) {
    entry["characters"] = scalarCount(*s);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    entry["items"] = static_cast<int64_t>(list->size());
  }
}

void redactKeyPostEntry(boost::json::object& entry) {
  if (entry.contains("keyCode")) entry["keyCode"] = kTraceProtected;
  if (const boost::json::value* unicode = entry.if_contains("unicode")) {
    int64_t characters = unicode->is_string() ? scalarCount(unicode->get_string()) : 0;
    entry["unicode"] = kTraceProtected;
    entry["characters"] = characters;
  }
  if (const boost::json::value* flags = entry.if_contains("flags")) {
    uint64_t bits = flags->is_uint64() ? flags->get_uint64() : flags->is_int64() ? static_cast<uint64_t>(flags->get_int64()) : 0;
    entry["flags"] = bits & kShortcutModifierFlags;
  }
}

}  // namespace deskhand::platform
