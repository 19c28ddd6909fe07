/*
 * Turns the shell's window list into what the service asks for: window records, running
 * applications, changes to windows, and the top levels that accessibility positions are placed in.
 * Requests about windows fetch the list anew, so two calls in a row can see different windows. An
 * application is put together from the ordinary windows of one pid, from pids of the extraPids
 * callback and from the names remembered at launch. Watching for changes works the other way
 * round: the shell's signals are compared with the last known frame of the window.
 */
#include "deskhand/platform/gnome/gnome_windows.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>

namespace deskhand::gnome {

namespace {

// The kernel cuts this name to 15 characters. A process that is gone leaves the stream unopened
// and the result empty.
std::string processName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool processExists(int32_t pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

std::string withoutDesktopSuffix(const std::string& id) {
  constexpr std::string_view kSuffix = ".desktop";
  // The size must be strictly greater, so an id that is nothing but the suffix stays as it is
  // rather than becoming empty.
  if (id.size() > kSuffix.size() && id.compare(id.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return id.substr(0, id.size() - kSuffix.size());
  }
  return id;
}

// The shell's windows that the list and the workspace count.
std::optional<std::vector<ShellWindow>> listedWindows(GnomeShell& shell) { return shell.windows(); }

}  // namespace

// The type decides first; the above flag counts only for types not named here. A dock kept above
// is still 20, a normal window kept above is 3.
int64_t layerOf(const ShellWindow& w) {
  const std::string& t = w.type;
  if (t == "desktop") return kLayerDesktop;
  if (t == "dock") return kLayerDock;
  if (t == "menu" || t == "dropdown_menu" || t == "popup_menu" || t == "combo") return kLayerPopUpMenu;
  if (t == "tooltip") return kLayerHelp;
  if (t == "notification") return kLayerStatus;
  if (t == "dnd") return kLayerDragging;
  return w.above ? kLayerFloating : kLayerNormal;
}

bool isApplicationWindow(const ShellWindow& w) {
  const std::string& t = w.type;
  return t == "normal" || t == "dialog" || t == "modal_dialog" || t == "utility" || t == "toolbar" || t == "splashscreen";
}

// Keeps the order of the windows given, which must be front to back: above and below are told only
// by whether the relative window has been passed yet.
std::vector<platform::WindowRecord> windowRecords(const std::vector<ShellWindow>& windows, uint32_t options,
                                                  uint32_t relativeTo,
                                                  const std::function<std::string(const ShellWindow&)>& ownerName) {
  const bool including = options & platform::kWindowListOptionIncludingWindow;
  const bool onScreenOnly = options & platform::kWindowListOptionOnScreenOnly;
  const bool above = options & platform::kWindowListOptionOnScreenAboveWindow;
  const bool below = options & platform::kWindowListOptionOnScreenBelowWindow;
  const bool excludeDesktop = options & platform::kWindowListExcludeDesktopElements;
  auto record = [&](const ShellWindow& w) {
    platform::WindowRecord r;
    r.number = platform::WindowField{static_cast<int64_t>(windowNumber(w.id))};
    // Without a pid both owner fields stay unset, and ownerName is not called.
    if (w.pid > 0) {
      r.ownerPid = platform::WindowField{static_cast<int64_t>(w.pid)};
      r.ownerName = platform::WindowField{ownerName(w)};
    }
    r.name = platform::WindowField{w.title};
    r.layer = platform::WindowField{layerOf(w)};
    r.onScreen = platform::WindowField{w.onScreen};
    r.bounds = platform::WindowField{w.frame};
    return r;
  };
  std::vector<platform::WindowRecord> records;
  // Including without above or below asks for that one window, on screen or not. The loop goes on
  // after a match because two 64-bit ids can share their low half.
  if (including && !above && !below) {
    if (relativeTo == 0) return records;
    for (const ShellWindow& w : windows) {
      if (windowNumber(w.id) != relativeTo || (excludeDesktop && w.type == "desktop")) continue;
      records.push_back(record(w));
    }
    return records;
  }
  bool seenRelative = false;
  for (const ShellWindow& w : windows) {
    const bool isRelative = relativeTo != 0 && windowNumber(w.id) == relativeTo;
    // Noted before the desktop is skipped, so a desktop window left out of the result still
    // divides above from below.
    if (isRelative) seenRelative = true;
    if (excludeDesktop && w.type == "desktop") continue;
    // Taken before the on-screen tests, so the relative window is listed even when minimised.
    if (including && isRelative) {
      records.push_back(record(w));
      continue;
    }
    // With windows 1, 2 (minimised), 3 and 4 and below 1: window 1 sets seenRelative and is
    // skipped as the relative one, 2 is off screen, 3 and 4 are listed. If no window has the
    // number, above lists each on-screen window and below none.
    if (above || below) {
      if (isRelative || (above && seenRelative) || (below && !seenRelative) || !w.onScreen) continue;
    } else if (onScreenOnly && !w.onScreen) {
      continue;
    }
    records.push_back(record(w));
  }
  return records;
}

std::optional<std::vector<platform::WindowRecord>> GnomeWindowList::copyWindowInfo(uint32_t options, uint32_t relativeTo) {
  std::optional<std::vector<ShellWindow>> windows = listedWindows(shell_);
  // No answer is kept apart from an empty list, which would mean a session without windows.
  if (!windows) return std::nullopt;
  return windowRecords(*windows, options, relativeTo, [this](const ShellWindow& w) { return workspace_.ownerName(w); });
}

// --- workspace ----------------------------------------------------------------------------------

GnomeWorkspace::GnomeWorkspace(GnomeShell& shell, std::function<std::vector<int32_t>()> extraPids) : shell_(shell) {
  setExtraPids(std::move(extraPids));
}

void GnomeWorkspace::setExtraPids(std::function<std::vector<int32_t>()> extraPids) {
  // snapshot copies the callback under this lock and calls it later, so the old callback can still
  // run shortly after it was replaced.
  MutexLock lock(mutex_);
  extraPids_ = std::move(extraPids);
}

std::string GnomeWorkspace::ownerName(const ShellWindow& w) {
  if (!w.appName.empty()) return w.appName;
  if (!w.wmClass.empty()) return w.wmClass;
  return processName(w.pid);
}

// Groups the windows by pid, adds the extra pids, then builds one entry for each process that
// still exists, in ascending pid. With onlyPid the result has at most one entry. If the shell does
// not answer, only the extra pids are left to report.
std::vector<platform::RunningApplication> GnomeWorkspace::snapshot(std::optional<int32_t> onlyPid) {
  std::vector<ShellWindow> windows = listedWindows(shell_).value_or(std::vector<ShellWindow>{});
  struct Owner {
    // Points into the local windows vector, which must therefore not change until the entries are
    // built.
    const ShellWindow* first = nullptr;  // its frontmost ordinary window
    bool regular = false;
    bool anyWindow = false;
    bool allMinimized = true;
    bool active = false;
  };
  std::map<int32_t, Owner> owners;  // ascending pid
  for (const ShellWindow& w : windows) {
    if (w.pid <= 0 || (onlyPid && w.pid != *onlyPid) || !isApplicationWindow(w)) continue;
    Owner& o = owners[w.pid];
    if (!o.first) o.first = &w;
    o.anyWindow = true;
    // A process that shows only utility, toolbar or splash windows, or only windows kept out of
    // the taskbar, gets an entry but is not regular.
    if ((w.type == "normal" || w.type == "dialog" || w.type == "modal_dialog") && !w.skipTaskbar) o.regular = true;
    if (!w.minimized) o.allMinimized = false;
    if (w.focused) o.active = true;
  }
  std::function<std::vector<int32_t>()> extra;
  {
    // The callback is copied so that it runs without mutex_; a slow one does not hold up other
    // callers, and it may itself use methods that take the lock.
    MutexLock lock(mutex_);
    extra = extraPids_;
  }
  // When the one pid asked for already owns a window, the extra pids could add nothing, so the
  // callback is spared.
  if (extra && !(onlyPid && owners.count(*onlyPid))) {
    for (int32_t pid : extra()) {
      if (pid <= 0 || (onlyPid && pid != *onlyPid)) continue;
      // The shell itself is on the accessibility bus too; it is the desktop, not an application.
      auto [owner, fresh] = owners.try_emplace(pid);
      // Only a pid without an ordinary window is fresh; an owner found above keeps what its
      // windows said.
      if (fresh) owner->second.regular = pid != shell_.shellPid();
    }
  }
  std::map<int32_t, Started> started;
  {
    MutexLock lock(mutex_);
    // Ended processes are dropped before the copy, since an entry left behind would lend its id
    // and name to a later process with the same pid.
    std::erase_if(started_, [](const auto& entry) { return !processExists(entry.first); });
    started = started_;
  }
  std::vector<platform::RunningApplication> apps;
  for (const auto& [pid, owner] : owners) {
    if (!processExists(pid)) continue;
    platform::RunningApplication app;
    app.pid = pid;
    if (owner.first) {
      const ShellWindow& w = *owner.first;
      if (!w.appId.empty()) app.bundleIdentifier = withoutDesktopSuffix(w.appId);
      else if (!w.wmClass.empty()) app.bundleIdentifier = w.wmClass;
      app.localizedName = ownerName(w);
      if (!w.desktopFile.empty()) app.bundlePath = w.desktopFile;
    } else {
      std::string name = processName(pid);
      if (!name.empty()) app.localizedName = name;
    }
    auto launched = started.find(pid);
    // The launch record overrides only where the shell names no application. A window with wmClass
    // "foo" and no appId, started as "org.foo", is reported as "org.foo".
    if (launched != started.end() && (!owner.first || owner.first->appId.empty())) {
      app.bundleIdentifier = launched->second.id;
      app.localizedName = launched->second.name;
    }
    app.regular = owner.regular;
    // allMinimized starts out true, so without the anyWindow test a process with no windows would
    // count as hidden.
    app.hidden = owner.anyWindow && owner.allMinimized;
    app.active = owner.active;
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<platform::RunningApplication> GnomeWorkspace::runningApplications() { return snapshot(std::nullopt); }

std::optional<platform::RunningApplication> GnomeWorkspace::frontmostApplication() {
  std::optional<std::vector<ShellWindow>> windows = listedWindows(shell_);
  if (!windows) return std::nullopt;
  for (const ShellWindow& w : *windows) {
    if (!w.focused || w.pid <= 0) continue;
    // This fetches the list a second time, so the entry describes a slightly later moment than the
    // focus found here, and its active flag can already be false.
    std::vector<platform::RunningApplication> apps = snapshot(w.pid);
    if (apps.empty()) return std::nullopt;
    return apps.front();
  }
  return std::nullopt;
}

std::optional<platform::RunningApplication> GnomeWorkspace::applicationWithPid(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::vector<platform::RunningApplication> apps = snapshot(pid);
  if (apps.empty()) return std::nullopt;
  return apps.front();
}

std::string GnomeWorkspace::executablePath(int32_t pid) {
  if (pid <= 0) return "";
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. Linux
  // adds " (deleted)" to the path when the file was removed while running.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

bool GnomeWorkspace::unhideApplication(int32_t pid) {
  std::optional<std::vector<ShellWindow>> windows = listedWindows(shell_);
  if (!windows || pid <= 0) return false;
  bool found = false;
  for (const ShellWindow& w : *windows) {
    if (w.pid != pid || !isApplicationWindow(w)) continue;
    found = true;
    if (w.minimized) shell_.unminimize(w.id);
  }
  // A process without windows still succeeds if applicationWithPid knows it, for there is nothing
  // to unminimise.
  return found || applicationWithPid(pid).has_value();
}

bool GnomeWorkspace::activateApplication(int32_t pid, uint32_t windowId) {
  std::optional<std::vector<ShellWindow>> windows = listedWindows(shell_);
  if (!windows || pid <= 0) return false;
  const ShellWindow* target = nullptr;
  for (const ShellWindow& w : *windows) {
    if (w.pid != pid || !isApplicationWindow(w)) continue;
    // An exact match ends the search, minimised or not. A windowId that matches no ordinary window
    // of this pid falls through to the choice below: of A (minimised), B and C, front to back,
    // that is B.
    if (windowId != 0 && windowNumber(w.id) == windowId) {
      target = &w;
      break;
    }
    // Its frontmost window, one that is not minimised first.
    if (!target || (target->minimized && !w.minimized)) target = &w;
  }
  if (!target) return false;
  return shell_.activate(target->id) == GnomeShell::Outcome::done;
}

platform::LaunchedApplication GnomeWorkspace::launchApplication(const std::string& identifierOrName) {
  platform::LaunchedApplication launched;
  std::optional<GnomeShell::Launched> started = shell_.launch(identifierOrName);
  if (!started) {
    launched.error = "the GNOME Shell did not answer";
    return launched;
  }
  launched.pid = started->pid;
  launched.bundleIdentifier = started->id;
  launched.name = started->name;
  launched.error = started->error;
  if (launched.pid > 0) {
    MutexLock lock(mutex_);
    // Bounds the map when many launches come with no snapshot between them to prune it.
    // Applications forgotten here are named from their windows again.
    if (started_.size() > 1024) started_.clear();
    started_[launched.pid] = Started{launched.bundleIdentifier, launched.name};
  }
  return launched;
}

bool GnomeWorkspace::changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) {
  // The shell acts on 64-bit ids, and the number holds only the low half, so the full id is looked
  // up first.
  std::optional<ShellWindow> w = shell_.windowWithNumber(windowId);
  if (!w) return false;
  using platform::WindowChange;
  GnomeShell::Outcome outcome = GnomeShell::Outcome::failed;
  switch (change) {
    case WindowChange::setFrame: outcome = shell_.moveResize(w->id, frame); break;
    case WindowChange::minimize: outcome = shell_.minimize(w->id); break;
    case WindowChange::maximize: outcome = shell_.maximize(w->id); break;
    case WindowChange::restore:
      // Starting from done makes restoring an ordinary window succeed without a call. One both
      // minimised and maximised takes two steps, and the second is tried only if the first worked.
      outcome = GnomeShell::Outcome::done;
      if (w->minimized) outcome = shell_.unminimize(w->id);
      if (outcome == GnomeShell::Outcome::done && w->maximized) outcome = shell_.unmaximize(w->id);
      break;
    case WindowChange::close: outcome = shell_.close(w->id); break;
  }
  return outcome == GnomeShell::Outcome::done;
}

// --- window system ------------------------------------------------------------------------------

atspi::WindowSystem::TopLevel topLevelOf(const ShellWindow& w) {
  atspi::WindowSystem::TopLevel top;
  top.id = windowNumber(w.id);
  top.pid = w.pid;
  top.title = w.title;
  // The surface's own origin: where a toolkit that counts from its surface (GTK 3) starts.
  top.frame = w.buffer.size.width > 0 && w.buffer.size.height > 0 ? w.buffer : w.frame;
  top.contentInset = platform::Point{0, 0};
  top.bounds = w.frame;
  top.shadowless = w.frame;
  return top;
}

std::vector<atspi::WindowSystem::TopLevel> GnomeWindowSystem::topLevels() {
  std::vector<TopLevel> tops;
  std::optional<std::vector<ShellWindow>> windows = shell_.windows();
  // An unanswered call looks the same to the caller as a screen without windows.
  if (!windows) return tops;
  for (const ShellWindow& w : *windows) {
    if (!w.onScreen) continue;
    tops.push_back(topLevelOf(w));
  }
  return tops;
}

bool GnomeWindowSystem::watch(std::function<void(const Change&)> onChange) {
  unwatch();
  if (!onChange) return false;
  // The last size of each window, to tell moves from size changes.
  auto sizes = std::make_shared<std::map<uint64_t, std::pair<platform::Rect, int32_t>>>();
  // Filled before the listener is added, because from then on the map belongs to the reader
  // thread.
  if (std::optional<std::vector<ShellWindow>> windows = shell_.windows()) {
    for (const ShellWindow& w : *windows) (*sizes)[w.id] = {w.frame, w.pid};
  }
  GnomeShell& shell = shell_;
  const uint64_t token = shell_.addListener([sizes, onChange, &shell](const ShellSignal& s) {
    // Runs on the shell's reader thread alone: the map needs no lock.
    if (s.kind == ShellSignal::Kind::closed) {
      // Also keeps the map from growing with each window that ever opened.
      sizes->erase(s.id);
      return;
    }
    if (s.kind != ShellSignal::Kind::geometryChanged) return;
    auto it = sizes->find(s.id);
    int32_t pid = 0;
    Change::Kind kind = Change::Kind::moved;
    // A window first seen here has no earlier frame to compare with, so it is reported as resized.
    // Its pid is asked for once and then remembered, as 0 if the window was not found.
    if (it == sizes->end()) {
      if (std::optional<ShellWindow> w = shell.windowWithNumber(windowNumber(s.id))) pid = w->pid;
      kind = Change::Kind::resized;
      it = sizes->emplace(s.id, std::make_pair(s.frame, pid)).first;
    } else {
      pid = it->second.second;
      const platform::Rect& before = it->second.first;
      const bool resized = before.size.width != s.frame.size.width || before.size.height != s.frame.size.height;
      const bool moved = before.origin.x != s.frame.origin.x || before.origin.y != s.frame.origin.y;
      if (!resized && !moved) return;
      kind = resized ? Change::Kind::resized : Change::Kind::moved;
      // Dragging the left edge changes both: from x 10, width 300 to x 0, width 310 gives moved
      // first, then resized from the call at the end.
      if (resized && moved) onChange(Change{Change::Kind::moved, windowNumber(s.id), pid});
      // before refers to this very entry, so it is overwritten only after both comparisons.
      it->second.first = s.frame;
    }
    onChange(Change{kind, windowNumber(s.id), pid});
  });
  MutexLock lock(mutex_);
  listener_ = token;
  return true;
}

void GnomeWindowSystem::unwatch() {
  uint64_t token = 0;
  {
    MutexLock lock(mutex_);
    token = listener_;
    listener_ = 0;
  }
  // Removing waits for a running listener, so it happens after the lock is released. As the token
  // was zeroed under the lock, a second call finds 0 and does nothing.
  if (token) shell_.removeListener(token);
}

}  // namespace deskhand::gnome
