// Values: reading an element's value, what may be set, and setting values and the focus. A
// set succeeds only once the element shows the value.

#include "deskhand/platform/atspi/atspi_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

namespace {

// How long a set value may take to show (a toolkit may apply it after answering the call).
constexpr auto kValueSettlesWithin = std::chrono::milliseconds(800);
const char* const kBullet = "\u2022";

}  // namespace

AttributeResult AtspiAccessibility::readValue(const ObjectRef& ref) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (b.role == kRolePasswordText) {
    // The secret stays in its application: the field's value is what it shows, a bullet per
    // character.
    AttributeResult count = readCharacterCount(ref);
    if (count.error) return count;
    std::string bullets;
    for (int64_t i = std::get<int64_t>(count.value); i > 0; --i) bullets += kBullet;
    return ok(std::move(bullets));
  }
  if (isToggleRole(b.role)) {
    Out<StateSet> states = bus_.callOne<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return failed(states.error);
    if (states.value.has(kStateIndeterminate)) return ok(int64_t{2});
    return ok(int64_t{states.value.has(kStateChecked) || states.value.has(kStatePressed) ? 1 : 0});
  }
  if ((b.interfaces & kInterfaceValue) && !isTextEntryRole(b.role)) {
    Out<double> out = bus_.getProperty<double>(ref, "org.a11y.atspi.Value", "CurrentValue", parseVariantDouble);
    if (out.error) return failed(out.error);
    return ok(out.value);
  }
  if (b.interfaces & kInterfaceText) {
    Out<std::string> out = wholeText(ref);
    if (out.error) return failed(out.error);
    return ok(std::move(out.value));
  }
  return failed(platform::kAXErrorAttributeUnsupported);
}

// --- Settable tests and sets ---

platform::SettableResult AtspiAccessibility::isAttributeSettable(const Element& element, const std::string& attribute) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return {error, false};
  if (int32_t state = bus_.peerState(ref->bus); state != platform::kAXErrorSuccess) return {state, false};
  Basics b = basics(*ref);
  if (b.error) return {b.error, false};
  if (attribute == "AXValue") {
    if (b.interfaces & kInterfaceEditableText) {
      Out<StateSet> states = bus_.callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
      if (states.error) return {states.error, false};
      return {platform::kAXErrorSuccess, !states.value.has(kStateReadOnly)};
    }
    const bool adjustable = b.role == kRoleSlider || b.role == kRoleSpinButton || b.role == kRoleScrollBar || b.role == 15;
    return {platform::kAXErrorSuccess, (b.interfaces & kInterfaceValue) != 0 && adjustable};
  }
  if (attribute == "AXFocused") {
    Out<StateSet> states = bus_.callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return {states.error, false};
    return {platform::kAXErrorSuccess, (b.interfaces & kInterfaceComponent) && states.value.has(kStateFocusable)};
  }
  if (attribute == "AXSelectedTextRange") {
    if (!(b.interfaces & kInterfaceText)) return {platform::kAXErrorSuccess, false};
    if (b.interfaces & kInterfaceEditableText) return {platform::kAXErrorSuccess, true};
    Out<StateSet> states = bus_.callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return {states.error, false};
    return {platform::kAXErrorSuccess, states.value.has(kStateSelectableText)};
  }
  return {platform::kAXErrorSuccess, false};
}

int32_t AtspiAccessibility::setAttributeValue(const Element& element, const std::string& attribute,
                                              const AttributeValue& value) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return error;
  if (int32_t state = bus_.peerState(ref->bus); state != platform::kAXErrorSuccess) return state;
  dropFetched(ref->bus);
  if (attribute == "AXValue") return setValue(*ref, value);
  if (attribute == "AXFocused") {
    const bool* focus = std::get_if<bool>(&value);
    if (!focus) return platform::kAXErrorIllegalArgument;
    return *focus ? grabFocus(*ref) : platform::kAXErrorSuccess;
  }
  if (attribute == "AXSelectedTextRange") return setTextRange(*ref, value);
  return platform::kAXErrorAttributeUnsupported;
}

int32_t AtspiAccessibility::grabFocus(const ObjectRef& ref) {
  // GrabFocus of GTK 3 (and of the other toolkits on the ATK bridge) presents the element's
  // window (gtk_window_present): in a window that is not the active one it would take the front
  // from whoever has it. There the focus is moved only by a toolkit that does it without
  // activating the window (Qt); elsewhere the step is left out and answered as not done, and the
  // element takes the focus when the person next activates its window.
  std::optional<AppInfo> app = bus_.appInfo(ref.bus);
  if (!app || !app->focusesInBackground) {
    std::optional<ObjectRef> top = ref.isRoot() ? std::nullopt : topLevelOf(ref);
    if (!top) return platform::kAXErrorCannotComplete;
    Out<StateSet> states = bus_.callOne<StateSet>(*top, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return states.error;
    if (!states.value.has(kStateActive)) return platform::kAXErrorCannotComplete;
  }
  Out<bool> out = bus_.callOne<bool>(ref, "org.a11y.atspi.Component", "GrabFocus", noArgs(), parseBool);
  if (out.error) return out.error;
  return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

int32_t AtspiAccessibility::setValue(const ObjectRef& ref, const AttributeValue& value) {
  Basics b = basics(ref);
  if (b.error) return b.error;
  std::string text;
  double number = 0;
  bool isNumber = false;
  if (auto* s = std::get_if<std::string>(&value)) {
    text = *s;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    isNumber = !text.empty() && end && *end == '\0' && std::isfinite(number);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    number = static_cast<double>(*i);
    text = std::to_string(*i);
    isNumber = true;
  } else if (auto* d = std::get_if<double>(&value)) {
    number = *d;
    text = std::to_string(*d);
    isNumber = std::isfinite(*d);
  } else if (auto* flag = std::get_if<bool>(&value)) {
    number = *flag ? 1 : 0;
    text.assign(1, *flag ? '1' : '0');
    isNumber = true;
  } else {
    return platform::kAXErrorIllegalArgument;
  }
  // A toolkit may accept a set and change nothing (GTK 3 answers true whatever happened; a web
  // page's field may ignore it): the value is read back, and the set succeeds only once the
  // element shows it. The read-back waits a moment for toolkits that apply it asynchronously.
  auto settled = [&] {
    const auto deadline = Clock::now() + kValueSettlesWithin;
    for (;;) {
      ValueCheck check = valueIsThere(ref, b.role, b.interfaces, text, number, isNumber);
      if (check != ValueCheck::notThere || Clock::now() >= deadline) return check;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (b.interfaces & kInterfaceEditableText) {
    Out<bool> out = bus_.callOne<bool>(ref, "org.a11y.atspi.EditableText", "SetTextContents",
                                  [text](sd_bus_message* m) { return sd_bus_message_append(m, "s", text.c_str()); },
                                  parseBool);
    if (out.error && out.error != platform::kAXErrorAttributeUnsupported) return out.error;
    bool accepted = !out.error && out.value;
    ValueCheck check = settled();
    if (check == ValueCheck::there || (check == ValueCheck::unknown && accepted)) return platform::kAXErrorSuccess;
    // What the other text widgets take: the old text deleted, the new one inserted (the length in
    // bytes, as the bridge hands it on).
    Out<int32_t> count = bus_.getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
    if (count.error) return accepted ? platform::kAXErrorFailure : count.error;
    Out<bool> deleted = bus_.callOne<bool>(ref, "org.a11y.atspi.EditableText", "DeleteText",
                                      twoIntArgs(0, std::max(count.value, 0)), parseBool);
    if (deleted.error == platform::kAXErrorCannotComplete) return deleted.error;
    const int32_t bytes = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    Out<bool> inserted = bus_.callOne<bool>(
        ref, "org.a11y.atspi.EditableText", "InsertText",
        [&text, bytes](sd_bus_message* m) { return sd_bus_message_append(m, "isi", 0, text.c_str(), bytes); }, parseBool);
    if (inserted.error == platform::kAXErrorCannotComplete) return inserted.error;
    const bool insertAccepted = !inserted.error && inserted.value;
    check = settled();
    if (check == ValueCheck::there || (check == ValueCheck::unknown && insertAccepted)) return platform::kAXErrorSuccess;
    // Taken but not there: a failure; refused by every call: as the toolkit said.
    return accepted || insertAccepted ? platform::kAXErrorFailure : platform::kAXErrorCannotComplete;
  }
  if (b.interfaces & kInterfaceValue) {
    if (!isNumber) return platform::kAXErrorIllegalArgument;
    Out<bool> out = bus_.callOne<bool>(
        ref, kProperties, "Set",
        [number](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssv", "org.a11y.atspi.Value", "CurrentValue", "d", number);
        },
        {});
    if (out.error) return out.error;
    // A value the element does not take (out of its range, off its steps) is not there.
    return settled() == ValueCheck::notThere ? platform::kAXErrorFailure : platform::kAXErrorSuccess;
  }
  return platform::kAXErrorAttributeUnsupported;
}

AtspiAccessibility::ValueCheck AtspiAccessibility::valueIsThere(const ObjectRef& ref, uint32_t role, uint32_t interfaces,
                                                                const std::string& text, double number, bool isNumber) {
  if (role == kRolePasswordText) {
    // A secret is never read back: the count of its characters is all there is to compare.
    Out<int32_t> count = bus_.getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
    if (count.error) return ValueCheck::unknown;
    const int64_t units = utf16Length(text);
    const int64_t expected = countsUtf16(ref.bus) ? units : codePointOffsetOfUtf16(text, units);
    return count.value == expected ? ValueCheck::there : ValueCheck::notThere;
  }
  if ((interfaces & kInterfaceEditableText) && (interfaces & kInterfaceText)) {
    Out<std::string> shown = wholeText(ref);
    if (shown.error) return ValueCheck::unknown;
    return shown.value == text ? ValueCheck::there : ValueCheck::notThere;
  }
  if ((interfaces & kInterfaceValue) && isNumber) {
    Out<double> current = bus_.getProperty<double>(ref, "org.a11y.atspi.Value", "CurrentValue", parseVariantDouble);
    if (current.error) return ValueCheck::unknown;
    return std::fabs(current.value - number) <= 1e-9 * std::max(1.0, std::fabs(number)) ? ValueCheck::there
                                                                                          : ValueCheck::notThere;
  }
  return ValueCheck::unknown;
}

}  // namespace deskhand::atspi
