#include "deskhand/platform/atspi/atspi_vocabulary.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace deskhand::atspi {

namespace {

struct RoleRow {
  const char* role;
  const char* subrole;
};

// Indexed by the AT-SPI role number. Roles that are refined by states or interfaces are
// handled in axRoleFor before this table is consulted.
constexpr std::array<RoleRow, kRoleLastDefined> kRoleRows = {{
    {"AXUnknown", ""},               // 0 invalid
    {"AXStaticText", ""},            // 1 accelerator label
    {"AXWindow", "AXDialog"},        // 2 alert
    {"AXImage", ""},                 // 3 animation
    {"AXImage", ""},                 // 4 arrow
    {"AXGroup", ""},                 // 5 calendar
    {"AXGroup", ""},                 // 6 canvas
    {"AXCheckBox", ""},              // 7 check box
    {"AXMenuItem", ""},              // 8 check menu item
    {"AXColorWell", ""},             // 9 color chooser
    {"AXCell", ""},                  // 10 column header
    {"AXComboBox", ""},              // 11 combo box (refined)
    {"AXDateField", ""},             // 12 date editor
    {"AXImage", ""},                 // 13 desktop icon
    {"AXGroup", ""},                 // 14 desktop frame
    {"AXSlider", ""},                // 15 dial
    {"AXWindow", "AXDialog"},        // 16 dialog
    {"AXGroup", ""},                 // 17 directory pane
    {"AXGroup", ""},                 // 18 drawing area
    {"AXGroup", ""},                 // 19 file chooser
    {"AXGroup", ""},                 // 20 filler
    {"AXGroup", ""},                 // 21 focus traversable
    {"AXGroup", ""},                 // 22 font chooser
    {"AXWindow", "AXStandardWindow"},  // 23 frame
    {"AXGroup", ""},                 // 24 glass pane
    {"AXGroup", ""},                 // 25 html container
    {"AXImage", ""},                 // 26 icon
    {"AXImage", ""},                 // 27 image
    {"AXGroup", ""},                 // 28 internal frame
    {"AXStaticText", ""},            // 29 label
    {"AXGroup", ""},                 // 30 layered pane
    {"AXList", ""},                  // 31 list
    {"AXRow", ""},                   // 32 list item
    {"AXMenu", ""},                  // 33 menu
    {"AXMenuBar", ""},               // 34 menu bar
    {"AXMenuItem", ""},              // 35 menu item
    {"AXGroup", ""},                 // 36 option pane
    {"AXRadioButton", "AXTabButton"},  // 37 page tab
    {"AXTabGroup", ""},              // 38 page tab list
    {"AXGroup", ""},                 // 39 panel
    {"AXTextField", "AXSecureTextField"},  // 40 password text
    {"AXMenu", ""},                  // 41 popup menu
    {"AXProgressIndicator", ""},     // 42 progress bar
    {"AXButton", ""},                // 43 push button
    {"AXRadioButton", ""},           // 44 radio button
    {"AXMenuItem", ""},              // 45 radio menu item
    {"AXGroup", ""},                 // 46 root pane
    {"AXCell", ""},                  // 47 row header
    {"AXScrollBar", ""},             // 48 scroll bar
    {"AXScrollArea", ""},            // 49 scroll pane
    {"AXSplitter", ""},              // 50 separator
    {"AXSlider", ""},                // 51 slider
    {"AXIncrementor", ""},           // 52 spin button
    {"AXSplitGroup", ""},            // 53 split pane
    {"AXGroup", ""},                 // 54 status bar
    {"AXTable", ""},                 // 55 table
    {"AXCell", ""},                  // 56 table cell
    {"AXButton", ""},                // 57 table column header
    {"AXCell", ""},                  // 58 table row header
    {"AXMenuItem", ""},              // 59 tear-off menu item
    {"AXTextArea", ""},              // 60 terminal
    {"AXTextField", ""},             // 61 text (refined)
    {"AXCheckBox", "AXToggle"},      // 62 toggle button
    {"AXToolbar", ""},               // 63 tool bar
    {"AXHelpTag", ""},               // 64 tool tip
    {"AXOutline", ""},               // 65 tree
    {"AXOutline", ""},               // 66 tree table
    {"AXUnknown", ""},               // 67 unknown
    {"AXGroup", ""},                 // 68 viewport
    {"AXWindow", "AXStandardWindow"},  // 69 window
    {"AXUnknown", ""},               // 70 extended
    {"AXGroup", ""},                 // 71 header
    {"AXGroup", ""},                 // 72 footer
    {"AXStaticText", ""},            // 73 paragraph
    {"AXRuler", ""},                 // 74 ruler
    {"AXApplication", ""},           // 75 application
    {"AXComboBox", ""},              // 76 autocomplete
    {"AXTextField", ""},             // 77 edit bar
    {"AXGroup", ""},                 // 78 embedded
    {"AXTextField", ""},             // 79 entry (refined)
    {"AXGroup", ""},                 // 80 chart
    {"AXStaticText", ""},            // 81 caption
    {"AXGroup", ""},                 // 82 document frame
    {"AXHeading", ""},               // 83 heading
    {"AXGroup", ""},                 // 84 page
    {"AXGroup", ""},                 // 85 section
    {"AXUnknown", ""},               // 86 redundant object
    {"AXGroup", ""},                 // 87 form
    {"AXLink", ""},                  // 88 link
    {"AXWindow", ""},                // 89 input method window
    {"AXRow", ""},                   // 90 table row
    {"AXRow", "AXOutlineRow"},       // 91 tree item
    {"AXGroup", ""},                 // 92 spreadsheet
    {"AXGroup", ""},                 // 93 presentation
    {"AXTextArea", ""},              // 94 text document
    {"AXWebArea", ""},               // 95 web document
    {"AXGroup", ""},                 // 96 e-mail document
    {"AXGroup", ""},                 // 97 comment
    {"AXList", ""},                  // 98 list box
    {"AXGroup", ""},                 // 99 grouping
    {"AXImage", ""},                 // 100 image map
    {"AXGroup", ""},                 // 101 notification
    {"AXGroup", ""},                 // 102 info bar
    {"AXLevelIndicator", ""},        // 103 level bar
    {"AXGroup", ""},                 // 104 title bar
    {"AXGroup", ""},                 // 105 block quote
    {"AXGroup", ""},                 // 106 audio
    {"AXGroup", ""},                 // 107 video
    {"AXGroup", ""},                 // 108 definition
    {"AXGroup", ""},                 // 109 article
    {"AXGroup", ""},                 // 110 landmark
    {"AXGroup", ""},                 // 111 log
    {"AXGroup", ""},                 // 112 marquee
    {"AXGroup", ""},                 // 113 math
    {"AXSlider", ""},                // 114 rating
    {"AXGroup", ""},                 // 115 timer
    {"AXStaticText", ""},            // 116 static
    {"AXGroup", ""},                 // 117 math fraction
    {"AXGroup", ""},                 // 118 math root
    {"AXGroup", ""},                 // 119 subscript
    {"AXGroup", ""},                 // 120 superscript
    {"AXList", ""},                  // 121 description list
    {"AXGroup", ""},                 // 122 description term
    {"AXGroup", ""},                 // 123 description value
    {"AXGroup", ""},                 // 124 footnote
    {"AXGroup", ""},                 // 125 content deletion
    {"AXGroup", ""},                 // 126 content insertion
    {"AXGroup", ""},                 // 127 mark
    {"AXGroup", ""},                 // 128 suggestion
    {"AXMenuButton", ""},            // 129 push button menu
}};

struct ActionRow {
  const char* toolkit;  // lower case
  const char* ax;       // "" for an editing command that is not offered
};

// Toolkit action names (compared without letter case) and what they are offered as. GTK 3 and
// Qt use words ("click", "Press", "ShowMenu"), Firefox its own ("press", "check", "open"), GTK 4
// its widget actions ("menu.popup").
constexpr ActionRow kActionTable[] = {
    {"click", "AXPress"},
    {"press", "AXPress"},
    {"activate", "AXPress"},
    {"toggle", "AXPress"},
    {"jump", "AXPress"},
    {"open", "AXPress"},
    {"check", "AXPress"},    // Firefox's check boxes: "check", "uncheck", "cycle" (mixed state)
    {"uncheck", "AXPress"},
    {"cycle", "AXPress"},
    {"select", "AXPress"},   // Firefox's radio buttons and options
    {"showmenu", "AXShowMenu"},
    {"show menu", "AXShowMenu"},
    {"show-menu", "AXShowMenu"},
    {"popup", "AXShowMenu"},
    {"menu", "AXShowMenu"},
    {"menu.popup", "AXShowMenu"},
    {"increment", "AXIncrement"},
    {"increase", "AXIncrement"},
    {"decrement", "AXDecrement"},
    {"decrease", "AXDecrement"},
    {"cancel", "AXCancel"},
    {"confirm", "AXConfirm"},
};

// GTK 4 lists the editing commands of every text widget as actions; they are not actions of
// the element in the service's sense (they are keyboard commands), so they are left out.
constexpr std::string_view kEditingActionGroups[] = {"clipboard.", "selection.", "link.", "text."};

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

uint32_t interfaceBit(std::string_view name) {
  constexpr std::string_view prefix = "org.a11y.atspi.";
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  if (name == "Action") return kInterfaceAction;
  if (name == "Component") return kInterfaceComponent;
  if (name == "EditableText") return kInterfaceEditableText;
  if (name == "Text") return kInterfaceText;
  if (name == "Value") return kInterfaceValue;
  if (name == "Selection") return kInterfaceSelection;
  if (name == "Collection") return kInterfaceCollection;
  if (name == "Application") return kInterfaceApplication;
  return 0;
}

bool roleNeedsStates(uint32_t role) { return role == kRoleText || role == kRoleEntry; }

namespace {

// The top-level roles of dialogs: the dialog and alert, and GTK's choosers (a file chooser
// dialog has the role "file chooser").
bool isDialogRole(uint32_t role) {
  return role == kRoleDialog || role == kRoleAlert || role == kRoleFileChooser || role == kRoleColorChooser ||
      role == kRoleFontChooser || role == kRoleOptionPane;
}

}  // namespace

AXRolePair axRoleFor(uint32_t role, StateSet states, uint32_t interfaces, bool topLevel) {
  if (topLevel && isTopLevelWindowRole(role)) {
    return {"AXWindow", isDialogRole(role) ? "AXDialog" : "AXStandardWindow"};
  }
  switch (role) {
    case kRoleText:
    case kRoleEntry:
      return {states.has(kStateMultiLine) ? "AXTextArea" : "AXTextField", ""};
    case kRoleComboBox:
      // A combo box without a text to type into is a pop-up button. Without the interfaces
      // known it stays a combo box, which the sensitive-field rules treat as a text field.
      if (interfaces != 0 && !(interfaces & kInterfaceEditableText)) return {"AXPopUpButton", ""};
      return {"AXComboBox", ""};
    default:
      break;
  }
  if (role >= kRoleRows.size()) return {"AXUnknown", ""};
  return {kRoleRows[role].role, kRoleRows[role].subrole};
}

bool isWindowRole(uint32_t role) {
  return role == kRoleFrame || role == kRoleDialog || role == kRoleWindow || role == kRoleAlert;
}

bool isTopLevelWindowRole(uint32_t role) {
  switch (role) {
    // Not windows: what a toolkit shows in a top level of its own for a moment (menus, tool
    // tips, an input method's candidates), and roles that say nothing.
    case kRoleInvalid:
    case kRoleMenu:
    case kRoleMenuBar:
    case kRoleMenuItem:
    case kRoleCheckMenuItem:
    case kRoleRadioMenuItem:
    case kRoleTearOffMenuItem:
    case kRolePopupMenu:
    case kRoleToolTip:
    case kRoleInputMethodWindow:
    case kRoleUnknown:
    case kRoleExtended:
    case kRoleRedundantObject:
    case kRoleApplication:
      return false;
    default:
      return role < kRoleLastDefined;
  }
}

bool roleDependsOnPlace(uint32_t role) {
  return isTopLevelWindowRole(role) && !isWindowRole(role);
}

bool isToggleRole(uint32_t role) {
  return role == kRoleCheckBox || role == kRoleToggleButton || role == kRoleRadioButton ||
      role == kRoleCheckMenuItem || role == kRoleRadioMenuItem;
}

bool isTextEntryRole(uint32_t role) {
  return role == kRoleText || role == kRoleEntry || role == kRolePasswordText || role == kRoleComboBox;
}

bool valueReadAhead(uint32_t role, const AXRolePair& pair) {
  if (isTextEntryRole(role) || role == kRolePasswordText) return false;
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (std::string_view withheld : {"AXTextField", "AXTextArea", "AXComboBox", "AXSecureTextField"}) {
    if (same(pair.role, withheld) || same(pair.subrole, withheld)) return false;
  }
  return true;
}

bool mayManageDescendants(uint32_t role) {
  return role == kRoleTable || role == kRoleTreeTable || role == kRoleTree || role == kRoleList ||
      role == kRoleListBox;
}

std::optional<std::string> axActionFor(std::string_view toolkitName) {
  const std::string lower = lowerAscii(toolkitName);
  for (const ActionRow& row : kActionTable) {
    if (lower == row.toolkit) return std::string(row.ax);
  }
  for (std::string_view group : kEditingActionGroups) {
    if (lower.compare(0, group.size(), group) == 0) return std::string();
  }
  return std::nullopt;
}

OfferedActions offeredActions(const std::vector<std::string>& toolkitNames) {
  OfferedActions offered;
  for (size_t i = 0; i < toolkitNames.size(); ++i) {
    std::optional<std::string> mapped = axActionFor(toolkitNames[i]);
    std::string name = mapped ? *mapped : toolkitNames[i];
    if (name.empty()) continue;
    if (std::find(offered.names.begin(), offered.names.end(), name) != offered.names.end()) continue;
    offered.names.push_back(std::move(name));
    offered.indices.push_back(static_cast<int32_t>(i));
  }
  return offered;
}

bool actionNamesNeedOneByOne(const std::vector<ActionTriple>& triples) {
  for (const ActionTriple& t : triples) {
    if (t.name.empty() || (!t.keyBinding.empty() && t.name == t.keyBinding)) return true;
  }
  return false;
}

namespace {

// Walks UTF-8 code point by code point (ICU's decoder; an invalid sequence is one code point of
// one unit), calling step(units) until it returns false or the text ends.
template <typename Step>
void forEachCodePoint(std::string_view utf8, Step step) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const int units = c < 0 ? 1 : U16_LENGTH(c);
    if (!step(units)) return;
  }
}

}  // namespace

int64_t utf16Length(std::string_view utf8) {
  int64_t units = 0;
  forEachCodePoint(utf8, [&](int n) {
    units += n;
    return true;
  });
  return units;
}

int64_t utf16OffsetOfCodePoint(std::string_view utf8, int64_t codePoints) {
  int64_t units = 0;
  int64_t seen = 0;
  if (codePoints <= 0) return 0;
  forEachCodePoint(utf8, [&](int n) {
    units += n;
    return ++seen < codePoints;
  });
  return units;
}

int64_t codePointOffsetOfUtf16(std::string_view utf8, int64_t units) {
  int64_t seenUnits = 0;
  int64_t codePoints = 0;
  if (units <= 0) return 0;
  forEachCodePoint(utf8, [&](int n) {
    seenUnits += n;
    ++codePoints;
    return seenUnits < units;
  });
  return codePoints;
}

size_t byteOffsetOfCodePoint(std::string_view utf8, int64_t codePoints) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
  int32_t i = 0;
  for (int64_t n = 0; n < codePoints && i < length; ++n) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
  }
  return static_cast<size_t>(i);
}

}  // namespace deskhand::atspi
