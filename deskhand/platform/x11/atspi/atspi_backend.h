#pragma once

// The AT-SPI accessibility facility's insides: shared by its source files, not by callers.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deskhand/platform/trace_redaction.h"
#include "deskhand/platform/x11/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/atspi/atspi_vocabulary.h"
#include "deskhand/platform/x11/atspi/dbus_connection.h"

namespace deskhand::atspi {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// An AT-SPI object: its bus name and object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
  bool isRoot() const { return path == kRootPath; }
  ObjectRef root() const { return ObjectRef{bus, kRootPath}; }
};
struct ObjectRefHash {
  size_t operator()(const ObjectRef& r) const {
    return std::hash<std::string>()(r.bus) * 31u + std::hash<std::string>()(r.path);
  }
};

class AtspiElementHandle : public platform::ElementHandle {
 public:
  enum class Kind {
    object,      // an AT-SPI object
    systemWide,  // every application
    missingApp,  // the application element of a pid that has no application on the bus (yet)
  };
  AtspiElementHandle(const void* owner, Kind kind, ObjectRef ref, int32_t pid)
      : owner(owner), kind(kind), ref(std::move(ref)), pid(pid) {}
  bool sameAs(const platform::ElementHandle& other) const override;
  size_t hashValue() const override;

  const void* owner;  // the facility that made it
  Kind kind;
  ObjectRef ref;  // for Kind::object
  int32_t pid;    // for Kind::missingApp
};

// The attributes answered by the fetch engine: those a tree snapshot reads for every row.
enum class Attr : uint8_t { role, subrole, title, description, position, size, children, actions, count };
inline constexpr size_t kAttrCount = static_cast<size_t>(Attr::count);
std::optional<Attr> engineAttr(std::string_view axName);

class AtspiAccessibility : public platform::Accessibility {
 public:
  AtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options);
  ~AtspiAccessibility() override;

  bool isProcessTrusted() override;
  platform::Element applicationElement(int32_t pid) override;
  platform::Element systemWideElement() override;
  platform::PidResult elementPid(const platform::Element& element) override;
  platform::AttributeResult copyAttributeValue(const platform::Element& element, const std::string& attribute) override;
  platform::SettableResult isAttributeSettable(const platform::Element& element, const std::string& attribute) override;
  int32_t setAttributeValue(const platform::Element& element, const std::string& attribute,
                            const platform::AttributeValue& value) override;
  platform::ActionNamesResult copyActionNames(const platform::Element& element) override;
  int32_t performAction(const platform::Element& element, const std::string& action) override;
  platform::HitTestResult elementAtPosition(const platform::Element& systemWide, float x, float y) override;
  platform::ObserverResult createObserver(int32_t pid, platform::ObserverCallback callback) override;
  void prefetchAttributes(std::span<const platform::Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames) override;

  // "<bus name> <object path>"; "system-wide"; "application <pid>" for a pid not on the bus.
  std::string describeElement(const platform::Element& element) override;
  // For traces: the facility's own reads (nothing here logs them).
  platform::RedactionFacts redactionFacts(const platform::Element& element) override {
    return platform::readRedactionFacts(*this, element);
  }
  platform::RedactionFacts focusedRedactionFacts(int32_t pid) override {
    return platform::readFocusedRedactionFacts(*this, pid);
  }

  std::vector<int32_t> applicationPids();
  // Reads of the fetch engine woken before their own answer had arrived.
  uint64_t needlessWakeups();

  // --- shared by the source files ---

  // A batch of synchronous calls: queue calls with add(), then wait(); every result records
  // its own outcome. Results live in shared storage, so a reply after the wait gave up is
  // harmless.
  class Batch;
  template <typename T>
  struct Out {
    T value{};
    int32_t error = platform::kAXErrorCannotComplete;  // until answered
  };

  // The connection, or null (not reachable: calls answer kAXErrorAPIDisabled).
  std::shared_ptr<DBusConnection> connection();
  std::chrono::microseconds callTimeout() const { return options_.callTimeout; }
  // The outcome code of a failed call, and what it teaches about the peer.
  int32_t failureCode(const std::string& bus, const CallFailure& failure);
  // kAXErrorSuccess when calls to bus may be made now; else the code to answer at once.
  int32_t peerState(const std::string& bus);

  // Application directory.
  struct AppInfo {
    int32_t pid = 0;
    bool getAllSafe = false;      // answers Properties.GetAll (Qt 5 crashes on it)
    bool windowRelative = false;  // reports positions relative to its window (GTK 4)
    // Reports positions for elements that are not showing (Qt 5: a closed menu's items, relative
    // to the menu); such an element's position is taken as unknown. GTK 3 marks them itself.
    bool placesHiddenElements = false;
    bool utf16Offsets = false;  // counts text offsets in UTF-16 units, not code points (Qt 5)
    // Moves the focus into a window that is not active without activating it (Qt 5). GTK 3 and
    // the other toolkits on the ATK bridge present the window on GrabFocus.
    bool focusesInBackground = false;
    bool gone = false;
  };
  std::optional<std::string> busOfPid(int32_t pid);
  std::optional<AppInfo> appInfo(const std::string& bus);
  // The pid of a bus name (asks the bus daemon when not known); 0 when it cannot be read.
  int32_t pidOfBus(const std::string& bus);
  // Whether the process had an application on the bus that left it (and has none now).
  bool leftTheBus(int32_t pid);

  // What is remembered of objects: roles briefly (they can change), interfaces and parents
  // for as long as the object lives.
  struct ObjectInfo {
    std::optional<uint32_t> role;
    Clock::time_point roleAt;
    std::optional<StateSet> roleStates;  // the states that refined the role, when needed
    std::optional<uint32_t> interfaces;
    std::optional<ObjectRef> parent;
  };
  void rememberRole(const ObjectRef& ref, uint32_t role, std::optional<StateSet> states);
  void rememberInterfaces(const ObjectRef& ref, uint32_t interfaces);
  void rememberParent(const ObjectRef& child, const ObjectRef& parent);
  ObjectInfo objectInfo(const ObjectRef& ref);
  void forgetRole(const ObjectRef& ref);

  // Fresh role (and the states that refine it) and interfaces of an object, fetched as needed.
  struct Basics {
    int32_t error = platform::kAXErrorSuccess;
    uint32_t role = 0;
    StateSet states;  // only when the role needs them
    uint32_t interfaces = 0;
  };
  // forText: the role decides whether text may be read: a remembered text-entry role is not
  // trusted (an entry can turn into a password field), it is asked again.
  Basics basics(const ObjectRef& ref, bool forText = false);

  // One synchronous call returning a value parsed on the connection thread.
  template <typename T>
  Out<T> callOne(const ObjectRef& target, const char* interface, const char* member, ArgWriter args,
                 std::function<bool(sd_bus_message*, T&)> parse);
  // Properties.Get of one property.
  template <typename T>
  Out<T> getProperty(const ObjectRef& target, const char* interface, const char* property,
                     std::function<bool(sd_bus_message*, T&)> parseVariant);

  // The object of an element of this facility (resolving the application element of a pid
  // that was missing); nullopt and the code to answer otherwise.
  std::optional<ObjectRef> objectOf(const platform::Element& element, int32_t& error);
  platform::Element elementFor(const ObjectRef& ref);

  // Where the window of ref starts on screen when its toolkit reports window-relative
  // positions; nullopt when not known.
  std::optional<platform::Point> windowOrigin(const ObjectRef& ref);
  // The top-level window (a child of the application root) that holds ref.
  std::optional<ObjectRef> topLevelOf(const ObjectRef& ref);
  // The window system's title of a top-level window (the titled window of its process that
  // fits its frame best); "" when there is none.
  std::string windowSystemTitle(const ObjectRef& window);
  // Where the window system's list has a window of an application (a child of its root): the
  // window list's bounds of the X window that matches it (same process, its title, the closest
  // size and place), so that a window has one frame whichever way it is read.
  std::optional<platform::Rect> windowSystemBounds(const ObjectRef& window);
  // That X window itself (the same match).
  std::optional<WindowSystem::TopLevel> windowSystemWindow(const ObjectRef& window);
  // The window list's number of a window of an application (atspiWindowNumber).
  std::optional<uint32_t> windowNumber(const platform::Element& element);
  std::shared_ptr<WindowSystem> windowSystem() { return windowSystem_; }

  // Drops what was fetched ahead for an application: a change the service made may have
  // changed any of it.
  void dropFetched(const std::string& bus);

 private:
  struct FetchRecord;
  struct FetchJob;
  struct ObserverState;
  class AtspiObserver;
  friend class AtspiObserver;

  // Fetch engine (atspi_fetch.cpp).
  platform::AttributeResult take(const ObjectRef& ref, Attr attr);
  struct FetchRequest {
    ObjectRef ref;
    uint32_t fetch = 0;    // attributes to fetch (bits of Attr)
    uint32_t claimed = 0;  // of those, the ones the caller takes itself
  };
  std::vector<std::shared_ptr<FetchRecord>> startFetches(std::vector<FetchRequest> requests);
  void settle(const std::shared_ptr<FetchRecord>& record, Attr attr, platform::AttributeResult result);

  // Attribute reads outside the engine (atspi_backend.cpp).
  platform::AttributeResult readValue(const ObjectRef& ref);
  platform::AttributeResult readState(const ObjectRef& ref, State state, bool orSensitive = false);
  platform::AttributeResult readParent(const ObjectRef& ref);
  platform::AttributeResult readWindows(const ObjectRef& app, bool activeOnly);
  platform::AttributeResult readFocusedElement(const std::string& bus);
  // The bus of the application whose window is active, found without focus events; "" if none.
  std::string activeApplicationBus();
  platform::AttributeResult readMenuBar(const ObjectRef& app);
  platform::AttributeResult readTextRange(const ObjectRef& ref, bool selectedText);
  platform::AttributeResult readCharacterCount(const ObjectRef& ref);
  platform::AttributeResult readNumberOfCharacters(const ObjectRef& ref);
  // Whether the application counts text offsets in UTF-16 units already.
  bool countsUtf16(const std::string& bus);
  int32_t setValue(const ObjectRef& ref, const platform::AttributeValue& value);
  int32_t setTextRange(const ObjectRef& ref, const platform::AttributeValue& value);
  int32_t grabFocus(const ObjectRef& ref);
  // Whether the element now shows the value that was set (see setValue).
  enum class ValueCheck { there, notThere, unknown };
  ValueCheck valueIsThere(const ObjectRef& ref, uint32_t role, uint32_t interfaces, const std::string& text,
                          double number, bool isNumber);
  struct WindowChild {
    ObjectRef ref;
    uint32_t role = 0;
    StateSet states;
  };
  std::vector<WindowChild> windowChildren(const ObjectRef& app, int32_t& error);
  // Action.DoAction over a peer-to-peer connection of the application's own (see
  // performAction); nullopt when the application offers none (the bus is used then).
  std::optional<int32_t> doActionThroughPeer(const ObjectRef& ref, int32_t index);
  // Action.DoAction on the accessibility bus, for applications without a peer connection.
  int32_t doActionOnBus(const ObjectRef& ref, int32_t index);
  // The outcome of a DoAction call on ref that got no answer (see doActionOnBus).
  int32_t unansweredAction(const ObjectRef& ref, const CallFailure& failure);
  // One call on the bus, waited for (the call's time-out and a margin); the failure, if any,
  // as it came (a reply that parse refuses is one of kind "other").
  std::optional<CallFailure> callOnBus(const ObjectRef& ref, const char* interface, const char* member, ArgWriter args,
                                       std::function<bool(sd_bus_message*)> parse);
  std::optional<ObjectRef> searchDescendant(const ObjectRef& from, const std::function<bool(uint32_t, StateSet)>& match,
                                            size_t limit);

  // Connection and directory.
  void connectLocked();
  void refreshDirectory();
  void onNameOwnerChanged(const std::string& name, const std::string& newOwner);
  void startProbe(const std::string& bus);

  // Events (atspi_events.cpp).
  void subscribeEvents(DBusConnection& bus);
  // Asks the applications for the events while observers live: the first observer registers
  // them with the registry (and waits for it), the last one to go deregisters them.
  void retainEvents();
  void releaseEvents();
  // Whether the events are registered on the current connection (the focus is followed).
  bool followingEvents();
  void onEvent(sd_bus_message* message);
  void dispatchEvents();
  void deliver(const std::string& bus, int32_t pid, const ObjectRef& ref, const std::string& notification);
  // A turn of delivery of an observer's queued notifications (main loop).
  void deliverQueued(const std::shared_ptr<ObserverState>& state);
  void removeObserver(ObserverState* state);
  // Whether an observer can be registered for the notification.
  bool delivers(const std::string& notification);
  // Window moves and resizes from the window system (atspi_events.cpp).
  void startWindowWatch();
  void onWindowChange(const WindowSystem::Change& change);
  std::optional<ObjectRef> resolveWindow(uint32_t id, int32_t pid);
  void forgetWindow(const ObjectRef& ref);

  // Hit-testing (atspi_hit_testing.cpp).
  std::optional<ObjectRef> hitTestApp(const std::string& bus, const AppInfo& info, float x, float y,
                                      const std::optional<WindowSystem::TopLevel>& window);
  std::optional<ObjectRef> descendAt(const ObjectRef& from, const AppInfo& info, float x, float y,
                                     std::optional<platform::Point> origin);

  asio::io_context& mainLoop_;
  AtspiOptions options_;
  std::shared_ptr<WindowSystem> windowSystem_;

  std::mutex connectionMutex_;  // held while (re)connecting
  std::mutex busMutex_;         // guards the two pointers; never held while waiting
  std::shared_ptr<DBusConnection> bus_;      // guarded by busMutex_
  std::shared_ptr<DBusConnection> session_;  // guarded by busMutex_
  Clock::time_point lastAttempt_{};          // guarded by connectionMutex_
  Clock::time_point trustedAt_{};            // guarded by busMutex_
  bool trusted_ = false;                     // guarded by busMutex_

  std::mutex directoryMutex_;
  std::unordered_map<std::string, AppInfo> apps_;       // guarded by directoryMutex_
  std::unordered_map<int32_t, std::string> busByPid_;   // guarded by directoryMutex_
  std::unordered_map<int32_t, Clock::time_point> missingPidAt_;  // guarded by directoryMutex_
  Clock::time_point directoryAt_{};  // the last listing of applicationPids; directoryMutex_
  std::unordered_map<std::string, bool> frozen_;  // bus → probe in flight; guarded by directoryMutex_

  std::mutex memoMutex_;
  std::unordered_map<ObjectRef, ObjectInfo, ObjectRefHash> memo_;  // guarded by memoMutex_
  struct OriginMemo {
    platform::Point origin;
    Clock::time_point at;
  };
  std::unordered_map<ObjectRef, OriginMemo, ObjectRefHash> origins_;  // guarded by memoMutex_

  std::mutex fetchMutex_;
  uint64_t needlessWakeups_ = 0;  // reads woken before their answer; guarded by fetchMutex_
  std::unordered_map<ObjectRef, std::vector<std::shared_ptr<FetchRecord>>, ObjectRefHash> records_;  // fetchMutex_
  size_t recordCount_ = 0;  // guarded by fetchMutex_

  std::mutex focusMutex_;
  std::unordered_map<std::string, ObjectRef> focused_;  // bus → focused object; guarded by focusMutex_
  std::string focusedBus_;                              // guarded by focusMutex_

  std::mutex registeredMutex_;  // held through a registration
  std::weak_ptr<DBusConnection> registeredOn_;  // the connection the events are registered on; registeredMutex_
  size_t eventUsers_ = 0;                       // live observers; guarded by registeredMutex_

  std::once_flag windowWatchStarted_;
  std::atomic<bool> windowWatching_{false};  // moves and resizes come from the window system
  std::mutex windowRefsMutex_;
  std::unordered_map<uint32_t, ObjectRef> windowRefs_;  // window number → window; windowRefsMutex_
  std::unordered_map<uint32_t, uint64_t> unresolved_;   // window number → generation tried; windowRefsMutex_
  std::atomic<uint64_t> windowRegistrations_{0};        // grows with each move/resize registration

  // Peer-to-peer connections that carry actions, per application bus name: those that carried
  // an action whose handler may still run (a modal dialog's loop inside it), and idle ones.
  struct ActionPeers {
    bool asked = false;    // the application was asked for its address
    std::string address;   // its peer-to-peer address; "" when it has none
    std::vector<std::unique_ptr<PeerConnection>> maybeRunning;
    std::unique_ptr<PeerConnection> idle;
  };
  std::mutex peersMutex_;
  std::unordered_map<std::string, std::shared_ptr<ActionPeers>> actionPeers_;  // guarded by peersMutex_

  std::mutex observersMutex_;
  std::vector<std::shared_ptr<ObserverState>> observers_;  // guarded by observersMutex_

  // Events waiting for their sender's pid (connection thread only).
  struct PendingEvent {
    std::string bus;
    ObjectRef ref;
    std::string notification;
  };
  std::deque<PendingEvent> pendingEvents_;
  std::unordered_set<std::string> pidLookups_;
  std::unordered_map<std::string, int32_t> eventPids_;
  std::unordered_map<ObjectRef, std::pair<int32_t, int32_t>, ObjectRefHash> lastSizes_;
  std::unordered_set<ObjectRef, ObjectRefHash> iconified_;  // windows minimised (connection thread only)
};

// --- Batch and call helpers ---

class AtspiAccessibility::Batch {
 public:
  explicit Batch(AtspiAccessibility& ax) : ax_(ax), bus_(ax.connection()), shared_(std::make_shared<Shared>()) {}

  // Queues a call whose reply parse() reads into the result; the result's error is the
  // outcome. A target the facility knows to be frozen or gone is not called.
  template <typename T>
  std::shared_ptr<Out<T>> add(const ObjectRef& target, const char* interface, const char* member, ArgWriter args,
                              std::function<bool(sd_bus_message*, T&)> parse) {
    auto out = std::make_shared<Out<T>>();
    if (!bus_) {
      out->error = platform::kAXErrorAPIDisabled;
      return out;
    }
    if (int32_t state = ax_.peerState(target.bus); state != platform::kAXErrorSuccess) {
      out->error = state;
      return out;
    }
    MethodCall call;
    call.destination = target.bus;
    call.path = target.path;
    call.interface = interface;
    call.member = member;
    call.args = std::move(args);
    call.timeout = ax_.callTimeout();
    std::shared_ptr<Shared> shared = shared_;
    AtspiAccessibility* ax = &ax_;
    std::string bus = target.bus;
    call.onReply = [shared, out, parse = std::move(parse), ax, bus](sd_bus_message* reply, const CallFailure* failure) {
      T value{};
      int32_t error = platform::kAXErrorSuccess;
      if (failure) {
        error = ax->failureCode(bus, *failure);
      } else if (parse && !parse(reply, value)) {
        error = platform::kAXErrorFailure;
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      out->value = std::move(value);
      out->error = error;
      if (--shared->pending == 0) shared->done.notify_all();
    };
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->pending;
    }
    calls_.push_back(std::move(call));
    return out;
  }

  // Sends the queued calls and waits for all answers, at most one time-out and a margin.
  void wait() {
    if (!calls_.empty()) bus_->call(std::move(calls_));
    calls_.clear();
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->done.wait_until(lock, Clock::now() + ax_.callTimeout() + std::chrono::milliseconds(250),
                             [&] { return shared_->pending == 0; });
  }
  // Reads a result after wait(); holds the lock so that a late reply cannot race with it.
  template <typename T>
  Out<T> get(const std::shared_ptr<Out<T>>& out) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return *out;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
  };
  AtspiAccessibility& ax_;
  std::shared_ptr<DBusConnection> bus_;
  std::shared_ptr<Shared> shared_;
  std::vector<MethodCall> calls_;
};

template <typename T>
AtspiAccessibility::Out<T> AtspiAccessibility::callOne(const ObjectRef& target, const char* interface,
                                                       const char* member, ArgWriter args,
                                                       std::function<bool(sd_bus_message*, T&)> parse) {
  Batch batch(*this);
  auto out = batch.add<T>(target, interface, member, std::move(args), std::move(parse));
  batch.wait();
  return batch.get(out);
}

// Argument writers and parsers used across the source files.
ArgWriter propertyArgs(const char* interface, const char* property);
ArgWriter noArgs();

template <typename T>
AtspiAccessibility::Out<T> AtspiAccessibility::getProperty(const ObjectRef& target, const char* interface,
                                                           const char* property,
                                                           std::function<bool(sd_bus_message*, T&)> parseVariant) {
  return callOne<T>(target, kProperties, "Get", propertyArgs(interface, property), std::move(parseVariant));
}

bool parseStates(sd_bus_message* m, StateSet& states);
bool parseUint(sd_bus_message* m, uint32_t& value);
bool parseInt(sd_bus_message* m, int32_t& value);
bool parseBool(sd_bus_message* m, bool& value);
bool parseInterfaces(sd_bus_message* m, uint32_t& interfaces);
bool parseRefs(sd_bus_message* m, std::vector<ObjectRef>& refs);
bool parseRef(sd_bus_message* m, ObjectRef& ref);
bool parseVariantRef(sd_bus_message* m, ObjectRef& ref);
bool parseVariantInt(sd_bus_message* m, int32_t& value);
bool parseVariantString(sd_bus_message* m, std::string& value);
bool parseVariantDouble(sd_bus_message* m, double& value);
struct Extents {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
bool parseExtents(sd_bus_message* m, Extents& extents);
bool isNullRef(const ObjectRef& ref);

// The window system's window of a toolkit window: the same process, the same title (the only
// window of the process otherwise) and at least its size; null when none.
const WindowSystem::TopLevel* matchWindow(const std::vector<WindowSystem::TopLevel>& windows, int32_t pid,
                                          const std::string& title, double w, double h);

}  // namespace deskhand::atspi
