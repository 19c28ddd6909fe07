#pragma once

// The accessibility vocabulary of the platform seam: the names of attributes, roles, subroles,
// actions and notifications, with their "AX" prefix as the home platform spells them. Logic
// uses these constants, never the raw text; a backend whose own accessibility speaks another
// vocabulary maps it to these names in a table at its edge.

namespace deskhand::ax {

// Attributes.
inline constexpr const char* kRole = "AXRole";
inline constexpr const char* kSubrole = "AXSubrole";
inline constexpr const char* kTitle = "AXTitle";
inline constexpr const char* kDescription = "AXDescription";
inline constexpr const char* kHelp = "AXHelp";
inline constexpr const char* kValue = "AXValue";
inline constexpr const char* kPosition = "AXPosition";
inline constexpr const char* kSize = "AXSize";
inline constexpr const char* kChildren = "AXChildren";
inline constexpr const char* kParent = "AXParent";
inline constexpr const char* kWindows = "AXWindows";
inline constexpr const char* kMainWindow = "AXMainWindow";
inline constexpr const char* kFocusedWindow = "AXFocusedWindow";
inline constexpr const char* kFocusedUIElement = "AXFocusedUIElement";
inline constexpr const char* kFocused = "AXFocused";
inline constexpr const char* kEnabled = "AXEnabled";
inline constexpr const char* kMinimized = "AXMinimized";
inline constexpr const char* kSelectedTextRange = "AXSelectedTextRange";

// Roles.
inline constexpr const char* kApplicationRole = "AXApplication";
inline constexpr const char* kWindowRole = "AXWindow";
inline constexpr const char* kMenuRole = "AXMenu";
inline constexpr const char* kMenuBarRole = "AXMenuBar";
inline constexpr const char* kMenuItemRole = "AXMenuItem";
inline constexpr const char* kButtonRole = "AXButton";
inline constexpr const char* kCheckBoxRole = "AXCheckBox";
inline constexpr const char* kTextFieldRole = "AXTextField";
inline constexpr const char* kTextAreaRole = "AXTextArea";
inline constexpr const char* kComboBoxRole = "AXComboBox";
inline constexpr const char* kStaticTextRole = "AXStaticText";
inline constexpr const char* kGroupRole = "AXGroup";

// Subroles (and the role of a password field).
inline constexpr const char* kSecureTextFieldSubrole = "AXSecureTextField";
inline constexpr const char* kStandardWindowSubrole = "AXStandardWindow";

// Actions.
inline constexpr const char* kPressAction = "AXPress";
inline constexpr const char* kRaiseAction = "AXRaise";
inline constexpr const char* kShowMenuAction = "AXShowMenu";
inline constexpr const char* kConfirmAction = "AXConfirm";
inline constexpr const char* kCancelAction = "AXCancel";

// Notifications.
inline constexpr const char* kWindowCreatedNotification = "AXWindowCreated";
inline constexpr const char* kFocusedWindowChangedNotification = "AXFocusedWindowChanged";
inline constexpr const char* kMainWindowChangedNotification = "AXMainWindowChanged";
inline constexpr const char* kApplicationHiddenNotification = "AXApplicationHidden";
inline constexpr const char* kApplicationShownNotification = "AXApplicationShown";
inline constexpr const char* kUIElementDestroyedNotification = "AXUIElementDestroyed";
inline constexpr const char* kMovedNotification = "AXMoved";
inline constexpr const char* kResizedNotification = "AXResized";
inline constexpr const char* kTitleChangedNotification = "AXTitleChanged";
inline constexpr const char* kWindowMiniaturizedNotification = "AXWindowMiniaturized";
inline constexpr const char* kWindowDeminiaturizedNotification = "AXWindowDeminiaturized";

}  // namespace deskhand::ax
