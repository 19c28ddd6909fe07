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

#include <cstdio>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/platform.h"

namespace deskhand::logging {

// Where log entries go. Thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const boost::json::object& entry) = 0;
};

// Appends each entry to a file as one JSON line, flushed at once. The file is created
// owner-only (0600); a symbolic link or anything but a regular file is refused; an existing
// file that others than its owner may read or write is made owner-only (0600) when this user
// owns it, and refused when another does.
class FileLogSink final : public LogSink {
 public:
  // Throws std::runtime_error with a one-line description when the file cannot be opened.
  explicit FileLogSink(const std::string& path);
  ~FileLogSink() override;
  void write(const boost::json::object& entry) override;

 private:
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;  // the file; each entry is written whole under mutex_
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
