#pragma once

// The --log trace: a Platform that wraps any other and writes one entry for every call that
// changes or posts something and for every accessibility attribute read, in call order,
// before handing the call on (an entry is written even when the call then fails). The entry
// kinds:
//   "post"        {"to": pid or "hid", "type", the event's fields as they apply, "flags", ...}
//   "read"        {"element", "attribute"}
//   "set"         {"element", "attribute", "value": typed value}
//   "action"      {"element", "action"}
//   "frontSwitch" {"pid", "windowId", "options"}
//   "activate"    {"pid", "windowId"} (a front switch asked of the window manager)
//   "eventRecord" {"pid", "hex"}
//   "unhide"      {"pid"}
//   "display"     {"op": "create", "id", "descriptor", "settings"} / {"op": "destroy", "id"}
//   "monitor"     {"op": "install" / "remove", "mask"}
//   "pasteboard"  {"op": "clear" / "release", "pasteboard"} / {"op": "write", "pasteboard",
//                 "items", "types": per item its types, "bytes": per item each type's size}
//                 (never the data)
// Elements are named by the backend (Accessibility::describeElement). The wrapper keeps no
// secret of its own, and writes none of the service's: a value set into a protected element
// (the rule given, asked about the element's RedactionFacts, never its value) is "[protected]"
// with its count; a key posted while the keyboard focus is in a protected element has its key
// code and text "[protected]", the text's count and only the shortcut modifiers
// (platform/trace_redaction.h). The focus is the one the accessibility facility reports when
// the key is posted (one answer serves a target's keys for 100 ms; a set or an action drops
// it). A key or click that may move the focus (Tab, Return, Escape, an arrow, a shortcut, a
// button press) reaches its target after the keys posted right behind it are logged, so for
// 300 ms after one every key but a modifier is logged as protected without asking: more may
// be hidden than went into a protected element, not less. A release takes its press's verdict.
//
// Every facility the wrapper logs is a class that defines every operation of its interface,
// and the interfaces have no default bodies: an operation it would not hand on does not
// compile. The facilities it does not log (system, window list, capture) are the inner ones.
//
// Thread-safety: as the wrapped facilities; the sink is called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/platform.h"

namespace deskhand::logging {

// Where log entries go. Thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const boost::json::object& entry) = 0;
  // One entry already written as compact JSON text (an object, without the line feed), as
  // write() would write it. By default it is read back and handed to write().
  virtual void writeText(std::string_view entry);
};

// Appends each entry to a file as one JSON line. The file is created owner-only (0600); a
// symbolic link or anything but a regular file is refused; an existing file that others than
// its owner may read or write is made owner-only (0600) when this user owns it, and refused
// when another does.
//
// Entries are gathered in memory, in the order they were handed in, and written whole, many
// lines at once: by a thread of the sink's own kLatency after the first of them, at flush(),
// at destruction, and by whoever logs when kMostGathered wait. A process that ends by _exit
// calls flush() first.
class FileLogSink final : public LogSink {
 public:
  static constexpr std::chrono::milliseconds kLatency{2};
  static constexpr size_t kMostGathered = 4u << 20;

  // Throws std::runtime_error with a one-line description when the file cannot be opened.
  explicit FileLogSink(const std::string& path);
  // Writes what has gathered.
  ~FileLogSink() override;
  void write(const boost::json::object& entry) override EXCLUDES(mutex_);
  void writeText(std::string_view entry) override EXCLUDES(mutex_);
  // Returns once every entry handed in so far is in the file (or could not be written).
  void flush() EXCLUDES(mutex_);

 private:
  static constexpr size_t kBufferBytes = 1u << 20;
  void writeAll(const std::string& lines);
  // Writes every line gathered, after the writer's batch.
  void writeWaiting(MutexLock& lock) REQUIRES(mutex_);
  void writerLoop() EXCLUDES(mutex_, stopMutex_);

  int fd_ = -1;  // the file: written by the writer outside the lock, by others under it while the writer is not writing
  Mutex mutex_;
  std::string gathered_ GUARDED_BY(mutex_);  // whole lines not yet taken
  bool writing_ GUARDED_BY(mutex_) = false;  // the writer is writing the lines it took
  std::condition_variable written_;          // ... and has done so
  std::string batch_;                        // the writer's: the lines it took
  std::atomic<bool> armed_{false};           // an entry came since the writer last took the lines
  Mutex stopMutex_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  std::condition_variable stopWake_;
  std::thread writer_;
};

class LoggingPlatform {
 public:
  // inner and sink must outlive this. isProtected: the service's redaction rules (a null rule
  // protects only the secure text role and subrole).
  LoggingPlatform(platform::Platform& inner, LogSink& sink, platform::ProtectedElementRule isProtected);
  ~LoggingPlatform();

  platform::Platform& platform() { return *platform_; }

 private:
  struct Facilities;
  std::unique_ptr<Facilities> facilities_;
  std::unique_ptr<platform::Platform> platform_;
};

}  // namespace deskhand::logging
