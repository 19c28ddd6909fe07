#pragma once

// The accessibility facility of the real Linux desktop: AT-SPI 2 over D-Bus.
//
// - An element is an AT-SPI object, named by its bus name and object path; the application
//   element of a pid is the root object of the application on the accessibility bus whose
//   connection belongs to that pid.
// - Attributes, actions, settable tests and sets are mapped onto AT-SPI's interfaces by tables
//   (atspi_vocabulary.h; the platform document lists them). Text offsets are converted between
//   the service's UTF-16 code units and AT-SPI's code points both ways.
// - Every D-Bus call has a time-out (callTimeout). A peer that lets one call time out is held
//   as frozen: further calls to it fail at once with kAXErrorCannotComplete until it answers a
//   ping again, so a stopped application costs one time-out, not one per call. An application
//   that left the bus (or an object it no longer knows) answers kAXErrorInvalidUIElement.
// - The value of a secure text field (AT-SPI's password text) never leaves its application: a
//   value read gives one bullet per character, as the field shows it.
// - Observer callbacks arrive on the main loop given here, in the order AT-SPI sent the events.
// - Without a reachable accessibility bus every call fails with kAXErrorAPIDisabled and
//   isProcessTrusted is false; the connection is tried again at most once a second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/geometry.h"

namespace deskhand::atspi {

// What the facility needs from the window system: the top-level windows, for the stacking order
// of hit-testing and for the screen origin of toolkits that report window-relative positions
// (GTK 4). Thread-safe.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  struct TopLevel {
    uint32_t id = 0;    // the window's number
    int32_t pid = 0;    // owner process, 0 when unknown
    std::string title;  // its title, "" when unknown
    platform::Rect frame;  // the client window in global screen points
    // Where the toolkit's own window starts inside it, when the toolkit says (GTK's frame
    // extents: left, top); otherwise the window's content is taken as centred in it.
    std::optional<platform::Point> contentInset;
    // The window as the window list shows it: the client grown by the window manager's frame
    // (_NET_FRAME_EXTENTS) and shrunk by the toolkit's invisible borders (_GTK_FRAME_EXTENTS).
    platform::Rect bounds;
    // The window without the client-side shadows its frame includes, when the window system
    // knows it (GNOME): a toolkit window of that size (GTK 4) starts there.
    std::optional<platform::Rect> shadowless;
  };
  // Viewable top-level windows, front to back; empty when they cannot be read.
  virtual std::vector<TopLevel> topLevels() = 0;

  // A top-level window that moved or changed size, as the window system reported it.
  struct Change {
    enum class Kind { moved, resized };
    Kind kind = Kind::moved;
    uint32_t id = 0;   // the window's number
    int32_t pid = 0;   // owner process, 0 when unknown
  };
  // Starts reporting the moves and size changes of top-level windows, in the order they
  // happened, on a thread of the window system's own (onChange must not wait long); until the
  // window system is destroyed. False when it cannot watch (then nothing is reported).
  virtual bool watch(std::function<void(const Change&)> onChange) { return false; }
  // Stops reporting; when it returns, onChange is not running and will not run again.
  virtual void unwatch() {}
};

// The notifications the facility can deliver from AT-SPI events.
inline const std::set<std::string>& atspiNotifications() {
  static const std::set<std::string> names = {
      "AXWindowCreated",      "AXUIElementDestroyed",   "AXFocusedWindowChanged", "AXMainWindowChanged",
      "AXTitleChanged",       "AXWindowMiniaturized",   "AXWindowDeminiaturized", "AXResized",
      "AXFocusedUIElementChanged",
  };
  return names;
}

struct AtspiOptions {
  // The time-out of each D-Bus call.
  std::chrono::milliseconds callTimeout{1500};
  // The notifications delivered from AT-SPI events (a subset of atspiNotifications()); an
  // observer refuses the others with kAXErrorNotificationUnsupported, so that another source
  // (the window system) can deliver them instead.
  std::set<std::string> notifications = atspiNotifications();
  // The window system; null: none (hit-testing without the stacking order, positions as the
  // toolkit reports them).
  std::shared_ptr<WindowSystem> windowSystem;
  // Which applications report positions relative to their window, by pid, toolkit name and
  // version; null: GTK 4 alone (on Wayland every client does, the shell aside).
  std::function<bool(int32_t pid, const std::string& toolkit, const std::string& version)> windowRelative;
  // Whether what tree reads fetch is kept per application, true to its events, for the reads
  // after (atspi_tree_cache.h); false: every read asks the applications again. Off unless
  // asked for: while any client listens to AT-SPI events, GTK 3 applications type several
  // times slower (measured: 8,800 -> 1,100 characters/s into mousepad), and a GTK 3
  // application whose tree was read while the events were followed stays that slow after
  // they are let go.
  bool treeCache = false;
};

// The facility. mainLoop receives the observer callbacks and must outlive it; observers must be
// destroyed before it.
std::unique_ptr<platform::Accessibility> makeAtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options = {});

// The pids of the applications on the accessibility bus (each asked of the bus daemon once),
// for a workspace that lists them among the running applications; empty for another backend's
// facility or when the bus cannot be reached.
std::vector<int32_t> atspiApplicationPids(platform::Accessibility& accessibility);

// How many times a read of the facility's fetch engine was woken before its own answer had
// arrived (a reply meant for another read): each reply wakes only the reads it answers, so this
// stays near 0 however many threads read at once. 0 for another backend's facility.
uint64_t atspiNeedlessWakeups(platform::Accessibility& accessibility);

// How many reads the facility answered from its tree cache (0 for another backend's facility).
uint64_t atspiTreeCacheHits(platform::Accessibility& accessibility);

// Input was posted to the process pid (nullopt: to whichever application has the focus): its
// tree cache goes, and the events it followed are let go (an application that is typed into
// works harder for every event listener on the bus: GTK 3 types several times slower). The
// next tree read starts the cache again. Nothing for another backend's facility.
void atspiInputPosted(platform::Accessibility& accessibility, std::optional<int32_t> pid);

// The window list's number of an element of this facility that is a window of its application
// (a child of the application's root): the X window of the same process that the window rows
// of the application are matched with (its title, the closest size and place), so that the
// number is the one the window list and captures use. nullopt for any other element, one of
// another backend, an application that does not answer, or a window that no X window fits.
std::optional<uint32_t> atspiWindowNumber(platform::Accessibility& accessibility, const platform::Element& element);

// The AT-SPI identity of an element of this facility: its bus name and object path; nullopt
// for the system-wide element, another backend's element or the null element.
struct AtspiObjectName {
  std::string bus;
  std::string path;
};
std::optional<AtspiObjectName> atspiObjectName(const platform::Element& element);

}  // namespace deskhand::atspi
