#pragma once

// The AT-SPI accessibility facility (atspi_accessibility.h), one piece per file:
//
//   atspi_bus         the connection, every call's time-out, frozen peers, the applications
//   atspi_messages    AT-SPI objects and the reading and writing of its message types
//   atspi_memo        what is remembered of objects (roles, interfaces, parents, origins)
//   atspi_focus       the focus as the focus events tell it
//   atspi_vocabulary  AT-SPI's roles, states, interfaces and actions in the seam's words
//   atspi_backend     this class: elements, an object's basics, attributes, windows
//   atspi_fetch       reading the basics of many elements at once (tree snapshots)
//   atspi_tree_cache  what the engine read of an application, kept true by its events
//   atspi_text        text: character counts, selections, the caret
//   atspi_values      values: reading, settable tests, sets and the focus
//   atspi_actions     actions: their names and performing them
//   atspi_events      observers, from AT-SPI events and the window system's moves
//   atspi_hit_testing the element at a screen position
//   atspi_collection  searches the applications do in their own trees
//   dbus_connection   D-Bus connections (sd-bus)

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
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/trace_redaction.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/atspi/atspi_vocabulary.h"
#include "deskhand/platform/atspi/atspi_bus.h"
#include "deskhand/platform/atspi/atspi_focus.h"
#include "deskhand/platform/atspi/atspi_memo.h"
#include "deskhand/platform/atspi/atspi_messages.h"
#include "deskhand/platform/atspi/atspi_tree_cache.h"
#include "deskhand/platform/atspi/dbus_connection.h"

namespace deskhand::atspi {

inline platform::AttributeResult failed(int32_t code) { return platform::AttributeResult{code, {}}; }
inline platform::AttributeResult ok(platform::AttributeValue value) {
  return platform::AttributeResult{platform::kAXErrorSuccess, std::move(value)};
}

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

// The attributes answered by the fetch engine: those a tree snapshot reads for every row. The
// value only when fetched ahead (see valueReadAhead); a read of it is never started by the
// engine.
enum class Attr : uint8_t { role, subrole, title, description, position, size, children, actions, value, count };
inline constexpr size_t kAttrCount = static_cast<size_t>(Attr::count);
// The tree cache's slot for the toolkit's own role, after the attributes'.
inline constexpr size_t kRawRoleSlot = kAttrCount;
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
                          bool actionNames, platform::PrefetchReach below) override;
  // Collection.GetMatches where the application answers it (atspi_collection.cpp).
  platform::CandidateList matchCandidates(const platform::Element& element,
                                          const platform::CandidateFilter& filter) override;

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
  // Reads answered from the tree cache.
  uint64_t treeCacheHits();
  // Input went to pid (nullopt: to whatever has the focus): see atspiInputPosted.
  void inputPosted(std::optional<int32_t> pid);
  // The window list's number of a window of an application (atspiWindowNumber).
  std::optional<uint32_t> windowNumber(const platform::Element& element);

 private:
  struct FetchRecord;
  struct FetchJob;
  struct ObserverState;
  class AtspiObserver;
  friend class AtspiObserver;

  // The pieces every other piece uses: the bus, what is remembered of objects, an object's
  // basics, elements and windows.
  AtspiBus& bus() { return bus_; }
  // Whether the application counts text offsets in UTF-16 units already.
  bool countsUtf16(const std::string& bus);

  ObjectMemo& memo() { return memo_; }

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
  std::shared_ptr<WindowSystem> windowSystem() { return windowSystem_; }

  // Drops what was fetched ahead for an application: a change the service made may have
  // changed any of it.
  void dropFetched(const std::string& bus);
  // Drops what was fetched ahead of some attributes (bits of Attr) of one object and not read
  // yet: an event said they changed.
  void dropFetchedAhead(const ObjectRef& ref, uint32_t attrs);


  // Fetch engine (atspi_fetch.cpp).
  platform::AttributeResult take(const ObjectRef& ref, Attr attr);
  // The answer fetched ahead for this read, if there is one (it is waited for); nullopt when
  // nothing was fetched ahead (the caller reads it itself).
  std::optional<platform::AttributeResult> takeFetched(const ObjectRef& ref, Attr attr);
  struct FetchRequest {
    ObjectRef ref;
    uint32_t fetch = 0;    // attributes to fetch (bits of Attr)
    uint32_t claimed = 0;  // of those, the ones the caller takes itself
    // Fetching ahead below it: levels of descendants, and the elements the whole hint may
    // still fetch (shared by its requests; touched on the connection's thread only).
    int64_t levelsBelow = 0;
    std::shared_ptr<size_t> rowsLeft;
  };
  std::vector<std::shared_ptr<FetchRecord>> startFetches(std::vector<FetchRequest> requests);
  void settle(const std::shared_ptr<FetchRecord>& record, Attr attr, platform::AttributeResult result);
  // Starts the fetches of the children of a job's element that its hint reaches (connection
  // thread), before the children list is answered.
  void fetchBelow(FetchJob& parent, const std::vector<ObjectRef>& children);
  // Whether an unexpired record holds unclaimed answers for all of fetch.
  bool fetchedAhead(const ObjectRef& ref, uint32_t fetch, Clock::time_point now) REQUIRES(fetchMutex_);
  // A record holding an unclaimed, unexpired answer for the read, claimed; null when none.
  std::shared_ptr<FetchRecord> claimFetched(const ObjectRef& ref, Attr attr);
  // The record's answer once it arrives (kAXErrorCannotComplete when it does not in time).
  platform::AttributeResult awaitFetched(const std::shared_ptr<FetchRecord>& record, Attr attr);

  // The tree cache (atspi_tree_cache.cpp). Starts caching bus (the events asked for first) on
  // a tree read of it; whether it is cached.
  bool cacheTreeOf(const std::string& bus);
  void stopCaching(const std::string& bus);
  // A record already answered from the cache, or null.
  std::shared_ptr<FetchRecord> keptRecord(const ObjectRef& ref, Attr attr);
  // The attributes (bits) the cache answers for ref.
  uint32_t keptAttributes(const ObjectRef& ref);
  // The toolkit's own role of an object, kept for basics() (kRawRoleSlot).
  void keepRawRole(const FetchRecord& record, uint32_t role);
  std::optional<uint32_t> keptRawRole(const ObjectRef& ref);
  // Offers an answer of record to the cache.
  void offerToCache(const FetchRecord& record, Attr attr, const platform::AttributeResult& result);
  // What an AT-SPI event changes in the cache (connection thread).
  void cacheEvent(const ObjectRef& ref, std::string_view interface, std::string_view member, std::string_view detail);
  // Stops caching the applications without a tree read for a while (a thread of its own).
  void expireCaches();
  // Event names asked of the registry, counted per user (registeredMutex_ held): the first
  // registration of a name asks the registry and waits for it, the last one's going lets it go.
  void registerEventNames(const std::shared_ptr<DBusConnection>& bus, std::span<const char* const> names)
      REQUIRES(registeredMutex_);
  // bus: the connection the names were registered on (not owned: this may run on its thread).
  void deregisterEventNames(DBusConnection* bus, std::span<const char* const> names) REQUIRES(registeredMutex_);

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
  Out<std::string> wholeText(const ObjectRef& ref);
  platform::AttributeResult readNumberOfCharacters(const ObjectRef& ref);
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
  std::optional<ObjectRef> searchDescendant(const ObjectRef& from, const std::function<bool(uint32_t, StateSet)>& match,
                                            size_t limit);

  // A bus name that left the bus (its action connections are closed).
  void onNameOwnerChanged(const std::string& name, const std::string& newOwner);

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

  AtspiBus bus_;

  ObjectMemo memo_;

  Mutex fetchMutex_;
  uint64_t needlessWakeups_ GUARDED_BY(fetchMutex_) = 0;  // reads woken before their answer
  std::unordered_map<ObjectRef, std::vector<std::shared_ptr<FetchRecord>>, ObjectRefHash> records_ GUARDED_BY(fetchMutex_);
  size_t recordCount_ GUARDED_BY(fetchMutex_) = 0;

  TreeCache treeCache_;
  Mutex expiryMutex_;
  std::condition_variable expiryWake_;  // waited on under expiryMutex_
  bool expiryStarted_ GUARDED_BY(expiryMutex_) = false;
  bool expiryStop_ GUARDED_BY(expiryMutex_) = false;
  std::thread expiryThread_;  // started once, under expiryMutex_; joined at destruction

  FocusTracker focus_;

  Mutex registeredMutex_;  // held through a registration
  std::weak_ptr<DBusConnection> registeredOn_ GUARDED_BY(registeredMutex_);  // the connection the events are registered on
  size_t eventUsers_ GUARDED_BY(registeredMutex_) = 0;  // live observers
  std::weak_ptr<DBusConnection> namesOn_ GUARDED_BY(registeredMutex_);  // the connection of eventNameUsers_
  const DBusConnection* namesOnRaw_ GUARDED_BY(registeredMutex_) = nullptr;  // the same, for comparisons
  std::unordered_map<std::string, size_t> eventNameUsers_ GUARDED_BY(registeredMutex_);
  size_t cachedApps_ GUARDED_BY(registeredMutex_) = 0;  // applications cached (users of the cache's events)

  std::once_flag windowWatchStarted_;
  std::atomic<bool> windowWatching_{false};  // moves and resizes come from the window system
  Mutex windowRefsMutex_;
  std::unordered_map<uint32_t, ObjectRef> windowRefs_ GUARDED_BY(windowRefsMutex_);  // window number → window
  std::unordered_map<uint32_t, uint64_t> unresolved_ GUARDED_BY(windowRefsMutex_);  // window number → generation tried
  std::atomic<uint64_t> windowRegistrations_{0};        // grows with each move/resize registration

  // Peer-to-peer connections that carry actions, per application bus name: those that carried
  // an action whose handler may still run (a modal dialog's loop inside it), and idle ones.
  struct ActionPeers {
    Mutex mutex;
    bool asked GUARDED_BY(mutex) = false;    // the application was asked for its address
    std::string address GUARDED_BY(mutex);   // its peer-to-peer address; "" when it has none
    std::vector<std::unique_ptr<PeerConnection>> maybeRunning GUARDED_BY(mutex);
    std::unique_ptr<PeerConnection> idle GUARDED_BY(mutex);
  };
  Mutex peersMutex_;
  std::unordered_map<std::string, std::shared_ptr<ActionPeers>> actionPeers_ GUARDED_BY(peersMutex_);  // the map only

  Mutex collectionMutex_;
  std::unordered_set<std::string> withoutCollection_ GUARDED_BY(collectionMutex_);  // bus names that cannot search

  Mutex observersMutex_;
  std::vector<std::shared_ptr<ObserverState>> observers_ GUARDED_BY(observersMutex_);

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

// The window system's window of a toolkit window: the same process, the same title (the only
// window of the process otherwise) and at least its size; null when none.
const WindowSystem::TopLevel* matchWindow(const std::vector<WindowSystem::TopLevel>& windows, int32_t pid,
                                          const std::string& title, double w, double h);

}  // namespace deskhand::atspi
