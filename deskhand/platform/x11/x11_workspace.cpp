#include "deskhand/platform/x11/x11_workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "deskhand/platform/x11/detached_spawn.h"

namespace deskhand::x11 {

namespace {
// How long unhiding waits for the window manager to restore the windows and hand the focus
// back to the window that had it.
constexpr auto kUnhideSettle = std::chrono::seconds(3);
// When no restored window took the focus, how long it must stay where it was.
constexpr auto kUnhideQuiet = std::chrono::milliseconds(1000);
}  // namespace

uint64_t processStartTime(int32_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && field == "Z") return 0;
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

std::string processName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string processExecutable(int32_t pid) {
  if (pid <= 0) return "";
  char buffer[4096] = {};
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

X11Workspace::X11Workspace(X11Connection& x, DesktopEntries& entries) : x_(x), entries_(entries) {}

void X11Workspace::setExtraPidSource(std::function<std::vector<int32_t>()> source) {
  MutexLock lock(mutex_);
  extraPids_ = std::move(source);
}

void X11Workspace::setActivator(std::function<bool(int32_t, uint32_t)> activator) {
  MutexLock lock(mutex_);
  activator_ = std::move(activator);
}

bool X11Workspace::activateApplication(int32_t pid, uint32_t windowId) {
  std::function<bool(int32_t, uint32_t)> activator;
  {
    MutexLock lock(mutex_);
    activator = activator_;
  }
  return activator && activator(pid, windowId);
}

bool X11Workspace::changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) {
  using platform::WindowChange;
  const xcb_window_t window = windowId;
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x_.xcb(), xcb_get_geometry(x_.xcb(), window), nullptr));
  if (!geometry) return false;
  constexpr uint32_t kSourcePager = 2;
  const auto send = [&](const char* type, std::initializer_list<uint32_t> data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = x_.atom(type);
    size_t i = 0;
    for (uint32_t d : data) message.data.data32[i++] = d;
    x_.discard(xcb_send_event_checked(x_.xcb(), 0, x_.root(),
                                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                      reinterpret_cast<const char*>(&message)));
  };
  const auto extents = [&](std::string_view property) {
    std::vector<uint32_t> e = x_.cardinals(window, property).value_or(std::vector<uint32_t>{});
    e.resize(4, 0);
    return e;
  };
  const uint32_t maximizedVert = x_.atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const uint32_t maximizedHorz = x_.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  switch (change) {
    case WindowChange::setFrame: {
      // The list's bounds are the client grown by the manager's frame and shrunk by a shadow
      // the client draws: the client's size is what is left; with north-west gravity the
      // position is the outer frame's corner, a shadow's width left of the visible edge.
      const std::vector<uint32_t> managerFrame = extents("_NET_FRAME_EXTENTS");
      const std::vector<uint32_t> shadow = extents("_GTK_FRAME_EXTENTS");
      const double width = frame.size.width - managerFrame[0] - managerFrame[1] + shadow[0] + shadow[1];
      const double height = frame.size.height - managerFrame[2] - managerFrame[3] + shadow[2] + shadow[3];
      if (!(width >= 1 && height >= 1 && width < 65536 && height < 65536)) return false;
      const auto coordinate = [](double v) { return static_cast<uint32_t>(static_cast<int32_t>(std::clamp(std::round(v), -32768.0, 32767.0))); };
      constexpr uint32_t kNorthWest = 1, kX = 1 << 8, kY = 1 << 9, kWidth = 1 << 10, kHeight = 1 << 11;
      send("_NET_MOVERESIZE_WINDOW",
           {kNorthWest | kX | kY | kWidth | kHeight | (kSourcePager << 12), coordinate(frame.origin.x - shadow[0]),
            coordinate(frame.origin.y - shadow[2]), static_cast<uint32_t>(std::round(width)),
            static_cast<uint32_t>(std::round(height))});
      break;
    }
    case WindowChange::minimize:
      send("WM_CHANGE_STATE", {3 /* IconicState */});
      break;
    case WindowChange::maximize:
      send("_NET_WM_STATE", {1 /* add */, maximizedVert, maximizedHorz, kSourcePager});
      break;
    case WindowChange::restore:
      send("_NET_WM_STATE", {0 /* remove */, maximizedVert, maximizedHorz, kSourcePager});
      xcb_map_window(x_.xcb(), window);  // from iconic back to normal, as a client does
      break;
    case WindowChange::close:
      send("_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, kSourcePager});
      break;
  }
  x_.flush();
  return true;
}

platform::LaunchedApplication X11Workspace::launchApplication(const std::string& identifierOrName) {
  platform::LaunchedApplication launched;
  std::optional<DesktopEntry> entry = entries_.byIdOrName(identifierOrName);
  if (!entry) {
    launched.error = "not-installed";
    return launched;
  }
  launched.bundleIdentifier = entry->id;
  launched.name = entry->name;
  std::optional<std::vector<std::string>> arguments = execArguments(entry->exec, entry->name, entry->path);
  if (!arguments) {
    launched.error = "its desktop entry has no command line that can be run";
    return launched;
  }
  SpawnOutcome spawned = spawnDetached(*arguments);
  launched.pid = spawned.pid;
  launched.error = spawned.error;
  return launched;
}

X11Workspace::Identity X11Workspace::identity(int32_t pid, xcb_window_t window) {
  const uint64_t start = processStartTime(pid);
  {
    MutexLock lock(mutex_);
    auto it = identities_.find(pid);
    // A window-less identity (an application the accessibility bus names before its window
    // shows) is kept only until the process shows a window: the window's application id wins.
    if (it != identities_.end() && it->second.startTime == start &&
        (window == XCB_WINDOW_NONE || it->second.fromWindow)) {
      return it->second;
    }
  }
  Identity id;
  id.startTime = start;
  id.fromWindow = window != XCB_WINDOW_NONE;
  std::optional<std::string> gtkId;
  std::optional<WmClass> wmClass;
  if (window != XCB_WINDOW_NONE) {
    auto gtkCookie = x_.requestProperty(window, x_.atom("_GTK_APPLICATION_ID"), XCB_GET_PROPERTY_TYPE_ANY, 1024);
    auto classCookie = x_.requestProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
    gtkId = x_.textOf(x_.property(gtkCookie));
    wmClass = X11Connection::wmClassOf(x_.property(classCookie));
    if (gtkId && gtkId->empty()) gtkId.reset();
  }
  const std::string program = std::filesystem::path(processExecutable(pid)).filename().string();
  std::optional<DesktopEntry> entry;
  if (gtkId) entry = entries_.byId(*gtkId);
  if (!entry && wmClass) entry = entries_.byWmClass(wmClass->instance, wmClass->className);
  if (!entry) entry = entries_.byExecutable(program);
  if (!entry) entry = entries_.byExecutable(processName(pid));
  if (gtkId) {
    id.bundleIdentifier = gtkId;
  } else if (entry) {
    id.bundleIdentifier = entry->id;
  }
  if (entry) {
    id.localizedName = entry->name;
    id.bundlePath = entry->path;
  } else if (wmClass && !wmClass->className.empty()) {
    id.localizedName = wmClass->className;
  } else {
    std::string name = processName(pid);
    if (!name.empty()) id.localizedName = name;
  }
  if (start != 0) {
    MutexLock lock(mutex_);
    identities_[pid] = id;
  }
  return id;
}

std::vector<platform::RunningApplication> X11Workspace::snapshot(std::optional<int32_t> onlyPid) {
  SurveyOptions options;
  options.includeUnmanaged = false;
  auto windows = surveyWindows(x_, options);
  const xcb_window_t active = activeWindow(x_);

  struct Owner {
    xcb_window_t firstWindow = XCB_WINDOW_NONE;
    bool regular = false;
    bool anyWindow = false;
    bool allIconic = true;
    bool active = false;
  };
  std::map<int32_t, Owner> owners;  // ascending pid: the order applications started in, mostly
  for (const TopLevelWindow& w : windows) {
    if (!w.pid || (onlyPid && *w.pid != *onlyPid)) continue;
    Owner& o = owners[*w.pid];
    if (o.firstWindow == XCB_WINDOW_NONE || (w.normalType && !o.regular)) o.firstWindow = w.id;
    o.anyWindow = true;
    if (w.normalType && !w.skipTaskbar) o.regular = true;
    if (!w.iconic) o.allIconic = false;
    if (w.id == active) o.active = true;
  }
  std::function<std::vector<int32_t>()> extra;
  {
    MutexLock lock(mutex_);
    extra = extraPids_;
  }
  // The accessibility side is asked only for what the windows did not name already.
  if (extra && !(onlyPid && owners.count(*onlyPid))) {
    for (int32_t pid : extra()) {
      if (pid <= 0 || (onlyPid && pid != *onlyPid)) continue;
      // An application with no window open (yet) is an ordinary application all the same.
      auto [owner, fresh] = owners.try_emplace(pid);
      if (fresh) owner->second.regular = true;
    }
  }

  std::vector<platform::RunningApplication> apps;
  apps.reserve(owners.size());
  for (const auto& [pid, owner] : owners) {
    if (processStartTime(pid) == 0) continue;  // gone, or a pid of another machine
    Identity id = identity(pid, owner.firstWindow);
    platform::RunningApplication app;
    app.pid = pid;
    app.bundleIdentifier = id.bundleIdentifier;
    app.localizedName = id.localizedName;
    app.bundlePath = id.bundlePath;
    app.regular = owner.regular;
    app.hidden = owner.anyWindow && owner.allIconic;
    app.terminated = false;
    app.active = owner.active;
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<platform::RunningApplication> X11Workspace::runningApplications() { return snapshot(std::nullopt); }

std::optional<platform::RunningApplication> X11Workspace::frontmostApplication() {
  const xcb_window_t active = activeWindow(x_);
  if (active == XCB_WINDOW_NONE) return std::nullopt;
  auto pid = x_.netWmPid(active);
  if (!pid) return std::nullopt;
  auto apps = snapshot(*pid);
  if (apps.empty()) return std::nullopt;
  return apps.front();
}

std::optional<platform::RunningApplication> X11Workspace::applicationWithPid(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto apps = snapshot(pid);
  if (apps.empty()) return std::nullopt;
  return apps.front();
}

std::string X11Workspace::executablePath(int32_t pid) { return processExecutable(pid); }

bool X11Workspace::unhideApplication(int32_t pid) {
  if (pid <= 0) return false;
  SurveyOptions options;
  options.includeUnmanaged = false;
  const xcb_window_t active = activeWindow(x_);
  bool found = false, activeIsOurs = false;
  std::vector<xcb_window_t> restored;
  for (const TopLevelWindow& w : surveyWindows(x_, options)) {
    if (w.pid != pid) continue;
    found = true;
    if (w.id == active) activeIsOurs = true;
    // Mapping an iconic client asks the window manager to restore it (ICCCM 4.1.4).
    if (w.iconic) {
      x_.discard(xcb_map_window_checked(x_.xcb(), w.id));
      restored.push_back(w.id);
    }
  }
  // Window managers activate a window they restore; unhiding does not activate, so the window
  // that was active gets the focus back (as a pager asks, after the maps in the same stream).
  // The focus may reach a restored window only after that request: the manager focuses it once
  // it is on screen again, and a client that takes the focus itself (WM_TAKE_FOCUS) does so
  // when it gets to it. So the focus is handed back each time a restored window holds it, until
  // the restored windows are viewable and the focus has been back either after a restored
  // window took it, or for a while (bounded).
  if (!restored.empty() && active != XCB_WINDOW_NONE && !activeIsOurs) {
    using Clock = std::chrono::steady_clock;
    auto giveBack = [&] {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = active;
      message.type = x_.atom("_NET_ACTIVE_WINDOW");
      message.data.data32[0] = 2;  // source: a pager
      message.data.data32[1] = XCB_CURRENT_TIME;
      x_.discard(xcb_send_event_checked(x_.xcb(), 0, x_.root(),
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&message)));
      x_.flush();
    };
    giveBack();
    const auto deadline = Clock::now() + kUnhideSettle;
    bool taken = false;                              // a restored window had the focus
    std::optional<Clock::time_point> backSince;      // since when the focus is where it was
    auto lastGiveBack = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const xcb_window_t nowActive = activeWindow(x_);
      if (std::find(restored.begin(), restored.end(), nowActive) != restored.end()) {
        taken = true;
        backSince.reset();
        if (Clock::now() - lastGiveBack >= std::chrono::milliseconds(100)) {
          giveBack();
          lastGiveBack = Clock::now();
        }
        continue;
      }
      bool allViewable = true;
      for (xcb_window_t id : restored) {
        SurveyOptions one;
        one.includeUnmanaged = false;
        one.only = id;
        auto now = surveyWindows(x_, one);
        if (!now.empty() && !now.front().viewable) allViewable = false;  // empty: gone meanwhile
      }
      if (!allViewable || nowActive != active) {
        backSince.reset();
        continue;
      }
      if (!backSince) backSince = Clock::now();
      if (taken || Clock::now() - *backSince >= kUnhideQuiet) break;
    }
  }
  x_.flush();
  if (found) return true;
  std::function<std::vector<int32_t>()> extra;
  {
    MutexLock lock(mutex_);
    extra = extraPids_;
  }
  if (!extra) return false;
  auto pids = extra();
  return std::find(pids.begin(), pids.end(), pid) != pids.end() && processStartTime(pid) != 0;
}

std::string X11Workspace::ownerName(int32_t pid, xcb_window_t window) {
  // A window keeps its owner for its life, and window ids are not soon reused: the name is
  // cached per window, which spares the window list a look at /proc per window.
  {
    MutexLock lock(mutex_);
    auto it = ownerNames_.find(window);
    if (it != ownerNames_.end() && it->second.first == pid) return it->second.second;
  }
  Identity id = identity(pid, window);
  std::string name = id.localizedName ? *id.localizedName : id.bundleIdentifier ? *id.bundleIdentifier : "";
  if (id.startTime != 0) {
    MutexLock lock(mutex_);
    if (ownerNames_.size() >= 4096) ownerNames_.clear();
    ownerNames_[window] = {pid, name};
  }
  return name;
}

}  // namespace deskhand::x11
