#pragma once

// The desktop entries (*.desktop files) of the installed applications: what names an X
// client's application. Read from $XDG_DATA_HOME/applications and each
// $XDG_DATA_DIRS/applications, earlier directories winning for the same entry id.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deskhand/base/mutex.h"

namespace deskhand::x11 {

struct DesktopEntry {
  std::string id;           // "org.xfce.mousepad" (the file's entry id without ".desktop")
  std::string path;         // the file
  std::string name;         // Name, localized for the user's language where the entry has it
  std::string startupWmClass;
  std::string executable;   // the program of Exec, without its directory
  std::string exec;         // the Exec line as written (after the file's own escapes)
  std::string unlocalizedName;  // Name without a locale
};

// The command line of an entry's Exec: its words unquoted, field codes given their meaning for
// a start without files ("%c" the name, "%k" the entry's file, "%%" a percent sign; file and
// URL lists, "%i" and the deprecated codes dropped); nullopt for a line that breaks the
// quoting rules or names no program.
std::optional<std::vector<std::string>> execArguments(const std::string& exec, const std::string& name,
                                                      const std::string& path);

// Thread-safe. The directories are read on first use and again when a look-up misses and
// they may have changed (at most once per second).
class DesktopEntries {
 public:
  // dataDirs: the directories holding applications/ in precedence order; empty: from the
  // environment as the XDG base directory rules say.
  explicit DesktopEntries(std::vector<std::string> dataDirs = {});

  std::optional<DesktopEntry> byId(const std::string& id);
  // An entry whose StartupWMClass is one of the names, else whose id equals one of them
  // (case-insensitively, and as the last dotted component: "org.gnome.Calculator" for
  // "gnome-calculator" does not match, "Mousepad" matches "org.xfce.mousepad").
  std::optional<DesktopEntry> byWmClass(const std::string& instance, const std::string& className);
  // The entry with this id, else the one whose name (localized or not) is this one, ignoring
  // case (a name two entries share: the first in precedence order).
  std::optional<DesktopEntry> byIdOrName(const std::string& idOrName);
  // An entry whose Exec runs this program (a file name without directory).
  std::optional<DesktopEntry> byExecutable(const std::string& program);

  // The user's language as desktop entries name it ("de_DE", "de"), from LC_ALL,
  // LC_MESSAGES or LANG.
  static std::vector<std::string> localeKeys();

 private:
  template <typename Match>
  std::optional<DesktopEntry> find(Match match);
  void scanLocked() REQUIRES(mutex_);

  std::vector<std::string> dataDirs_;
  Mutex mutex_;
  std::vector<DesktopEntry> entries_ GUARDED_BY(mutex_);
  bool scanned_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastScan_ GUARDED_BY(mutex_);
};

// Parses one desktop entry file's text; nullopt when it is not a shown application entry.
std::optional<DesktopEntry> parseDesktopEntry(const std::string& text, const std::vector<std::string>& localeKeys);

}  // namespace deskhand::x11
