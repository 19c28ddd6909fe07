#pragma once

// The simulated desktop's world: everything a world file describes, in typed form. The
// loader builds it, control commands change it, the facilities read it. A World is plain
// data; SimDesktop guards it with its mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "deskhand/platform/geometry.h"
#include "deskhand/platform/system.h"

namespace deskhand::sim {

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::TextRange;

// Index into World::elements. Elements are never removed (a closed window's element stays,
// dead), so a NodeId stays valid for the life of the world.
using NodeId = uint32_t;

struct ErrorCode {
  int32_t code = 0;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};
struct ElementRef {
  NodeId node = 0;
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};
struct ElementList {
  std::vector<NodeId> nodes;
  friend bool operator==(const ElementList&, const ElementList&) = default;
};
using StringList = std::vector<std::string>;

// A typed value of the world file: a string, number or bool stands for itself; the boxed
// kinds, element references and lists; or an error that reading the attribute fails with.
using TypedValue = std::variant<std::string, int64_t, double, bool, Point, Size, TextRange,
                                ElementRef, ElementList, StringList, ErrorCode>;

// {"domain", "code", "message"}.
// The operating-system version the world reports: window capture needs 14 or later.
struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct SimError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

enum class SelectionReadBack { exact, none, fixed };

struct SimElement {
  std::string name;          // the "id", or a "pid:path" name such as "101:w0.2"
  int32_t pid = 0;           // owning process
  std::optional<NodeId> parent;  // derived from the hierarchy; the application element has none
  bool isApplication = false;
  // Every attribute the element answers, by platform name: "AXRole", "AXTitle", "AXValue",
  // "AXPosition", "AXSize", "AXChildren", "AXWindows", "AXFocusedWindow", "AXFocusedUIElement",
  // "AXSelectedTextRange", "AXMinimized", "AXFocused", ... and whatever "attributes" adds.
  // "AXParent" is answered from `parent` unless set here.
  std::map<std::string, TypedValue> attributes;
  std::vector<NodeId> popups;  // application element only
  std::variant<StringList, ErrorCode> actions = StringList{};
  // Settable test: a list of settable names, or name -> error code of the test.
  std::variant<StringList, std::map<std::string, int32_t>> settable = StringList{};
  std::map<std::string, int32_t> actionResults;
  std::map<std::string, int32_t> setResults;
  SelectionReadBack selectionReadBack = SelectionReadBack::exact;
  TextRange selectionReadBackRange;  // for SelectionReadBack::fixed
  std::optional<uint32_t> windowNumber;
  bool dead = false;
};

enum class FrontSwitch { accept, refuse, slow, never };

struct SimApp {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  std::optional<std::string> bundlePath;
  std::optional<std::string> executablePath;
  bool regular = true;
  bool hidden = false;
  bool terminated = false;
  bool active = false;
  FrontSwitch frontSwitch = FrontSwitch::accept;
  bool processSerialError = false;
  int32_t observerError = 0;
  NodeId axElement = 0;  // the application element
  // Window-server ids of the windows that went off screen when the app was hidden; they come
  // back on screen when it is shown again.
  std::vector<int64_t> windowsHiddenWithApp;
};

struct SimProcess {
  int32_t pid = 0;
  std::string executablePath;
};

struct CaptureSettings {
  bool shareable = true;
  double scale = 2;
  double delayMs = 0;
  bool hang = false;
  std::optional<SimError> error;
  std::optional<Size> deliveredSize;
};

// One record of the window server's list. The record members keep their world-file JSON
// value (absent: nullopt) so that a member of the wrong kind stays of the wrong kind.
struct SimWindow {
  std::optional<boost::json::value> id;
  std::optional<boost::json::value> pid;
  std::optional<boost::json::value> owner;
  std::optional<boost::json::value> title;
  std::optional<boost::json::value> layer;
  std::optional<boost::json::value> onScreen;
  std::optional<boost::json::value> bounds;  // {"x","y","w","h"} or "malformed"
  bool desktopElement = false;
  CaptureSettings capture;
};

// One representation of a pasteboard item. data absent: a type announced without data.
struct Representation {
  std::string type;
  std::optional<std::string> data;  // raw bytes
};
using PasteboardItem = std::vector<Representation>;

enum class VirtualDisplayMode { available, missing, throws, createFails, applyFails };

struct Displays {
  std::optional<std::vector<uint32_t>> online = std::vector<uint32_t>{1};  // nullopt: unreadable
  std::map<uint32_t, uint32_t> models;
  VirtualDisplayMode virtualMode = VirtualDisplayMode::available;
  uint32_t nextVirtualId = 100;
};

struct World {
  bool trusted = true;
  OsVersion osVersion{15, 0, 0};
  std::optional<Point> pointer = Point{0, 0};  // nullopt: it cannot be read
  std::optional<int32_t> frontmost;
  double doubleClickInterval = 0.5;
  std::map<std::string, bool> privateFunctions;  // a name not listed is found
  std::set<std::string> failEventCreation;        // "keyboard", "mouse", "scroll", "pointerProbe"
  bool monitorRefused = false;
  std::vector<SimApp> apps;            // workspace order
  std::vector<SimProcess> processes;   // helpers that are not listed as applications
  std::vector<SimWindow> windows;      // front to back
  std::optional<SimError> shareableContentError;
  std::map<std::string, std::vector<PasteboardItem>> pasteboards{{"general", {}}};
  Displays displays;
  std::vector<SimElement> elements;    // every element of every application, by NodeId
  std::map<std::string, NodeId> elementIds;  // element name -> NodeId, kept by addElement

  // The application record of a pid, terminated ones included (pids are unique in `apps`).
  const SimApp* appWithPid(int32_t pid) const;
  SimApp* appWithPid(int32_t pid);
  std::optional<NodeId> elementNamed(const std::string& name) const;
  // Whether a private function is found by the run-time look-up.
  bool privateFunctionFound(const std::string& name) const;

  // Adds an element and indexes its name; the name must not be taken.
  NodeId addElement(SimElement element);
  // The window record whose "id" is the integer id.
  SimWindow* windowWithId(int64_t id);
  // The live element linked to a window record: its "windowNumber" equals the record's id.
  std::optional<NodeId> elementForWindow(int64_t id) const;
  // The window record linked to an element (through its "windowNumber").
  SimWindow* windowForElement(NodeId node);
  // An element that belongs to a running app and is not dead.
  bool alive(NodeId node) const;
  // Marks an element and everything defined below it dead.
  void killSubtree(NodeId node);
  // Moves and/or resizes a window record (a record without usable bounds gets them).
  void setWindowFrame(SimWindow& window, std::optional<Point> origin, std::optional<Size> size);
  // Hides or shows an app: the flag, and the on-screen flags of its windows.
  void setAppHidden(SimApp& app, bool hidden);
};

// The integer "id" of a window record, if it has one.
std::optional<int64_t> windowRecordId(const SimWindow& window);
// A world-file number member read as an integer (integral reals included).
std::optional<int64_t> jsonInteger(const boost::json::value& value);
std::optional<double> jsonNumber(const boost::json::value& value);
// Numbers compare by value (1 equals 1.0); everything else as Boost.JSON compares.
bool jsonEqual(const boost::json::value& a, const boost::json::value& b);

// A typed value in world-file form; element references by element name.
boost::json::value typedValueToJson(const TypedValue& value, const World& world);

}  // namespace deskhand::sim
