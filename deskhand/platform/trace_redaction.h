#pragma once

// What a trace (the --log file, the simulated desktop's log) writes in place of a secret: a
// value set into a protected element, and a key posted while the keyboard focus is in one.
// "Protected" is decided by the service's redaction rules (a ProtectedElementRule, handed down
// by the composition root) from the element's RedactionFacts; the value is never read. The
// simulated desktop and the --log wrapper format the entries with the same functions, so that
// both logs say the same thing.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "deskhand/platform/accessibility.h"

namespace deskhand::platform {

// The placeholder of the redaction rules.
inline constexpr const char* kTraceProtected = "[protected]";

// The modifier flags that make a key a shortcut (command, control, option). The others (shift,
// caps lock, fn, the numeric pad) tell which character a key typed.
inline constexpr uint64_t kShortcutModifierFlags = 0x100000 | 0x40000 | 0x80000;

// Reads an element's facts through the facility's own attribute reads ("AXRole", "AXSubrole",
// "AXTitle", "AXDescription", "AXHelp"; error: the role read's, when it failed otherwise than
// for a missing role), and those of the focused element through
// "AXFocusedUIElement" (of the application element of pid, or of the system-wide element for
// pid 0): Accessibility::redactionFacts and focusedRedactionFacts for a backend whose reads are
// not logged.
RedactionFacts readRedactionFacts(Accessibility& ax, const Element& element);
RedactionFacts readFocusedRedactionFacts(Accessibility& ax, int32_t pid);

// Whether an element with these facts is protected. Facts that could not be read (an error
// other than "nothing has the focus") count as protected: a trace that cannot tell writes no
// secret. The null rule protects only the secure text role and subrole.
bool tracedAsProtected(const RedactionFacts& facts, const ProtectedElementRule& rule);

// Whether a set of this value would write a secret into a protected element: any value of
// "AXValue", and text (a string or strings) of any attribute. Positions, sizes, ranges, flags
// and element references stay as they are.
bool setCarriesSecret(const std::string& attribute, const AttributeValue& value);

// The "value" of a "set" entry into a protected element: "[protected]", with the count kept
// ("characters": Unicode scalars of a string, "items": strings of a list).
void redactSetEntry(boost::json::object& entry, const AttributeValue& value);

// A keyboard "post" entry while the focus is in a protected element: "keyCode" and "unicode"
// become "[protected]" (the typed text's count kept as "characters"), "flags" keeps only the
// shortcut modifiers. One entry per event stays, so the number of events is kept too.
void redactKeyPostEntry(boost::json::object& entry);

}  // namespace deskhand::platform
