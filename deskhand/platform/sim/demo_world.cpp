// The built-in demo desktop, used when no world file is given: Finder, a text editor with a
// document and an open context menu, a sign-in dialog with username, password and one-time
// code fields, and a browser with helper processes that own windows of their own. It is a world
// file like any other and goes through the same validation.

#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

namespace {

// The JSON delimiter is needed because the text holds a closing bracket followed by a quote, as in
// "Browser Helper (Renderer)", which would end a plain raw string. Escapes such as \n stay two
// characters here and are decoded by the JSON parser. Keep the sections in step: a window
// element's windowNumber is the id of a record under "windows" with the same pid and frame (301 is
// the editor window at 200,120), and positions are screen coordinates, not offsets from the
// parent. Selection ranges are start and length: [0, 9] covers "Quarterly", [16, 0] sits after the
// 16 characters of the username.
constexpr const char* kDemoWorld = R"JSON({
  "trusted": true,
  "osVersion": "15.1",
  "pointer": {"x": 640, "y": 420},
  "frontmost": 202,
  "doubleClickInterval": 0.5,
  "apps": [
    {
      "pid": 101, "bundleId": "com.apple.finder", "name": "Finder",
      "bundlePath": "/System/Library/CoreServices/Finder.app",
      "executablePath": "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
      "ax": {
        "id": "finder", "focusedWindow": "finder.window",
        "windows": [
          {"id": "finder.window", "role": "AXWindow", "subrole": "AXStandardWindow", "title": "Documents",
           "position": [80, 90], "size": [900, 560], "windowNumber": 201,
           "actions": ["AXRaise"], "settable": ["AXPosition", "AXSize", "AXMinimized"], "minimized": false,
           "children": [
             {"role": "AXToolbar", "position": [80, 118], "size": [900, 52], "children": [
               {"role": "AXButton", "description": "Back", "position": [96, 130], "size": [28, 28], "actions": ["AXPress"]},
               {"role": "AXButton", "description": "Forward", "position": [128, 130], "size": [28, 28], "actions": ["AXPress"]},
               {"role": "AXTextField", "subrole": "AXSearchField", "description": "Search", "value": "",
                "position": [760, 130], "size": [200, 28], "settable": ["AXValue", "AXFocused"], "actions": ["AXConfirm"]}
             ]},
             {"role": "AXSplitGroup", "position": [80, 170], "size": [900, 480], "children": [
               {"role": "AXScrollArea", "description": "Sidebar", "position": [80, 170], "size": [180, 480], "children": [
                 {"role": "AXOutline", "position": [80, 170], "size": [180, 480], "children": [
                   {"role": "AXRow", "title": "Recents", "position": [80, 180], "size": [180, 24], "actions": ["AXPress"]},
                   {"role": "AXRow", "title": "Applications", "position": [80, 204], "size": [180, 24], "actions": ["AXPress"]},
                   {"role": "AXRow", "title": "Documents", "position": [80, 228], "size": [180, 24], "actions": ["AXPress"]},
                   {"role": "AXRow", "title": "Downloads", "position": [80, 252], "size": [180, 24], "actions": ["AXPress"]}
                 ]}
               ]},
               {"role": "AXScrollArea", "position": [261, 170], "size": [719, 480], "children": [
                 {"role": "AXTable", "position": [261, 170], "size": [719, 480], "children": [
                   {"role": "AXRow", "position": [261, 194], "size": [719, 22], "actions": ["AXOpen"], "children": [
                     {"role": "AXStaticText", "value": "Quarterly Report.txt", "position": [270, 196], "size": [300, 18]}]},
                   {"role": "AXRow", "position": [261, 216], "size": [719, 22], "actions": ["AXOpen"], "children": [
                     {"role": "AXStaticText", "value": "Budget 2026.numbers", "position": [270, 218], "size": [300, 18]}]},
                   {"role": "AXRow", "position": [261, 238], "size": [719, 22], "actions": ["AXOpen"], "children": [
                     {"role": "AXStaticText", "value": "Holiday photos", "position": [270, 240], "size": [300, 18]}]}
                 ]}
               ]}
             ]}
           ]}
        ]
      }
    },
    {
      "pid": 202, "bundleId": "com.example.TextEditor", "name": "Text Editor", "active": true,
      "bundlePath": "/Applications/Text Editor.app",
      "executablePath": "/Applications/Text Editor.app/Contents/MacOS/Text Editor",
      "ax": {
        "id": "editor", "focusedWindow": "editor.window", "focusedElement": "editor.text",
        "children": [
          {"id": "editor.menubar", "role": "AXMenuBar", "position": [0, 0], "size": [1280, 25], "children": [
            {"role": "AXMenuBarItem", "title": "Apple", "position": [10, 0], "size": [30, 25], "actions": ["AXPress"]},
            {"role": "AXMenuBarItem", "title": "Text Editor", "position": [40, 0], "size": [90, 25], "actions": ["AXPress"]},
            {"role": "AXMenuBarItem", "title": "File", "position": [130, 0], "size": [40, 25], "actions": ["AXPress"]},
            {"role": "AXMenuBarItem", "title": "Edit", "position": [170, 0], "size": [40, 25], "actions": ["AXPress"]}
          ]}
        ],
        "popups": [
          {"id": "editor.contextMenu", "role": "AXMenu", "position": [420, 300], "size": [220, 104], "children": [
            {"role": "AXMenuItem", "title": "Look Up “Quarterly”", "position": [420, 304], "size": [220, 22], "actions": ["AXPress", "AXCancel"]},
            {"role": "AXMenuItem", "title": "Cut", "position": [420, 330], "size": [220, 22], "actions": ["AXPress", "AXCancel"]},
            {"role": "AXMenuItem", "title": "Copy", "position": [420, 352], "size": [220, 22], "actions": ["AXPress", "AXCancel"]},
            {"role": "AXMenuItem", "title": "Paste", "position": [420, 378], "size": [220, 22], "actions": ["AXPress", "AXCancel"]}
          ]}
        ],
        "windows": [
          {"id": "editor.window", "role": "AXWindow", "subrole": "AXStandardWindow", "title": "Quarterly Report.txt",
           "position": [200, 120], "size": [1000, 700], "windowNumber": 301, "minimized": false, "focused": true,
           "actions": ["AXRaise"], "settable": ["AXPosition", "AXSize", "AXMinimized"],
           "children": [
             {"role": "AXButton", "subrole": "AXCloseButton", "position": [208, 128], "size": [14, 14], "actions": ["AXPress"]},
             {"role": "AXButton", "subrole": "AXMinimizeButton", "position": [228, 128], "size": [14, 14], "actions": ["AXPress"]},
             {"role": "AXToolbar", "position": [200, 148], "size": [1000, 36], "children": [
               {"role": "AXPopUpButton", "description": "Font", "value": "Helvetica", "position": [212, 154], "size": [140, 24],
                "actions": ["AXPress", "AXShowMenu"]},
               {"role": "AXCheckBox", "description": "Bold", "value": 0, "position": [360, 154], "size": [24, 24],
                "actions": ["AXPress"], "settable": ["AXValue"]}
             ]},
             {"role": "AXScrollArea", "position": [200, 184], "size": [1000, 636], "children": [
               {"id": "editor.text", "role": "AXTextArea", "description": "Document",
                "position": [200, 184], "size": [985, 636], "focused": true, "selectedTextRange": [0, 9],
                "settable": ["AXValue", "AXSelectedTextRange", "AXFocused"],
                "value": "Quarterly Report\n\nRevenue grew 12% over the last quarter, driven by the new subscription plans and a strong holiday season. Costs stayed flat. 📈\n\nNext steps: hire two engineers, ship the mobile app, and review the pricing of the team plan before the end of March.\n\nPrepared by Alex — reviewed by the finance team."}
             ]}
           ]}
        ]
      }
    },
    {
      "pid": 303, "bundleId": "com.example.SecureLogin", "name": "Secure Login",
      "bundlePath": "/Applications/Secure Login.app",
      "executablePath": "/Applications/Secure Login.app/Contents/MacOS/Secure Login",
      "ax": {
        "id": "login", "focusedWindow": "login.dialog", "focusedElement": "login.username",
        "windows": [
          {"id": "login.dialog", "role": "AXWindow", "subrole": "AXDialog", "title": "Sign In",
           "position": [520, 300], "size": [420, 320], "windowNumber": 401, "actions": ["AXRaise"],
           "children": [
             {"role": "AXStaticText", "value": "Sign in to Example Cloud", "position": [560, 330], "size": [340, 22]},
             {"id": "login.username", "role": "AXTextField", "title": "Username", "value": "alex@example.com",
              "position": [560, 380], "size": [340, 26], "focused": true, "selectedTextRange": [16, 0],
              "settable": ["AXValue", "AXFocused", "AXSelectedTextRange"], "actions": ["AXConfirm"]},
             {"id": "login.password", "role": "AXTextField", "subrole": "AXSecureTextField", "title": "Password",
              "value": "correct horse battery staple", "position": [560, 420], "size": [340, 26],
              "settable": ["AXValue", "AXFocused"], "actions": ["AXConfirm"]},
             {"id": "login.code", "role": "AXTextField", "description": "One-time code", "value": "",
              "position": [560, 460], "size": [160, 26], "settable": ["AXValue", "AXFocused"], "actions": ["AXConfirm"]},
             {"role": "AXCheckBox", "title": "Remember me", "value": 1, "position": [560, 500], "size": [160, 20],
              "actions": ["AXPress"]},
             {"id": "login.signIn", "role": "AXButton", "title": "Sign In", "position": [800, 570], "size": [100, 28],
              "actions": ["AXPress"]},
             {"role": "AXButton", "title": "Cancel", "position": [690, 570], "size": [100, 28], "actions": ["AXPress"]}
           ]}
        ]
      }
    },
    {
      "pid": 404, "bundleId": "com.example.Browser", "name": "Browser",
      "bundlePath": "/Applications/Browser.app",
      "executablePath": "/Applications/Browser.app/Contents/MacOS/Browser",
      "ax": {
        "id": "browser", "focusedWindow": "browser.window",
        "windows": [
          {"id": "browser.window", "role": "AXWindow", "subrole": "AXStandardWindow", "title": "Example Domain",
           "position": [0, 25], "size": [1280, 800], "windowNumber": 501, "actions": ["AXRaise"],
           "children": [
             {"role": "AXTextField", "description": "Address and search bar", "value": "https://example.com/",
              "position": [180, 40], "size": [900, 30], "settable": ["AXValue", "AXFocused"], "actions": ["AXConfirm"]},
             {"role": "AXGroup", "position": [0, 80], "size": [1280, 745], "children": [
               {"role": "AXWebArea", "title": "Example Domain", "position": [0, 80], "size": [1280, 745], "children": [
                 {"role": "AXHeading", "title": "Example Domain", "value": 1, "position": [340, 200], "size": [600, 40]},
                 {"role": "AXStaticText", "value": "This domain is for use in illustrative examples in documents.",
                  "position": [340, 260], "size": [600, 40]},
                 {"role": "AXLink", "title": "More information...", "position": [340, 320], "size": [160, 20],
                  "actions": ["AXPress", "AXShowMenu"]}
               ]}
             ]}
           ]}
        ]
      }
    },
    {
      "pid": 407, "bundleId": "com.example.Browser.helper", "name": "Browser Helper", "regular": false,
      "bundlePath": "/Applications/Browser.app/Contents/Frameworks/Browser Helper.app",
      "executablePath": "/Applications/Browser.app/Contents/Frameworks/Browser Helper.app/Contents/MacOS/Browser Helper"
    }
  ],
  "processes": [
    {"pid": 99, "executablePath": "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"},
    {"pid": 405, "executablePath": "/Applications/Browser.app/Contents/Frameworks/Browser Helper (Renderer).app/Contents/MacOS/Browser Helper (Renderer)"},
    {"pid": 406, "executablePath": "/Applications/Browser.app/Contents/Frameworks/Browser Helper (GPU).app/Contents/MacOS/Browser Helper (GPU)"}
  ],
  "windows": [
    {"id": 302, "pid": 202, "owner": "Text Editor", "title": "", "layer": 101, "onScreen": true,
     "bounds": {"x": 420, "y": 300, "w": 220, "h": 104}},
    {"id": 301, "pid": 202, "owner": "Text Editor", "title": "Quarterly Report.txt", "layer": 0, "onScreen": true,
     "bounds": {"x": 200, "y": 120, "w": 1000, "h": 700}, "capture": {"scale": 2}},
    {"id": 401, "pid": 303, "owner": "Secure Login", "title": "Sign In", "layer": 0, "onScreen": true,
     "bounds": {"x": 520, "y": 300, "w": 420, "h": 320}},
    {"id": 502, "pid": 405, "owner": "Browser Helper (Renderer)", "title": "Picture in Picture", "layer": 3, "onScreen": true,
     "bounds": {"x": 960, "y": 620, "w": 300, "h": 170}},
    {"id": 501, "pid": 404, "owner": "Browser", "title": "Example Domain", "layer": 0, "onScreen": true,
     "bounds": {"x": 0, "y": 25, "w": 1280, "h": 800}, "capture": {"scale": 2, "delayMs": 40}},
    {"id": 201, "pid": 101, "owner": "Finder", "title": "Documents", "layer": 0, "onScreen": true,
     "bounds": {"x": 80, "y": 90, "w": 900, "h": 560}, "capture": {"scale": 1}},
    {"id": 503, "pid": 406, "owner": "Browser Helper (GPU)", "title": "", "layer": 0, "onScreen": false,
     "bounds": {"x": 0, "y": 0, "w": 1, "h": 1}},
    {"id": 2, "pid": 99, "owner": "Dock", "title": "Desktop Picture", "layer": -2147483624, "onScreen": true,
     "bounds": {"x": 0, "y": 0, "w": 1280, "h": 832}, "desktopElement": true}
  ],
  "pasteboards": {
    "general": [
      [{"type": "public.utf8-plain-text", "text": "Revenue grew 12% over the last quarter"}],
      [{"type": "public.png", "base64": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="},
       {"type": "public.file-url", "text": "file:///Users/alex/Desktop/chart.png"}]
    ]
  },
  "displays": {"online": [1], "models": {"1": 41011}, "virtual": "available", "nextVirtualId": 100}
})JSON";

}  // namespace

// Parses the text afresh on each call; malformed JSON throws from boost::json::parse before
// parseWorld is entered. The order of the window records matters to hit tests: 302 comes first, so
// pid 202 is searched before the other apps, and its pop-ups before its windows. Point (430, 310)
// therefore lands in the context menu at (420, 300) and in its first item, which spans y 304 up to
// but not including 326, although the editor, browser and Finder windows contain that point too.
World demoWorld() { return parseWorld(boost::json::parse(kDemoWorld), "built-in demo world"); }

}  // namespace deskhand::sim
