#pragma once

// AT-SPI's vocabulary (roles, states, interfaces, action names) and the mapping of it onto the
// service's accessibility vocabulary ("AXButton", "AXPress", ...): the tables at the edge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskhand::atspi {

// AT-SPI role numbers as the protocol sends them (Accessible.GetRole).
enum Role : uint32_t {
  kRoleInvalid = 0,
  kRoleAlert = 2,
  kRoleCheckBox = 7,
  kRoleCheckMenuItem = 8,
  kRoleColorChooser = 9,
  kRoleComboBox = 11,
  kRoleDialog = 16,
  kRoleFileChooser = 19,
  kRoleFiller = 20,
  kRoleFontChooser = 22,
  kRoleFrame = 23,
  kRoleLabel = 29,
  kRoleList = 31,
  kRoleMenu = 33,
  kRoleMenuBar = 34,
  kRoleMenuItem = 35,
  kRoleOptionPane = 36,
  kRolePanel = 39,
  kRolePasswordText = 40,
  kRolePopupMenu = 41,
  kRoleRadioButton = 44,
  kRoleRadioMenuItem = 45,
  kRoleScrollBar = 48,
  kRoleSlider = 51,
  kRoleSpinButton = 52,
  kRoleTable = 55,
  kRoleTableCell = 56,
  kRoleTearOffMenuItem = 59,
  kRoleText = 61,
  kRoleToggleButton = 62,
  kRoleToolTip = 64,
  kRoleTree = 65,
  kRoleTreeTable = 66,
  kRoleUnknown = 67,
  kRoleWindow = 69,
  kRoleExtended = 70,
  kRoleApplication = 75,
  kRoleEntry = 79,
  kRoleRedundantObject = 86,
  kRoleInputMethodWindow = 89,
  kRoleListBox = 98,
  kRoleLastDefined = 130,
};

// AT-SPI state numbers (bit n of the 64-bit state set, Accessible.GetState).
enum State : uint32_t {
  kStateActive = 1,
  kStateChecked = 4,
  kStateDefunct = 6,
  kStateEditable = 7,
  kStateEnabled = 8,
  kStateExpanded = 10,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateIconified = 15,
  kStateModal = 16,
  kStateMultiLine = 17,
  kStatePressed = 20,
  kStateSelected = 23,
  kStateSensitive = 24,
  kStateShowing = 25,
  kStateVisible = 30,
  kStateManagesDescendants = 31,
  kStateIndeterminate = 32,
  kStateSelectableText = 38,
  kStateReadOnly = 43,
};

struct StateSet {
  uint64_t bits = 0;
  bool has(State s) const { return (bits >> s) & 1u; }
};

// The interfaces an object implements (Accessible.GetInterfaces), as bits.
enum Interface : uint32_t {
  kInterfaceAction = 1u << 0,
  kInterfaceComponent = 1u << 1,
  kInterfaceEditableText = 1u << 2,
  kInterfaceText = 1u << 3,
  kInterfaceValue = 1u << 4,
  kInterfaceSelection = 1u << 5,
  kInterfaceCollection = 1u << 6,
  kInterfaceApplication = 1u << 7,
};
uint32_t interfaceBit(std::string_view name);

// The role pair the service sees for an AT-SPI role. states and interfaces refine a few roles
// (a multi-line text is a text area; a combo box that takes typing is a combo box, else a
// pop-up button); roleNeedsStates tells which roles look at the states. topLevel: the element
// is a child of its application, where every window role is a window (see below).
struct AXRolePair {
  std::string role;
  std::string subrole;  // empty: none
};
AXRolePair axRoleFor(uint32_t role, StateSet states, uint32_t interfaces, bool topLevel = false);
bool roleNeedsStates(uint32_t role);
// Roles that are a window wherever they are (frame, window, dialog, alert).
bool isWindowRole(uint32_t role);
// Whether a child of an application with this role is one of its windows: every top level a
// person sees as a window, whatever role its toolkit gives it (frame, window, dialog, alert,
// the file, colour and font choosers of GTK, the filler or panel of a Qt top-level widget,
// ...), not a menu, a tool tip or an input method's candidate window. A child of the
// application is an "AXWindow" (subrole "AXDialog" for the dialog-like roles, else
// "AXStandardWindow").
bool isTopLevelWindowRole(uint32_t role);
// Whether the role pair of an element with this role depends on whether it is a child of its
// application (a top-level filler is a window, a nested one a group).
bool roleDependsOnPlace(uint32_t role);
// Roles whose value is their checked state (1 or 0; 2 when mixed).
bool isToggleRole(uint32_t role);
// Roles whose value is their text even when they also offer a numeric value.
bool isTextEntryRole(uint32_t role);
// Whether an element's value may be read before its reader has seen its role pair and label
// (a tree read fetching its rows ahead): never for an element whose value a reader could
// withhold, so that a protected value is never requested. That is every text entry and
// password field by its toolkit role, and every element whose role pair is a text field, text
// area, combo box or secure text field (their value is protected when their label names a
// secret). Their values are read only when a reader asks.
bool valueReadAhead(uint32_t role, const AXRolePair& pair);
// Containers that may hold more children than it is sensible to list at once.
bool mayManageDescendants(uint32_t role);

// The service's name for a toolkit action name; nullopt for a toolkit action that is offered
// under its own name. An empty string: an editing command of the toolkit that is not offered.
std::optional<std::string> axActionFor(std::string_view toolkitName);
// The toolkit's action names (in its order) as the service offers them: mapped names, each
// once, and the index of the toolkit action that performs each.
struct OfferedActions {
  std::vector<std::string> names;
  std::vector<int32_t> indices;
};
OfferedActions offeredActions(const std::vector<std::string>& toolkitNames);

// One toolkit action as Action.GetActions lists it: name, description, key binding.
struct ActionTriple {
  std::string name;
  std::string description;
  std::string keyBinding;
};
// Whether the names of Action.GetActions cannot be trusted, so that each name is to be asked for
// with Action.GetName. Firefox hands every string of an action out of one shared buffer, so the
// bridge's GetActions, which asks for all three before it copies them, lists the key binding
// (";;", "<Alt>F;;") or "" as each name; one GetName call per action reads the name right. A
// name that is empty or equals its non-empty key binding says so.
bool actionNamesNeedOneByOne(const std::vector<ActionTriple>& triples);

// Offsets: AT-SPI counts code points, the service UTF-16 code units. Both take valid or invalid
// UTF-8 (an invalid byte counts as one code point of one unit) and clamp to the text.
int64_t utf16Length(std::string_view utf8);
// The UTF-16 offset of the code point offset.
int64_t utf16OffsetOfCodePoint(std::string_view utf8, int64_t codePoints);
// The code point offset of the UTF-16 offset; an offset inside a surrogate pair rounds up.
int64_t codePointOffsetOfUtf16(std::string_view utf8, int64_t units);
// The byte offset of the code point offset.
size_t byteOffsetOfCodePoint(std::string_view utf8, int64_t codePoints);

}  // namespace deskhand::atspi
