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
//   "eventRecord" {"pid", "hex"}
//   "unhide"      {"pid"}
//   "display"     {"op": "create", "id", "descriptor", "settings"} / {"op": "destroy", "id"}
//   "monitor"     {"op": "install" / "remove", "mask"}
// Elements are named by the backend (Accessibility::describeElement). The wrapper keeps no
// secret of its own: a value it logs is one the service itself sets.
//
// Thread-safety: as the wrapped facilities; the sink is called from any thread.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "deskhand/platform/platform.h"

namespace deskhand::logging {

// Where log entries go. Thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const boost::json::object& entry) = 0;
};

// Appends each entry to a file as one JSON line, flushed at once. The file is created
// owner-only (0600); a symbolic link or anything but a regular file is refused.
class FileLogSink final : public LogSink {
 public:
  // Throws std::runtime_error with a one-line description when the file cannot be opened.
  explicit FileLogSink(const std::string& path);
  ~FileLogSink() override;
  void write(const boost::json::object& entry) override;

 private:
  std::mutex mutex_;
  int fd_ = -1;  // written under mutex_
};

class LoggingPlatform {
 public:
  // inner and sink must outlive this.
  LoggingPlatform(platform::Platform& inner, LogSink& sink);
  ~LoggingPlatform();

  platform::Platform& platform() { return *platform_; }

 private:
  struct Facilities;
  std::unique_ptr<Facilities> facilities_;
  std::unique_ptr<platform::Platform> platform_;
};

}  // namespace deskhand::logging
