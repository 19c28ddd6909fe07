#include "deskhand/platform/logging/logging_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/json/parse.hpp>

#include "deskhand/base/json_writer.h"
#include "deskhand/base/mutex.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/display_entries.h"
#include "deskhand/platform/event_record.h"
#include "deskhand/platform/trace_redaction.h"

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
  // An existing file keeps its mode: one that others than its owner may read or write is made
  // owner-only when it is ours, and refused when it is not.
  if (const mode_t exposed = st.st_mode & 077; exposed != 0) {
    std::string which;
    auto add = [&](mode_t bit, const char* word) {
      if (!(exposed & bit)) return;
      if (!which.empty()) which += ", ";
      which += word;
    };
    add(S_IRGRP, "group-readable");
    add(S_IWGRP, "group-writable");
    add(S_IXGRP, "group-executable");
    add(S_IROTH, "world-readable");
    add(S_IWOTH, "world-writable");
    add(S_IXOTH, "world-executable");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string problem;
    if (st.st_uid != ::geteuid()) {
      problem = std::string("is ") + which + " (mode " + mode + ") and owned by uid " + std::to_string(st.st_uid) +
                ", not by this user, so it cannot be made owner-only: refused";
    } else if (::fchmod(fd_, 0600) != 0) {
      problem = std::string("is ") + which + " (mode " + mode + ") and could not be made owner-only (" +
                std::strerror(errno) + "): refused";
    }
    if (!problem.empty()) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("deskhand: --log " + path + ": " + problem);
    }
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  gathered_.reserve(kBufferBytes);
  batch_.reserve(kBufferBytes);
  writer_ = std::thread([this] { writerLoop(); });
}

FileLogSink::~FileLogSink() {
  {
    MutexLock lock(stopMutex_);
    stopping_ = true;
    stopWake_.notify_all();
  }
  armed_.store(true);
  armed_.notify_one();
  if (writer_.joinable()) writer_.join();  // it writes what has gathered before it ends
  if (fd_ >= 0) ::close(fd_);
}

void LogSink::writeText(std::string_view entry) { write(json::parse(entry).as_object()); }

void FileLogSink::write(const json::object& entry) {
  thread_local std::string text;
  text.clear();
  appendJson(text, entry);
  writeText(text);
  if (text.capacity() > 64 * 1024) std::string().swap(text);  // a large value set is not kept per thread
}

void FileLogSink::writeText(std::string_view entry) {
  {
    MutexLock lock(mutex_);
    gathered_.append(entry);
    gathered_.push_back('\n');
    // The file takes less than is logged: the caller writes, which holds the others back.
    if (gathered_.size() >= kMostGathered) writeWaiting(lock);
  }
  // The first entry since the writer last took the lines starts its wait. (An entry it took
  // already may arm it once more: it then writes nothing, or the next lines.)
  if (!armed_.load(std::memory_order_relaxed) && !armed_.exchange(true)) armed_.notify_one();
}

void FileLogSink::flush() {
  MutexLock lock(mutex_);
  writeWaiting(lock);
}

void FileLogSink::writeAll(const std::string& lines) {
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0 && fd_ >= 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the entries, never the service
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// After the lines the writer took, under the lock: lines reach the file whole and in the order
// they were handed in.
void FileLogSink::writeWaiting(MutexLock& lock) {
  while (writing_) lock.wait(written_);
  writeAll(gathered_);
  gathered_.clear();
  if (gathered_.capacity() > 4 * kBufferBytes) {
    gathered_.shrink_to_fit();
    gathered_.reserve(kBufferBytes);
  }
}

// Once armed by an entry, waits kLatency for more to gather, takes every line gathered and
// writes them outside the lock: those who log only append to memory, and meet the writer
// once per batch.
void FileLogSink::writerLoop() {
  for (;;) {
    armed_.wait(false);
    {
      MutexLock lock(stopMutex_);
      const auto due = std::chrono::steady_clock::now() + kLatency;
      while (!stopping_ && std::chrono::steady_clock::now() < due) lock.waitUntil(stopWake_, due);
    }
    armed_.store(false);
    {
      MutexLock lock(mutex_);
      batch_.swap(gathered_);
      writing_ = true;
    }
    writeAll(batch_);
    batch_.clear();
    // One very large entry (a long event record) does not keep its memory.
    if (batch_.capacity() > 4 * kBufferBytes) {
      batch_.shrink_to_fit();
      batch_.reserve(kBufferBytes);
    }
    {
      MutexLock lock(mutex_);
      writing_ = false;
      written_.notify_all();
    }
    // Looked at after the store above, so that a stop whose arming it undid is seen here.
    bool stop = false;
    {
      MutexLock lock(stopMutex_);
      stop = stopping_;
    }
    if (stop) {
      MutexLock lock(mutex_);
      writeWaiting(lock);
      return;
    }
  }
}

namespace {

json::array pair(double a, double b) { return json::array{a, b}; }

// --- where the keyboard focus is -------------------------------------------------------------

// Whether a key posted now goes to a protected element. Asking the accessibility facility where
// the focus is takes round trips to the focused application (milliseconds on AT-SPI), so an
// answer serves the keys of one target for kAnswerLife; whatever may have moved the focus
// drops the answers kept. A key or click that may move the focus (Tab, Return, Escape, an
// arrow, a shortcut, a click) reaches the target later than the keys posted right after it
// are logged, so until the target has had kSettle to act on it, keys count as protected
// without asking: "user<Tab>secret" typed in one go never logs the secret (and may hide a
// plain field's text too). Modifier keys (shift, control, option, command, caps lock, fn) type
// nothing by themselves: they follow the answer, so that a modifier released right after a
// click into a plain field stays readable. A key's release tells what its press told, so it
// takes the press's verdict without asking (a held key released at exit asks nothing).
class FocusVerdicts {
 public:
  static constexpr auto kAnswerLife = std::chrono::milliseconds(100);
  static constexpr auto kSettle = std::chrono::milliseconds(300);

  FocusVerdicts(Accessibility& ax, const ProtectedElementRule& isProtected) : ax_(ax), isProtected_(isProtected) {}

  // focusPid: the process the key goes to (0: the system-wide focus, the HID tap).
  bool keyIsProtected(int32_t focusPid, uint16_t keyCode, bool keyDown) {
    if (!keyDown) {
      MutexLock lock(mutex_);
      auto pressed = presses_.find({focusPid, keyCode});
      if (pressed != presses_.end()) {
        const bool verdict = pressed->second;
        presses_.erase(pressed);
        return verdict;
      }
    }
    const bool verdict = currentVerdict(focusPid, keyCode);
    if (keyDown) {
      MutexLock lock(mutex_);
      presses_[{focusPid, keyCode}] = verdict;
    }
    return verdict;
  }
  void focusMayMove() {
    MutexLock lock(mutex_);
    settledAt_ = std::chrono::steady_clock::now() + kSettle;
    answers_.clear();
    ++generation_;
  }
  // A change the service made (a set, an action) that may have moved the focus by the time
  // its call returned.
  void forget() {
    MutexLock lock(mutex_);
    answers_.clear();
    ++generation_;
  }

 private:
  bool currentVerdict(int32_t focusPid, uint16_t keyCode) {
    const auto now = std::chrono::steady_clock::now();
    const bool modifier = keyCode >= 54 && keyCode <= 63;
    uint64_t generation = 0;
    {
      MutexLock lock(mutex_);
      if (now < settledAt_ && !modifier) return true;
      auto it = answers_.find(focusPid);
      if (it != answers_.end() && now - it->second.first < kAnswerLife) return it->second.second;
      generation = generation_;
    }
    const bool answer = tracedAsProtected(ax_.focusedRedactionFacts(focusPid), isProtected_);
    MutexLock lock(mutex_);
    if (generation == generation_) answers_[focusPid] = {now, answer};
    return answer;
  }

  Accessibility& ax_;
  const ProtectedElementRule& isProtected_;
  Mutex mutex_;
  std::chrono::steady_clock::time_point settledAt_ GUARDED_BY(mutex_);
  std::map<int32_t, std::pair<std::chrono::steady_clock::time_point, bool>> answers_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  // The verdict of each key pressed and not yet released, by target and key code.
  std::map<std::pair<int32_t, uint16_t>, bool> presses_ GUARDED_BY(mutex_);
};

// --- accessibility ---------------------------------------------------------------------------

class LoggingAccessibility final : public Accessibility {
 public:
  LoggingAccessibility(Accessibility& inner, LogSink& sink, const ProtectedElementRule& isProtected,
                       FocusVerdicts& focus)
      : inner_(inner), sink_(sink), isProtected_(isProtected), focus_(focus) {}

  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element applicationElement(int32_t pid) override { return inner_.applicationElement(pid); }
  Element systemWideElement() override { return inner_.systemWideElement(); }
  PidResult elementPid(const Element& element) override { return inner_.elementPid(element); }
  std::string describeElement(const Element& element) override { return inner_.describeElement(element); }
  RedactionFacts redactionFacts(const Element& element) override { return inner_.redactionFacts(element); }
  RedactionFacts focusedRedactionFacts(int32_t pid) override { return inner_.focusedRedactionFacts(pid); }
  // A hint, not a read: the reads that follow are logged one by one.
  void prefetchAttributes(std::span<const Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, PrefetchReach below) override {
    inner_.prefetchAttributes(elements, attributes, actionNames, below);
  }
  // A narrowing, not a read: the reads that test what it lists are logged one by one.
  CandidateList matchCandidates(const Element& element, const CandidateFilter& filter) override {
    return inner_.matchCandidates(element, filter);
  }

  // The most frequent entry (a tree walk reads thousands of attributes), written straight into
  // a buffer of the thread's as write() would write {"kind", "element", "attribute"}.
  AttributeResult copyAttributeValue(const Element& element, const std::string& attribute) override {
    thread_local std::string entry;
    entry.assign(R"({"kind":"read","element":)");
    appendJsonString(entry, inner_.describeElement(element));
    entry.append(R"(,"attribute":)");
    appendJsonString(entry, attribute);
    entry.push_back('}');
    sink_.writeText(entry);
    return inner_.copyAttributeValue(element, attribute);
  }
  SettableResult isAttributeSettable(const Element& element, const std::string& attribute) override {
    return inner_.isAttributeSettable(element, attribute);
  }
  int32_t setAttributeValue(const Element& element, const std::string& attribute,
                            const AttributeValue& value) override {
    json::object entry{{"kind", "set"}, {"element", inner_.describeElement(element)}, {"attribute", attribute}};
    // A secret set into a protected element is never written, nor even formatted.
    if (setCarriesSecret(attribute, value) && tracedAsProtected(inner_.redactionFacts(element), isProtected_)) {
      redactSetEntry(entry, value);
    } else {
      entry["value"] = typed(value);
    }
    sink_.write(entry);
    const int32_t result = inner_.setAttributeValue(element, attribute, value);
    focus_.forget();
    return result;
  }
  ActionNamesResult copyActionNames(const Element& element) override { return inner_.copyActionNames(element); }
  int32_t performAction(const Element& element, const std::string& action) override {
    sink_.write({{"kind", "action"}, {"element", inner_.describeElement(element)}, {"action", action}});
    const int32_t result = inner_.performAction(element, action);
    focus_.forget();
    return result;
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
  const ProtectedElementRule& isProtected_;
  FocusVerdicts& focus_;
};

// --- events ----------------------------------------------------------------------------------

// The wrapped event and what was put into it, for the "post" entry.
class LoggedEvent final : public Event, public EventRecord {
 public:
  explicit LoggedEvent(std::unique_ptr<Event> e) : inner(std::move(e)) {}
  std::unique_ptr<Event> inner;
};

LoggedEvent& logged(Event& e) { return static_cast<LoggedEvent&>(e); }
const LoggedEvent& logged(const Event& e) { return static_cast<const LoggedEvent&>(e); }

class LoggingEvents final : public Events {
 public:
  // focus: where the keyboard focus is when a key is posted.
  LoggingEvents(Events& inner, LogSink& sink, FocusVerdicts& focus) : inner_(inner), sink_(sink), focus_(focus) {}

  std::unique_ptr<Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override {
    return wrap(inner_.createKeyboardEvent(keyCode, keyDown), EventRecord::keyboard(keyCode, keyDown));
  }
  std::unique_ptr<Event> createMouseEvent(uint32_t type, Point point, uint32_t button) override {
    return wrap(inner_.createMouseEvent(type, point, button), EventRecord::mouse(type, point, button));
  }
  std::unique_ptr<Event> createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount, int32_t wheel1, int32_t wheel2,
                                                int32_t wheel3) override {
    return wrap(inner_.createScrollWheelEvent(units, wheelCount, wheel1, wheel2, wheel3),
                EventRecord::scroll(units, wheelCount, wheel1, wheel2, wheel3));
  }
  std::unique_ptr<Event> createEvent() override { return wrap(inner_.createEvent(), EventRecord{}); }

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
    logged(event).setUnicode(text);
    inner_.keyboardSetUnicodeString(*logged(event).inner, text);
  }
  void setWindowLocation(const PrivateSymbol& fn, Event& event, Point point) override {
    logged(event).windowLocation = point;
    inner_.setWindowLocation(fn, *logged(event).inner, point);
  }

  void postToPid(int32_t pid, const Event& event) override {
    sink_.write(entry(json::value(pid), logged(event), pid));
    if (mayMoveFocus(logged(event))) focus_.focusMayMove();
    inner_.postToPid(pid, *logged(event).inner);
  }
  void postToHidTap(const Event& event) override {
    sink_.write(entry(json::value("hid"), logged(event), 0));
    if (mayMoveFocus(logged(event))) focus_.focusMayMove();
    inner_.postToHidTap(*logged(event).inner);
  }

 private:
  // A press of a key that moves the focus between fields or windows (Tab, Return, Escape, the
  // arrows, page and line keys, a shortcut, a control character typed), or of a mouse button.
  static bool mayMoveFocus(const LoggedEvent& e) {
    if (e.kind == EventRecord::Kind::mouse) {
      return e.type == kEventLeftMouseDown || e.type == kEventRightMouseDown || e.type == kEventOtherMouseDown;
    }
    if (e.kind != EventRecord::Kind::keyboard || !e.keyDown) return false;
    static constexpr uint16_t kMovingKeys[] = {48, 36, 76, 53, 123, 124, 125, 126, 115, 116, 119, 121};
    if (std::find(std::begin(kMovingKeys), std::end(kMovingKeys), e.keyCode) != std::end(kMovingKeys)) return true;
    if (e.flags & kShortcutModifierFlags) return true;
    if (e.unicode) {
      for (char16_t c : *e.unicode) {
        if (c < 0x20 || c == 0x7F) return true;
      }
    }
    return false;
  }

  static std::unique_ptr<LoggedEvent> wrap(std::unique_ptr<Event> e, EventRecord record) {
    if (!e) return nullptr;
    auto wrapped = std::make_unique<LoggedEvent>(std::move(e));
    static_cast<EventRecord&>(*wrapped) = std::move(record);
    return wrapped;
  }

  // focusPid: the application whose focused element a key goes to (0: the system-wide focus).
  json::object entry(const json::value& to, const LoggedEvent& e, int32_t focusPid) {
    EventRecord posted = e;
    // Where the event is, as the wrapped facility has it (it sets the location of what it creates).
    if (e.kind != EventRecord::Kind::keyboard) posted.location = inner_.location(*e.inner);
    json::object o = postLogEntry(to, posted);
    // A key typed while the focus is in a protected element spells the secret.
    if (e.kind == EventRecord::Kind::keyboard && focus_.keyIsProtected(focusPid, e.keyCode, e.keyDown)) {
      redactKeyPostEntry(o);
    }
    return o;
  }

  Events& inner_;
  LogSink& sink_;
  FocusVerdicts& focus_;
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
  bool activateApplication(int32_t pid, uint32_t windowId) override {
    sink_.write({{"kind", "activate"}, {"pid", pid}, {"windowId", windowId}});
    return inner_.activateApplication(pid, windowId);
  }
  bool changeWindow(uint32_t windowId, WindowChange change, const Rect& frame) override {
    static constexpr const char* kNames[] = {"setFrame", "minimize", "maximize", "restore", "close"};
    boost::json::object entry{{"kind", "windowChange"}, {"windowId", windowId}, {"change", kNames[static_cast<int>(change)]}};
    if (change == WindowChange::setFrame) {
      entry["frame"] = boost::json::object{{"x", frame.origin.x}, {"y", frame.origin.y}, {"w", frame.size.width}, {"h", frame.size.height}};
    }
    sink_.write(entry);
    return inner_.changeWindow(windowId, change, frame);
  }
  LaunchedApplication launchApplication(const std::string& identifierOrName) override {
    LaunchedApplication launched = inner_.launchApplication(identifierOrName);
    sink_.write({{"kind", "launch"}, {"app", identifierOrName}, {"pid", launched.pid}});
    return launched;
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

// --- pasteboards -----------------------------------------------------------------------------

// What is written to a pasteboard is logged without its content: the pasteboard, the items'
// types and the byte count of each representation.
class LoggingPasteboards final : public Pasteboards {
 public:
  LoggingPasteboards(Pasteboards& inner, LogSink& sink) : inner_(inner), sink_(sink) {}
  PasteboardRef generalPasteboard() override { return inner_.generalPasteboard(); }
  PasteboardRef pasteboardWithName(const std::string& name) override { return inner_.pasteboardWithName(name); }
  std::optional<std::vector<PasteboardItemRef>> pasteboardItems(const PasteboardRef& pasteboard) override {
    return inner_.pasteboardItems(pasteboard);
  }
  void clearContents(const PasteboardRef& pasteboard) override {
    sink_.write({{"kind", "pasteboard"}, {"op", "clear"}, {"pasteboard", pasteboard.name}});
    inner_.clearContents(pasteboard);
  }
  bool writeObjects(const PasteboardRef& pasteboard, const std::vector<NewPasteboardItem>& items) override {
    json::array types;
    json::array bytes;
    for (const NewPasteboardItem& item : items) {
      json::array itemTypes;
      json::array itemBytes;
      for (const auto& [type, data] : item.representations) {
        itemTypes.emplace_back(type);
        itemBytes.emplace_back(static_cast<uint64_t>(data.size()));
      }
      types.emplace_back(std::move(itemTypes));
      bytes.emplace_back(std::move(itemBytes));
    }
    sink_.write({{"kind", "pasteboard"},
                 {"op", "write"},
                 {"pasteboard", pasteboard.name},
                 {"items", static_cast<uint64_t>(items.size())},
                 {"types", std::move(types)},
                 {"bytes", std::move(bytes)}});
    return inner_.writeObjects(pasteboard, items);
  }
  void releaseGlobally(const PasteboardRef& pasteboard) override {
    sink_.write({{"kind", "pasteboard"}, {"op", "release"}, {"pasteboard", pasteboard.name}});
    inner_.releaseGlobally(pasteboard);
  }

 private:
  Pasteboards& inner_;
  LogSink& sink_;
};

// Every wrapper defines every operation of its facility: the interfaces have no default bodies,
// so an operation left out here (and so not handed on) does not compile.
static_assert(!std::is_abstract_v<LoggingAccessibility>);
static_assert(!std::is_abstract_v<LoggingEvents>);
static_assert(!std::is_abstract_v<LoggingWorkspace>);
static_assert(!std::is_abstract_v<LoggingPrivateFunctions>);
static_assert(!std::is_abstract_v<LoggingDisplays>);
static_assert(!std::is_abstract_v<LoggingInputMonitors>);
static_assert(!std::is_abstract_v<LoggingPasteboards>);

}  // namespace

struct LoggingPlatform::Facilities {
  Facilities(Platform& p, LogSink& sink, ProtectedElementRule rule)
      : isProtected(std::move(rule)),
        focus(p.accessibility, isProtected),
        accessibility(p.accessibility, sink, isProtected, focus),
        events(p.events, sink, focus),
        workspace(p.workspace, sink),
        privateFunctions(p.privateFunctions, sink),
        displays(p.displays, sink),
        inputMonitors(p.inputMonitors, sink),
        pasteboards(p.pasteboards, sink) {}
  ProtectedElementRule isProtected;
  FocusVerdicts focus;
  LoggingAccessibility accessibility;
  LoggingEvents events;
  LoggingWorkspace workspace;
  LoggingPrivateFunctions privateFunctions;
  LoggingDisplays displays;
  LoggingInputMonitors inputMonitors;
  LoggingPasteboards pasteboards;
};

LoggingPlatform::LoggingPlatform(Platform& inner, LogSink& sink, ProtectedElementRule isProtected)
    : facilities_(std::make_unique<Facilities>(inner, sink, std::move(isProtected))),
      platform_(std::make_unique<Platform>(Platform{
          inner.system,
          inner.windowList,
          facilities_->privateFunctions,
          facilities_->accessibility,
          facilities_->workspace,
          facilities_->pasteboards,
          facilities_->displays,
          facilities_->inputMonitors,
          facilities_->events,
          inner.capture,
      })) {}

LoggingPlatform::~LoggingPlatform() = default;

}  // namespace deskhand::logging
