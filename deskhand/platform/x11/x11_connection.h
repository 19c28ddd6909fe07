#pragma once

// One connection to the X server, with what every part of the X11 backend needs on top of
// XCB: an atom cache, typed readers for the EWMH and ICCCM properties, and error handling
// that turns every failure into "no value" (reads never throw once the display is open).
//
// Threading: libxcb is thread-safe, and so is everything here (the atom cache has its own
// lock); any thread may send requests and wait for replies at any time. Requests of one
// thread reach the server in the order they were sent.
//
// Events: nothing here reads the event queue. A part that selects events (window watching,
// input) opens its own X11Connection and reads its events from it, so that no two parts
// take each other's events. Void requests that may fail are sent checked (see discard and
// check below), so their errors never pile up in an event queue that nobody reads.

#include <xcb/xcb.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deskhand/base/mutex.h"

namespace deskhand::x11 {

// The display cannot be opened (no $DISPLAY, no server, refused).
class DisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Frees XCB replies.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One property value as the server returns it.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;  // 8, 16 or 32 bits per item
  std::vector<uint8_t> data;

  size_t itemCount() const { return format ? data.size() / (format / 8) : 0; }
  // The items of a 32-bit property (CARDINAL, WINDOW, ATOM...); empty for other formats.
  std::vector<uint32_t> items32() const;
};

// The two strings of WM_CLASS.
struct WmClass {
  std::string instance;
  std::string className;
};

// A rectangle in root coordinates (pixels).
struct RootRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const RootRect&, const RootRect&) = default;
};

class X11Connection {
 public:
  // Opens displayName ("" for $DISPLAY). Throws DisplayError when it cannot.
  explicit X11Connection(const std::string& displayName = "");
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* xcb() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  int screenNumber() const { return screenNumber_; }
  // The name of the display this connection is open on, as given or from $DISPLAY.
  const std::string& displayName() const { return displayName_; }
  // False once the server has closed the connection; every read then yields nothing.
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  void flush() { xcb_flush(connection_); }

  // Atoms, interned on first use and cached for the life of the connection. XCB_ATOM_NONE
  // when the server cannot intern it.
  xcb_atom_t atom(std::string_view name);
  // Several at once, in one round trip for those not cached yet.
  std::vector<xcb_atom_t> atoms(std::initializer_list<std::string_view> names);
  // An atom's name; "" when unknown.
  std::string atomName(xcb_atom_t atom);

  // Properties. requestProperty sends the request at once (pipelining: send many, then read
  // the replies); property waits for the reply. maxBytes bounds what is read of the value.
  xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                            uint32_t maxBytes = 1 << 20);
  std::optional<Property> property(xcb_get_property_cookie_t cookie);
  std::optional<Property> property(xcb_window_t window, xcb_atom_t property,
                                   xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    return this->property(requestProperty(window, property, type));
  }

  // Typed readers (one round trip each).
  std::optional<std::vector<uint32_t>> cardinals(xcb_window_t window, std::string_view property);
  std::optional<uint32_t> cardinal(xcb_window_t window, std::string_view property);
  // A text property (UTF8_STRING, STRING as Latin-1, COMPOUND_TEXT as far as it is ASCII)
  // as UTF-8; a trailing NUL is dropped.
  std::optional<std::string> text(xcb_window_t window, std::string_view property);
  // _NET_WM_NAME, else WM_NAME.
  std::optional<std::string> windowTitle(xcb_window_t window);
  std::optional<WmClass> wmClass(xcb_window_t window);
  // _NET_WM_PID, when it is set and greater than 0.
  std::optional<int32_t> netWmPid(xcb_window_t window);

  // Decoding of replies the readers above build on (usable with pipelined requests).
  std::optional<std::string> textOf(const std::optional<Property>& property);
  static std::optional<WmClass> wmClassOf(const std::optional<Property>& property);

  // The top-level ancestor of a window: the child of the root that contains it (the window
  // manager's frame of a client window, or the window itself). XCB_WINDOW_NONE when the
  // window is gone.
  xcb_window_t topLevelOf(xcb_window_t window);
  // The window's rectangle (inside its border) in root coordinates.
  std::optional<RootRect> rootGeometry(xcb_window_t window);

  // Void requests: check waits for the outcome (false on an X error); discard lets the
  // outcome go without ever queueing its error. Both take a cookie of a *_checked request.
  bool check(xcb_void_cookie_t cookie);
  void discard(xcb_void_cookie_t cookie) { xcb_discard_reply(connection_, cookie.sequence); }

  // Whether the server offers an extension.
  bool hasExtension(xcb_extension_t* extension);

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int screenNumber_ = 0;
  std::string displayName_;

  Mutex atomsMutex_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, xcb_atom_t, NameHash, std::equal_to<>> atomsByName_ GUARDED_BY(atomsMutex_);
  std::unordered_map<xcb_atom_t, std::string> namesByAtom_ GUARDED_BY(atomsMutex_);
};

// Latin-1 text as UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

}  // namespace deskhand::x11
