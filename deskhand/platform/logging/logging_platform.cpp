#include "deskhand/platform/logging/logging_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "deskhand/base/utf8.h"
#include "deskhand/platform/display_entries.h"

namespace deskhand::logging {

namespace json = boost::json;
using namespace deskhand::platform;

// --- the file --------------------------------------------------------------------------------

FileLogSink::FileLogSink(const std::string& path) {
  // O_NOFOLLOW: a symbolic link is refused; a new file is owner-only whatever the umask.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("deskhand: --log " + path + ": cannot be opened (" + std::strerror(errno) + ")");
  }
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("deskhand: --log " + path + ": not a regular file");
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::write(const json::object& entry) {
  std::string line = json::serialize(entry);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the entry, never the service
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

json::array pair(double a, double b) { return json::array{a, b}; }

// --- accessibility ---------------------------------------------------------------------------

class LoggingAccessibility final : public Accessibility {
 public:
  LoggingAccessibility(Accessibility& inner, LogSink& sink) : inner_(inner), sink_(sink) {}

  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element applicationElement(int32_t pid) override { return inner_.applicationElement(pid); }
  Element systemWideElement() override { return inner_.systemWideElement(); }
  PidResult elementPid(const Element& element) override { return inner_.elementPid(element); }
  std::string describeElement(const Element& element) override { return inner_.describeElement(element); }
  // A hint, not a read: the reads that follow are logged one by one.
  void prefetchAttributes(std::span<const Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames) override {
    inner_.prefetchAttributes(elements, attributes, actionNames);
  }

  AttributeResult copyAttributeValue(const Element& element, const std::string& attribute) override {
    sink_.write({{"kind", "read"}, {"element", inner_.describeElement(element)}, {"attribute", attribute}});
    return inner_.copyAttributeValue(element, attribute);
  }
  SettableResult isAttributeSettable(const Element& element, const std::string& attribute) override {
    return inner_.isAttributeSettable(element, attribute);
  }
  int32_t setAttributeValue(const Element& element, const std::string& attribute,
                            const AttributeValue& value) override {
    sink_.write({{"kind", "set"},
                 {"element", inner_.describeElement(element)},
                 {"attribute", attribute},
                 {"value", typed(value)}});
    return inner_.setAttributeValue(element, attribute, value);
  }
  ActionNamesResult copyActionNames(const Element& element) override { return inner_.copyActionNames(element); }
  int32_t performAction(const Element& element, const std::string& action) override {
    sink_.write({{"kind", "action"}, {"element", inner_.describeElement(element)}, {"action", action}});
    return inner_.performAction(element, action);
  }
  HitTestResult elementAtPosition(const Element& systemWide, float x, float y) override {
    return inner_.elementAtPosition(systemWide, x, y);
  }
  ObserverResult createObserver(int32_t pid, ObserverCallback callback) override {
    return inner_.createObserver(pid, std::move(callback));
  }

 private:
  // A value as the log's typed values write it.
  json::value typed(const AttributeValue& value) {
    struct Visitor {
      LoggingAccessibility& self;
      json::value operator()(const std::string& s) const { return json::value(s); }
      json::value operator()(int64_t i) const { return json::value(i); }
      json::value operator()(double d) const { return json::value(d); }
      json::value operator()(bool b) const { return json::value(b); }
      json::value operator()(const Point& p) const { return json::object{{"point", pair(p.x, p.y)}}; }
      json::value operator()(const Size& s) const { return json::object{{"size", pair(s.width, s.height)}}; }
      json::value operator()(const TextRange& r) const {
        return json::object{{"range", json::array{r.location, r.length}}};
      }
      json::value operator()(const Element& e) const {
        return json::object{{"element", self.inner_.describeElement(e)}};
      }
      json::value operator()(const std::vector<Element>& list) const {
        json::array names;
        for (const Element& e : list) names.emplace_back(self.inner_.describeElement(e));
        return json::object{{"elements", std::move(names)}};
      }
      json::value operator()(const std::vector<std::string>& list) const {
        json::array strings;
        for (const std::string& s : list) strings.emplace_back(s);
        return json::object{{"strings", std::move(strings)}};
      }
    };
    return std::visit(Visitor{*this}, value);
  }

  Accessibility& inner_;
  LogSink& sink_;
};

// --- events ----------------------------------------------------------------------------------

// The wrapped event and what was put into it, for the "post" entry.
class LoggedEvent final : public Event {
 public:
  enum class Kind { keyboard, mouse, scroll, plain };
  explicit LoggedEvent(std::unique_ptr<Event> e) : inner(std::move(e)) {}

  std::unique_ptr<Event> inner;
  Kind kind = Kind::plain;
  uint32_t type = kEventNull;
  uint16_t keyCode = 0;
  bool keyDown = false;
  uint32_t button = 0;
  ScrollUnit units = kScrollUnitPixel;
  int32_t wheels[3] = {0, 0, 0};
  uint64_t flags = 0;
  std::optional<std::u16string> unicode;
  std::map<uint32_t, int64_t> fields;
  std::optional<Point> windowLocation;
};

LoggedEvent& logged(Event& e) { return static_cast<LoggedEvent&>(e); }
const LoggedEvent& logged(const Event& e) { return static_cast<const LoggedEvent&>(e); }

class LoggingEvents final : public Events {
 public:
  LoggingEvents(Events& inner, LogSink& sink) : inner_(inner), sink_(sink) {}

  std::unique_ptr<Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override {
    auto e = wrap(inner_.createKeyboardEvent(keyCode, keyDown));
    if (e) {
      e->kind = LoggedEvent::Kind::keyboard;
      e->type = keyDown ? kEventKeyDown : kEventKeyUp;
      e->keyCode = keyCode;
      e->keyDown = keyDown;
    }
    return e;
  }
  std::unique_ptr<Event> createMouseEvent(uint32_t type, Point point, uint32_t button) override {
    auto e = wrap(inner_.createMouseEvent(type, point, button));
    if (e) {
      e->kind = LoggedEvent::Kind::mouse;
      e->type = type;
      e->button = button;
    }
    return e;
  }
  std::unique_ptr<Event> createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount, int32_t wheel1, int32_t wheel2,
                                                int32_t wheel3) override {
    auto e = wrap(inner_.createScrollWheelEvent(units, wheelCount, wheel1, wheel2, wheel3));
    if (e) {
      e->kind = LoggedEvent::Kind::scroll;
      e->type = kEventScrollWheel;
      e->units = units;
      e->wheels[0] = wheel1;
      e->wheels[1] = wheelCount >= 2 ? wheel2 : 0;
      e->wheels[2] = wheelCount >= 3 ? wheel3 : 0;
    }
    return e;
  }
  std::unique_ptr<Event> createEvent() override { return wrap(inner_.createEvent()); }

  Point location(const Event& event) override { return inner_.location(*logged(event).inner); }
  void setLocation(Event& event, Point point) override { inner_.setLocation(*logged(event).inner, point); }
  void setFlags(Event& event, uint64_t flags) override {
    logged(event).flags = flags;
    inner_.setFlags(*logged(event).inner, flags);
  }
  void setIntegerValueField(Event& event, uint32_t field, int64_t value) override {
    logged(event).fields[field] = value;
    inner_.setIntegerValueField(*logged(event).inner, field, value);
  }
  void keyboardSetUnicodeString(Event& event, const std::u16string& text) override {
    if (logged(event).kind == LoggedEvent::Kind::keyboard) logged(event).unicode = text;
    inner_.keyboardSetUnicodeString(*logged(event).inner, text);
  }
  void setWindowLocation(const PrivateSymbol& fn, Event& event, Point point) override {
    logged(event).windowLocation = point;
    inner_.setWindowLocation(fn, *logged(event).inner, point);
  }

  void postToPid(int32_t pid, const Event& event) override {
    sink_.write(entry(json::value(pid), logged(event)));
    inner_.postToPid(pid, *logged(event).inner);
  }
  void postToHidTap(const Event& event) override {
    sink_.write(entry(json::value("hid"), logged(event)));
    inner_.postToHidTap(*logged(event).inner);
  }

 private:
  static std::unique_ptr<LoggedEvent> wrap(std::unique_ptr<Event> e) {
    if (!e) return nullptr;
    return std::make_unique<LoggedEvent>(std::move(e));
  }

  json::object entry(const json::value& to, const LoggedEvent& e) {
    json::object o{{"kind", "post"}, {"to", to}, {"type", e.type}};
    auto field = [&](uint32_t number) -> std::optional<int64_t> {
      auto it = e.fields.find(number);
      if (it == e.fields.end()) return std::nullopt;
      return it->second;
    };
    switch (e.kind) {
      case LoggedEvent::Kind::keyboard:
        o["keyCode"] = e.keyCode;
        o["keyDown"] = e.keyDown;
        break;
      case LoggedEvent::Kind::mouse: {
        Point p = inner_.location(*e.inner);
        o["x"] = p.x;
        o["y"] = p.y;
        o["button"] = e.button;
        if (auto clickState = field(kEventFieldMouseClickState)) o["clickState"] = *clickState;
        break;
      }
      case LoggedEvent::Kind::scroll: {
        Point p = inner_.location(*e.inner);
        o["x"] = p.x;
        o["y"] = p.y;
        o["units"] = e.units == kScrollUnitPixel ? "pixel" : "line";
        o["wheel1"] = e.wheels[0];
        o["wheel2"] = e.wheels[1];
        o["wheel3"] = e.wheels[2];
        break;
      }
      case LoggedEvent::Kind::plain: {
        Point p = inner_.location(*e.inner);
        o["x"] = p.x;
        o["y"] = p.y;
        break;
      }
    }
    o["flags"] = e.flags;
    if (e.unicode) o["unicode"] = utf8FromUtf16(*e.unicode);
    if (auto window = field(kEventFieldWindowNumber)) o["windowNumber"] = *window;
    if (e.windowLocation) o["windowLocation"] = json::object{{"x", e.windowLocation->x}, {"y", e.windowLocation->y}};
    return o;
  }

  Events& inner_;
  LogSink& sink_;
};

// --- workspace, private functions, displays, input monitors ------------------------------

class LoggingWorkspace final : public Workspace {
 public:
  LoggingWorkspace(Workspace& inner, LogSink& sink) : inner_(inner), sink_(sink) {}
  std::vector<RunningApplication> runningApplications() override { return inner_.runningApplications(); }
  std::optional<RunningApplication> frontmostApplication() override { return inner_.frontmostApplication(); }
  std::optional<RunningApplication> applicationWithPid(int32_t pid) override { return inner_.applicationWithPid(pid); }
  std::string executablePath(int32_t pid) override { return inner_.executablePath(pid); }
  bool unhideApplication(int32_t pid) override {
    sink_.write({{"kind", "unhide"}, {"pid", pid}});
    return inner_.unhideApplication(pid);
  }

 private:
  Workspace& inner_;
  LogSink& sink_;
};

class LoggingPrivateFunctions final : public PrivateFunctions {
 public:
  LoggingPrivateFunctions(PrivateFunctions& inner, LogSink& sink) : inner_(inner), sink_(sink) {}
  std::optional<LibraryHandle> loadLibrary(const std::string& path) override { return inner_.loadLibrary(path); }
  std::optional<PrivateSymbol> lookupSymbol(LibraryHandle library, const std::string& symbol) override {
    return inner_.lookupSymbol(library, symbol);
  }
  int32_t axUIElementGetWindow(const PrivateSymbol& fn, const Element& element, uint32_t& windowId) override {
    return inner_.axUIElementGetWindow(fn, element, windowId);
  }
  int32_t getProcessForPID(const PrivateSymbol& fn, int32_t pid, ProcessSerialNumber& psn) override {
    int32_t result = inner_.getProcessForPID(fn, pid, psn);
    if (result == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      pids_[{psn.highLongOfPSN, psn.lowLongOfPSN}] = pid;
    }
    return result;
  }
  int32_t setFrontProcessWithOptions(const PrivateSymbol& fn, const ProcessSerialNumber& psn, uint32_t windowId,
                                     uint32_t options) override {
    sink_.write({{"kind", "frontSwitch"}, {"pid", pidOf(psn)}, {"windowId", windowId}, {"options", options}});
    return inner_.setFrontProcessWithOptions(fn, psn, windowId, options);
  }
  int32_t postEventRecordTo(const PrivateSymbol& fn, const ProcessSerialNumber& psn,
                            std::span<const uint8_t> record) override {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(record.size() * 2);
    for (uint8_t byte : record) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0x0F];
    }
    sink_.write({{"kind", "eventRecord"}, {"pid", pidOf(psn)}, {"hex", std::move(hex)}});
    return inner_.postEventRecordTo(fn, psn, record);
  }

 private:
  // The pid a serial number was obtained for (0 when it came from elsewhere).
  int32_t pidOf(const ProcessSerialNumber& psn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pids_.find({psn.highLongOfPSN, psn.lowLongOfPSN});
    return it == pids_.end() ? 0 : it->second;
  }

  PrivateFunctions& inner_;
  LogSink& sink_;
  std::mutex mutex_;
  std::map<std::pair<uint32_t, uint32_t>, int32_t> pids_;  // guarded by mutex_
};

class LoggingDisplays final : public Displays {
 public:
  LoggingDisplays(Displays& inner, LogSink& sink) : inner_(inner), sink_(sink) {}
  int32_t onlineDisplayCount(uint32_t& count) override { return inner_.onlineDisplayCount(count); }
  int32_t onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) override {
    return inner_.onlineDisplayList(maxDisplays, ids);
  }
  uint32_t modelNumber(uint32_t displayId) override { return inner_.modelNumber(displayId); }
  bool virtualDisplayInterfaceAvailable() override { return inner_.virtualDisplayInterfaceAvailable(); }
  std::optional<VirtualDisplayHandle> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override {
    auto handle = inner_.createVirtualDisplay(descriptor);
    if (handle) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_[handle->token] = {descriptor, 0};
    }
    return handle;
  }
  bool applySettings(VirtualDisplayHandle display, const VirtualDisplaySettings& settings) override {
    bool applied = inner_.applySettings(display, settings);
    if (!applied) return false;
    uint32_t id = inner_.displayId(display);
    VirtualDisplayDescriptor descriptor;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = made_.find(display.token);
      if (it == made_.end()) return applied;
      it->second.second = id;
      descriptor = it->second.first;
    }
    sink_.write({{"kind", "display"},
                 {"op", "create"},
                 {"id", id},
                 {"descriptor", virtualDisplayDescriptorJson(descriptor)},
                 {"settings", virtualDisplaySettingsJson(settings)}});
    return applied;
  }
  uint32_t displayId(VirtualDisplayHandle display) override { return inner_.displayId(display); }
  void releaseVirtualDisplay(VirtualDisplayHandle display) override {
    inner_.releaseVirtualDisplay(display);  // may throw: then nothing was released
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = made_.find(display.token);
      if (it == made_.end()) return;
      id = it->second.second;
      made_.erase(it);
    }
    if (id != 0) sink_.write({{"kind", "display"}, {"op", "destroy"}, {"id", id}});
  }

 private:
  Displays& inner_;
  LogSink& sink_;
  std::mutex mutex_;
  std::map<uint64_t, std::pair<VirtualDisplayDescriptor, uint32_t>> made_;  // guarded by mutex_
};

class LoggedMonitor final : public InputMonitor {
 public:
  LoggedMonitor(std::unique_ptr<InputMonitor> inner, LogSink& sink, uint64_t mask)
      : inner_(std::move(inner)), sink_(sink), mask_(mask) {}
  ~LoggedMonitor() override {
    inner_.reset();
    sink_.write({{"kind", "monitor"}, {"op", "remove"}, {"mask", mask_}});
  }

 private:
  std::unique_ptr<InputMonitor> inner_;
  LogSink& sink_;
  uint64_t mask_;
};

class LoggingInputMonitors final : public InputMonitors {
 public:
  LoggingInputMonitors(InputMonitors& inner, LogSink& sink) : inner_(inner), sink_(sink) {}
  std::unique_ptr<InputMonitor> addGlobalMonitor(uint64_t mask, InputMonitorHandler handler) override {
    auto monitor = inner_.addGlobalMonitor(mask, std::move(handler));
    if (!monitor) return nullptr;
    sink_.write({{"kind", "monitor"}, {"op", "install"}, {"mask", mask}});
    return std::make_unique<LoggedMonitor>(std::move(monitor), sink_, mask);
  }

 private:
  InputMonitors& inner_;
  LogSink& sink_;
};

}  // namespace

struct LoggingPlatform::Facilities {
  Facilities(Platform& p, LogSink& sink)
      : accessibility(p.accessibility, sink),
        events(p.events, sink),
        workspace(p.workspace, sink),
        privateFunctions(p.privateFunctions, sink),
        displays(p.displays, sink),
        inputMonitors(p.inputMonitors, sink) {}
  LoggingAccessibility accessibility;
  LoggingEvents events;
  LoggingWorkspace workspace;
  LoggingPrivateFunctions privateFunctions;
  LoggingDisplays displays;
  LoggingInputMonitors inputMonitors;
};

LoggingPlatform::LoggingPlatform(Platform& inner, LogSink& sink)
    : facilities_(std::make_unique<Facilities>(inner, sink)),
      platform_(std::make_unique<Platform>(Platform{
          inner.system,
          inner.windowList,
          facilities_->privateFunctions,
          facilities_->accessibility,
          facilities_->workspace,
          inner.pasteboards,
          facilities_->displays,
          facilities_->inputMonitors,
          facilities_->events,
          inner.capture,
      })) {}

LoggingPlatform::~LoggingPlatform() = default;

}  // namespace deskhand::logging
