// The fetch engine: the attributes a tree snapshot reads for every row (role, subrole, title,
// description, position, size, children, action names), fetched with all their D-Bus calls in
// flight at once.
//
// A read (take) of one of these attributes is answered by a fetch record: one made ahead by
// prefetchAttributes, or one started for the read itself. Each answer in a record serves one
// read only, and only for kFetchedFor after the record was started; a set or an action on an
// application drops what was fetched ahead for it. So a read is never older than a read made
// at the time its record was started, and reads after a change see the change.
//
// A record is filled on the connection's thread by a small job per element: the role part
// (role, the states that refine it, the interfaces) comes first where later parts depend on it
// (children of containers that may manage their descendants, action names).

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <systemd/sd-bus.h>

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::Element;

namespace {

constexpr auto kFetchedFor = std::chrono::seconds(2);
// A container that manages its descendants lists at most this many children (the first ones):
// more than a snapshot can show, without making the toolkit build every row.
constexpr int32_t kManagedChildrenListed = 2000;
// Children lists longer than this are read one child at a time in such containers.
constexpr int32_t kChildrenAtOnce = 500;
// Descendants are fetched ahead only while fewer records than this wait for their reads: a
// walk that stops early (at its element limit) leaves at most about this many unread.
constexpr size_t kRecordsAhead = 3000;

constexpr uint32_t bit(Attr a) { return 1u << static_cast<unsigned>(a); }
constexpr uint32_t kRoleBits = bit(Attr::role) | bit(Attr::subrole);
constexpr uint32_t kLabelBits = bit(Attr::title) | bit(Attr::description);
constexpr uint32_t kBoxBits = bit(Attr::position) | bit(Attr::size);
// A value the engine did not fetch ahead (valueReadAhead said no, or the role part is not
// known): the read is its reader's own. Never leaves the engine.
constexpr int32_t kLeftToReader = std::numeric_limits<int32_t>::min();


}  // namespace

// A record is its readers' own completion: an answer wakes the reads waiting on that record
// and no other thread, so a reply costs the same however many reads wait.
struct AtspiAccessibility::FetchRecord {
  ObjectRef ref;
  Clock::time_point started;
  uint32_t unclaimed = 0;  // answers no read has claimed yet
  uint32_t ready = 0;      // answers that arrived
  std::array<uint16_t, kAttrCount> waiting{};  // reads waiting for each answer
  bool windowRelative = false;
  std::array<AttributeResult, kAttrCount> results;
  std::condition_variable settled;  // waited on under fetchMutex_
  // The tree cache's stamp of the read (0: nothing of it is kept), and whether its children
  // may be kept (not those of containers that may manage their descendants).
  uint64_t cacheStamp = 0;
  bool childrenKeepable = false;  // connection thread
};

// The calls that fill one record; touched only on the connection's thread once sent.
struct AtspiAccessibility::FetchJob : std::enable_shared_from_this<FetchJob> {
  AtspiAccessibility* ax = nullptr;
  std::shared_ptr<FetchRecord> record;
  // Not owned: a job must never hold the last reference of the connection whose thread runs it
  // (the connection would be destroyed on its own thread). The connection fails every call
  // still in flight before it goes, so no job uses it afterwards.
  DBusConnection* bus = nullptr;
  AppInfo app;
  uint32_t fetch = 0;
  int64_t levelsBelow = 0;
  std::shared_ptr<size_t> rowsLeft;

  // The role part.
  std::optional<uint32_t> role;
  std::optional<StateSet> states;
  std::optional<uint32_t> interfaces;
  // Whether the element is a child of its application (some roles are windows only there);
  // nullopt when not known.
  std::optional<bool> topLevel;
  int32_t roleError = platform::kAXErrorSuccess;
  int rolePending = 0;
  bool roleDone = false;
  std::vector<std::function<void()>> afterRole;
  // The label part, when it is one GetAll: it also says how many children there are.
  bool labelsPending = false;
  std::optional<int32_t> childCount;
  std::function<void()> afterLabels;

  const ObjectRef& ref() const { return record->ref; }

  MethodCall makeCall(const char* interface, const char* member, ArgWriter args,
                      std::function<void(sd_bus_message*, int32_t error)> handler) {
    MethodCall call;
    call.destination = ref().bus;
    call.path = ref().path;
    call.interface = interface;
    call.member = member;
    call.args = std::move(args);
    call.timeout = ax->bus().callTimeout();
    auto self = shared_from_this();
    call.onReply = [self, handler = std::move(handler)](sd_bus_message* reply, const CallFailure* failure) {
      handler(reply, failure ? self->ax->bus().failureCode(self->ref().bus, *failure) : platform::kAXErrorSuccess);
    };
    return call;
  }

  // Sends a follow-up call (connection thread). A peer known to be frozen or gone is not
  // called: the handler gets that failure at once.
  void send(MethodCall call) {
    if (int32_t state = ax->bus().peerState(ref().bus); state != platform::kAXErrorSuccess) {
      CallFailure failure{state == platform::kAXErrorInvalidUIElement ? CallFailure::Kind::peerGone
                                                                      : CallFailure::Kind::timedOut,
                          {}};
      call.onReply(nullptr, &failure);
      return;
    }
    bus->call(std::move(call));
  }

  void roleAnswered() {
    if (--rolePending > 0 || roleDone) return;
    roleDone = true;
    if (role) ax->memo().rememberRole(ref(), *role, roleNeedsStates(*role) ? states : std::nullopt);
    if (role && record->cacheStamp) ax->keepRawRole(*record, *role);
    if (interfaces) ax->memo().rememberInterfaces(ref(), *interfaces);
    if (fetch & kRoleBits) {
      if (!role) {
        ax->settle(record, Attr::role, failed(roleError));
        ax->settle(record, Attr::subrole, failed(roleError));
      } else {
        AXRolePair pair = axRoleFor(*role, states.value_or(StateSet{}), interfaces.value_or(0), topLevel.value_or(false));
        ax->settle(record, Attr::subrole,
                   pair.subrole.empty() ? failed(platform::kAXErrorNoValue) : ok(std::move(pair.subrole)));
        ax->settle(record, Attr::role, ok(std::move(pair.role)));
      }
    }
    std::vector<std::function<void()>> next = std::move(afterRole);
    for (auto& step : next) step();
  }

  // The value, read as the reader would (readValue), for the elements whose value no reader
  // withholds; the others are left to the reader.
  void planValue() {
    if (!role || !interfaces || !(fetch & kRoleBits)) return ax->settle(record, Attr::value, failed(kLeftToReader));
    const AXRolePair pair = axRoleFor(*role, states.value_or(StateSet{}), *interfaces, topLevel.value_or(false));
    if (!valueReadAhead(*role, pair)) return ax->settle(record, Attr::value, failed(kLeftToReader));
    if (isToggleRole(*role)) {
      send(makeCall(kAccessible, "GetState", {}, [this](sd_bus_message* m, int32_t error) {
        StateSet s;
        if (error == platform::kAXErrorSuccess && !parseStates(m, s)) error = platform::kAXErrorFailure;
        if (error) return ax->settle(record, Attr::value, failed(error));
        const int64_t checked = s.has(kStateIndeterminate) ? 2 : s.has(kStateChecked) || s.has(kStatePressed) ? 1 : 0;
        ax->settle(record, Attr::value, ok(checked));
      }));
      return;
    }
    if (*interfaces & kInterfaceValue) {
      send(makeCall(kProperties, "Get", propertyArgs("org.a11y.atspi.Value", "CurrentValue"),
                    [this](sd_bus_message* m, int32_t error) {
                      double value = 0;
                      if (error == platform::kAXErrorSuccess && !parseVariantDouble(m, value)) error = platform::kAXErrorFailure;
                      ax->settle(record, Attr::value, error ? failed(error) : ok(value));
                    }));
      return;
    }
    if (!(*interfaces & kInterfaceText)) return ax->settle(record, Attr::value, failed(platform::kAXErrorAttributeUnsupported));
    // The whole text; where "to the end" gives nothing, up to the character count.
    send(makeCall("org.a11y.atspi.Text", "GetText", [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, -1); },
                  [this](sd_bus_message* m, int32_t error) {
                    std::string text;
                    if (error == platform::kAXErrorSuccess && !readString(m, text)) error = platform::kAXErrorFailure;
                    if (error || !text.empty()) return ax->settle(record, Attr::value, error ? failed(error) : ok(std::move(text)));
                    send(makeCall(kProperties, "Get", propertyArgs("org.a11y.atspi.Text", "CharacterCount"),
                                  [this](sd_bus_message* m2, int32_t e2) {
                                    int32_t count = 0;
                                    if (e2 || !parseVariantInt(m2, count) || count <= 0) {
                                      return ax->settle(record, Attr::value, ok(std::string()));
                                    }
                                    send(makeCall("org.a11y.atspi.Text", "GetText",
                                                  [count](sd_bus_message* m3) { return sd_bus_message_append(m3, "ii", 0, count); },
                                                  [this](sd_bus_message* m3, int32_t e3) {
                                                    std::string whole;
                                                    if (e3 == platform::kAXErrorSuccess && !readString(m3, whole)) {
                                                      e3 = platform::kAXErrorFailure;
                                                    }
                                                    ax->settle(record, Attr::value, e3 ? failed(e3) : ok(std::move(whole)));
                                                  }));
                                  }));
                  }));
  }

  // Builds the first calls; the ones that need the role part wait for it.
  void plan(std::vector<MethodCall>& calls) {
    const ObjectInfo info = ax->memo().objectInfo(ref());
    const bool wantRolePart = (fetch & (kRoleBits | bit(Attr::children) | bit(Attr::actions) | bit(Attr::value))) != 0;
    if (wantRolePart) {
      role = info.role;
      states = info.roleStates;
      interfaces = info.interfaces;
      const bool needRole = !role || (roleNeedsStates(*role) && !states);
      const bool needInterfaces = !interfaces && (fetch & (kRoleBits | bit(Attr::actions) | bit(Attr::value)));
      if (needRole) {
        role.reset();
        ++rolePending;
        calls.push_back(makeCall(kAccessible, "GetRole", {}, [this](sd_bus_message* m, int32_t error) {
          uint32_t value = 0;
          if (error == platform::kAXErrorSuccess && parseUint(m, value)) {
            role = value;
            if (roleNeedsStates(value)) {
              ++rolePending;
              send(makeCall(kAccessible, "GetState", {}, [this](sd_bus_message* m2, int32_t error2) {
                StateSet s;
                if (error2 == platform::kAXErrorSuccess && parseStates(m2, s)) states = s;
                roleAnswered();
              }));
            }
          } else {
            roleError = error ? error : platform::kAXErrorFailure;
          }
          roleAnswered();
        }));
      }
      if (fetch & kRoleBits) {
        // Where the element is: a child of the application is a window for more roles. Known
        // for every element a walk reached through its parent's children; asked otherwise, at
        // the same time as the role.
        if (info.parent) {
          topLevel = info.parent->isRoot();
        } else if (!ref().isRoot() && (!role || roleDependsOnPlace(*role))) {
          ++rolePending;
          calls.push_back(makeCall(kProperties, "Get", propertyArgs(kAccessible, "Parent"),
                                   [this](sd_bus_message* m, int32_t error) {
                                     ObjectRef parent;
                                     if (error == platform::kAXErrorSuccess && parseVariantRef(m, parent) &&
                                         !isNullRef(parent)) {
                                       ax->memo().rememberParent(ref(), parent);
                                       topLevel = parent.isRoot();
                                     }
                                     roleAnswered();
                                   }));
        }
      }
      if (needInterfaces) {
        ++rolePending;
        calls.push_back(makeCall(kAccessible, "GetInterfaces", {}, [this](sd_bus_message* m, int32_t error) {
          uint32_t value = 0;
          if (error == platform::kAXErrorSuccess && parseInterfaces(m, value)) interfaces = value;
          roleAnswered();
        }));
      }
      // Nothing to ask: answered from what is remembered, once the other calls are planned.
      ++rolePending;
    }

    if (fetch & kLabelBits) planLabels(calls);
    if (fetch & kBoxBits) {
      // The box, and where the toolkit places hidden elements anyway, whether it is showing.
      struct Box {
        int pending = 1;
        int32_t error = platform::kAXErrorSuccess;
        Extents extents;
        bool showing = true;
      };
      auto box = std::make_shared<Box>();
      auto done = [this, box] {
        if (--box->pending > 0) return;
        settleExtents(box->error, box->extents, box->showing);
      };
      calls.push_back(makeCall("org.a11y.atspi.Component", "GetExtents",
                               [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); },
                               [box, done](sd_bus_message* m, int32_t error) {
                                 if (error == platform::kAXErrorSuccess && !parseExtents(m, box->extents)) {
                                   error = platform::kAXErrorFailure;
                                 }
                                 box->error = error;
                                 done();
                               }));
      if (app.placesHiddenElements) {
        ++box->pending;
        calls.push_back(makeCall(kAccessible, "GetState", {}, [box, done](sd_bus_message* m, int32_t error) {
          StateSet s;
          if (error == platform::kAXErrorSuccess && parseStates(m, s)) box->showing = s.has(kStateShowing);
          done();
        }));
      }
    }
    if (fetch & bit(Attr::children)) afterRole.push_back([this] { planChildren(); });
    if (fetch & bit(Attr::actions)) afterRole.push_back([this] { planActions(); });
    if (fetch & bit(Attr::value)) afterRole.push_back([this] { planValue(); });
  }

  void planLabels(std::vector<MethodCall>& calls) {
    if (app.getAllSafe) {
      labelsPending = true;
      calls.push_back(makeCall(
          kProperties, "GetAll", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kAccessible); },
          [this](sd_bus_message* m, int32_t error) {
            std::string name, description;
            bool haveName = false, haveDescription = false;
            if (error == platform::kAXErrorSuccess) {
              if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
                while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                  const char* key = nullptr;
                  if (sd_bus_message_read_basic(m, 's', &key) <= 0) break;
                  const std::string_view k = key ? key : "";
                  if (k == "Name") {
                    haveName = readVariantString(m, name);
                  } else if (k == "Description") {
                    haveDescription = readVariantString(m, description);
                  } else if (k == "Parent") {
                    ObjectRef parent;
                    if (parseVariantRef(m, parent) && !isNullRef(parent)) ax->memo().rememberParent(ref(), parent);
                  } else if (k == "ChildCount") {
                    int32_t count = 0;
                    if (parseVariantInt(m, count)) childCount = count;
                  } else {
                    sd_bus_message_skip(m, "v");
                  }
                  sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
              }
            }
            const int32_t missing = error ? error : platform::kAXErrorAttributeUnsupported;
            if (fetch & bit(Attr::title)) ax->settle(record, Attr::title, haveName ? ok(std::move(name)) : failed(missing));
            if (fetch & bit(Attr::description)) {
              ax->settle(record, Attr::description, haveDescription ? ok(std::move(description)) : failed(missing));
            }
            labelsPending = false;
            if (afterLabels) std::exchange(afterLabels, {})();
          }));
      return;
    }
    // One property at a time: Qt 5 applications crash on GetAll.
    for (Attr attr : {Attr::title, Attr::description}) {
      if (!(fetch & bit(attr))) continue;
      const char* property = attr == Attr::title ? "Name" : "Description";
      calls.push_back(makeCall(kProperties, "Get", propertyArgs(kAccessible, property),
                               [this, attr](sd_bus_message* m, int32_t error) {
                                 std::string value;
                                 if (error == platform::kAXErrorSuccess && !readVariantString(m, value)) {
                                   error = platform::kAXErrorFailure;
                                 }
                                 ax->settle(record, attr, error ? failed(error) : ok(std::move(value)));
                               }));
    }
  }

  void settleExtents(int32_t error, const Extents& e, bool showing) {
    if (error) {
      ax->settle(record, Attr::position, failed(error));
      ax->settle(record, Attr::size, failed(error));
      return;
    }
    // No frame on screen, not a point a click would land on (and no size either, since a size
    // without a place reads as a frame at the origin): GTK 3's elements scrolled out of sight and
    // the items of its closed menus (the most negative coordinate, 1 by 1), Qt's elements that
    // are not showing, an element at the origin with no size to speak of, and one without a
    // size (Firefox's -1 by -1 for a field it has not placed).
    constexpr int32_t kOffScreen = std::numeric_limits<int32_t>::min();
    const bool unplaced = e.x == kOffScreen || e.y == kOffScreen || !showing || e.w < 0 || e.h < 0 ||
        (e.x == 0 && e.y == 0 && (e.w <= 1 || e.h <= 1));
    if (unplaced) {
      ax->settle(record, Attr::position, failed(platform::kAXErrorNoValue));
      ax->settle(record, Attr::size, failed(platform::kAXErrorNoValue));
      return;
    }
    ax->settle(record, Attr::position, ok(platform::Point{static_cast<double>(e.x), static_cast<double>(e.y)}));
    ax->settle(record, Attr::size, ok(platform::Size{static_cast<double>(e.w), static_cast<double>(e.h)}));
  }

  void settleChildren(int32_t error, std::vector<ObjectRef> refs) {
    if (error) {
      ax->settle(record, Attr::children, failed(error));
      return;
    }
    std::vector<Element> children;
    children.reserve(refs.size());
    for (ObjectRef& child : refs) {
      if (isNullRef(child)) continue;
      ax->memo().rememberParent(child, ref());
      children.push_back(ax->elementFor(child));
    }
    // The children's fetches are under way before their reader learns of them.
    if (levelsBelow > 0 && rowsLeft && *rowsLeft > 0) ax->fetchBelow(*this, refs);
    ax->settle(record, Attr::children, ok(std::move(children)));
  }

  void planChildren() {
    record->childrenKeepable = role && !mayManageDescendants(*role);
    if (!role && roleError) {
      ax->settle(record, Attr::children, failed(roleError));
      return;
    }
    // GetAll's count, when it is coming: no call for an element without children.
    if (labelsPending) {
      afterLabels = [this] { planChildren(); };
      return;
    }
    if (childCount) {
      if (*childCount <= 0) return settleChildren(platform::kAXErrorSuccess, {});
      if (role && mayManageDescendants(*role) && *childCount > kChildrenAtOnce) {
        return childrenOneByOne(std::min(*childCount, kManagedChildrenListed));
      }
      return getChildren();
    }
    if (role && mayManageDescendants(*role)) {
      send(makeCall(kProperties, "Get", propertyArgs(kAccessible, "ChildCount"), [this](sd_bus_message* m, int32_t error) {
        int32_t count = 0;
        if (error == platform::kAXErrorSuccess && !parseVariantInt(m, count)) error = platform::kAXErrorFailure;
        if (error) return ax->settle(record, Attr::children, failed(error));
        if (count <= kChildrenAtOnce) return getChildren();
        childrenOneByOne(std::min(count, kManagedChildrenListed));
      }));
      return;
    }
    getChildren();
  }

  void getChildren() {
    send(makeCall(kAccessible, "GetChildren", {}, [this](sd_bus_message* m, int32_t error) {
      std::vector<ObjectRef> refs;
      if (error == platform::kAXErrorAttributeUnsupported) {
        // A toolkit without GetChildren: count, then one child at a time.
        send(makeCall(kProperties, "Get", propertyArgs(kAccessible, "ChildCount"), [this](sd_bus_message* m2, int32_t e2) {
          int32_t count = 0;
          if (e2 == platform::kAXErrorSuccess && !parseVariantInt(m2, count)) e2 = platform::kAXErrorFailure;
          if (e2) return ax->settle(record, Attr::children, failed(e2));
          childrenOneByOne(std::min(count, kManagedChildrenListed));
        }));
        return;
      }
      if (error == platform::kAXErrorSuccess && !parseRefs(m, refs)) error = platform::kAXErrorFailure;
      settleChildren(error, std::move(refs));
    }));
  }

  void childrenOneByOne(int32_t count) {
    if (count <= 0) return settleChildren(platform::kAXErrorSuccess, {});
    struct Gather {
      std::vector<ObjectRef> refs;
      int32_t pending = 0;
      int32_t error = platform::kAXErrorSuccess;
    };
    auto gather = std::make_shared<Gather>();
    gather->refs.resize(static_cast<size_t>(count));
    gather->pending = count;
    std::vector<MethodCall> calls;
    calls.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      calls.push_back(makeCall(kAccessible, "GetChildAtIndex",
                               [i](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); },
                               [this, gather, i](sd_bus_message* m, int32_t error) {
                                 if (error == platform::kAXErrorSuccess) {
                                   parseRef(m, gather->refs[static_cast<size_t>(i)]);
                                 } else if (!gather->error) {
                                   gather->error = error;
                                 }
                                 if (--gather->pending == 0) {
                                   // A child that vanished meanwhile is left out; a container that
                                   // did not answer at all is an error.
                                   bool any = std::any_of(gather->refs.begin(), gather->refs.end(),
                                                          [](const ObjectRef& r) { return !isNullRef(r); });
                                   settleChildren(any ? platform::kAXErrorSuccess : gather->error, std::move(gather->refs));
                                 }
                               }));
    }
    if (int32_t state = ax->bus().peerState(ref().bus); state != platform::kAXErrorSuccess) {
      return ax->settle(record, Attr::children, failed(state));
    }
    bus->call(std::move(calls));
  }

  void planActions() {
    if (!interfaces) {
      ax->settle(record, Attr::actions, failed(roleError ? roleError : platform::kAXErrorFailure));
      return;
    }
    if (!(*interfaces & kInterfaceAction)) {
      ax->settle(record, Attr::actions, ok(std::vector<std::string>{}));
      return;
    }
    send(makeCall("org.a11y.atspi.Action", "GetActions", {}, [this](sd_bus_message* m, int32_t error) {
      std::vector<ActionTriple> triples;
      if (error == platform::kAXErrorSuccess) {
        if (sd_bus_message_enter_container(m, 'a', "(sss)") > 0) {
          const char *name = nullptr, *description = nullptr, *keys = nullptr;
          while (sd_bus_message_read(m, "(sss)", &name, &description, &keys) > 0) {
            triples.push_back(ActionTriple{name ? name : "", description ? description : "", keys ? keys : ""});
          }
          sd_bus_message_exit_container(m);
        } else {
          error = platform::kAXErrorFailure;
        }
      }
      if (error == platform::kAXErrorAttributeUnsupported) return actionsOneByOne();
      // The list has one entry per action: its length is the count to read names for.
      if (!error && actionNamesNeedOneByOne(triples)) return actionNamesOneByOne(static_cast<int32_t>(triples.size()));
      std::vector<std::string> names;
      for (ActionTriple& t : triples) names.push_back(std::move(t.name));
      ax->settle(record, Attr::actions, error ? failed(error) : ok(offeredActions(names).names));
    }));
  }

  void actionsOneByOne() {
    send(makeCall(kProperties, "Get", propertyArgs("org.a11y.atspi.Action", "NActions"), [this](sd_bus_message* m, int32_t error) {
      int32_t count = 0;
      if (error == platform::kAXErrorSuccess && !parseVariantInt(m, count)) error = platform::kAXErrorFailure;
      if (error) return ax->settle(record, Attr::actions, failed(error));
      actionNamesOneByOne(count);
    }));
  }

  void actionNamesOneByOne(int32_t count) {
    count = std::clamp(count, 0, 64);
    if (count == 0) return ax->settle(record, Attr::actions, ok(std::vector<std::string>{}));
    struct Gather {
      std::vector<std::string> names;
      int pending = 0;
    };
    auto gather = std::make_shared<Gather>();
    gather->names.resize(static_cast<size_t>(count));
    gather->pending = count;
    for (int32_t i = 0; i < count; ++i) {
      send(makeCall("org.a11y.atspi.Action", "GetName", [i](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); },
                    [this, gather, i](sd_bus_message* m, int32_t error) {
                      if (error == platform::kAXErrorSuccess) readString(m, gather->names[static_cast<size_t>(i)]);
                      if (--gather->pending == 0) ax->settle(record, Attr::actions, ok(offeredActions(gather->names).names));
                    }));
    }
  }
};

void AtspiAccessibility::settle(const std::shared_ptr<FetchRecord>& record, Attr attr, AttributeResult result) {
  if (record->cacheStamp) offerToCache(*record, attr, result);
  bool waited = false;
  {
    MutexLock lock(fetchMutex_);
    const uint32_t b = bit(attr);
    if (record->ready & b) return;
    record->results[static_cast<size_t>(attr)] = std::move(result);
    record->ready |= b;
    waited = record->waiting[static_cast<size_t>(attr)] > 0;
  }
  if (waited) record->settled.notify_all();
}

bool AtspiAccessibility::fetchedAhead(const ObjectRef& ref, uint32_t fetch, Clock::time_point now) {
  auto it = records_.find(ref);
  if (it == records_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const std::shared_ptr<FetchRecord>& r) {
    return (r->unclaimed & fetch) == fetch && now - r->started < kFetchedFor;
  });
}

void AtspiAccessibility::fetchBelow(FetchJob& parent, const std::vector<ObjectRef>& children) {
  if (bus_.peerState(parent.ref().bus) != platform::kAXErrorSuccess) return;
  // The children's rows, and their children where the hint goes deeper still.
  uint32_t fetch = parent.fetch & ~bit(Attr::children);
  if (parent.levelsBelow > 1) fetch |= bit(Attr::children);
  const Clock::time_point now = Clock::now();
  // Stamped for the tree cache before the engine's lock is taken (one lock at a time).
  const uint64_t cacheStamp = options_.treeCache ? treeCache_.stamp(parent.ref().bus, now) : 0;
  std::vector<std::shared_ptr<FetchJob>> jobs;
  {
    MutexLock lock(fetchMutex_);
    for (const ObjectRef& child : children) {
      if (*parent.rowsLeft == 0 || recordCount_ >= kRecordsAhead) break;
      if (isNullRef(child)) continue;
      --*parent.rowsLeft;
      if (fetchedAhead(child, fetch, now)) continue;
      auto record = std::make_shared<FetchRecord>();
      record->ref = child;
      record->started = now;
      record->unclaimed = fetch;
      record->windowRelative = parent.app.windowRelative;
      record->cacheStamp = cacheStamp;
      records_[child].push_back(record);
      ++recordCount_;
      auto job = std::make_shared<FetchJob>();
      job->ax = this;
      job->record = std::move(record);
      job->bus = parent.bus;
      job->app = parent.app;
      job->fetch = fetch;
      job->levelsBelow = parent.levelsBelow - 1;
      job->rowsLeft = parent.rowsLeft;
      jobs.push_back(std::move(job));
    }
  }
  if (jobs.empty()) return;
  std::vector<MethodCall> calls;
  for (const auto& job : jobs) job->plan(calls);
  parent.bus->call(std::move(calls));
  // On the connection's thread: no answer can arrive before the role parts are released.
  for (const auto& job : jobs) {
    if (job->rolePending > 0) job->roleAnswered();
  }
}

std::vector<std::shared_ptr<AtspiAccessibility::FetchRecord>> AtspiAccessibility::startFetches(
    std::vector<FetchRequest> requests) {
  std::vector<std::shared_ptr<FetchRecord>> records;
  records.reserve(requests.size());
  std::shared_ptr<DBusConnection> bus = bus_.connection();
  std::vector<std::shared_ptr<FetchJob>> jobs;
  std::vector<MethodCall> calls;
  const Clock::time_point now = Clock::now();
  {
    MutexLock lock(fetchMutex_);
    // Answers fetched ahead and never read go when they are too old to be served.
    if (recordCount_ > 4096) {
      for (auto it = records_.begin(); it != records_.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::shared_ptr<FetchRecord>& r) { return now - r->started >= kFetchedFor; }),
                   list.end());
        it = list.empty() ? records_.erase(it) : std::next(it);
      }
      recordCount_ = 0;
      for (auto& [ref, list] : records_) recordCount_ += list.size();
    }
  }
  for (FetchRequest& request : requests) {
    auto record = std::make_shared<FetchRecord>();
    record->ref = request.ref;
    record->started = now;
    record->unclaimed = request.fetch & ~request.claimed;
    if (options_.treeCache) record->cacheStamp = treeCache_.stamp(request.ref.bus, now);
    records.push_back(record);
    if (!bus) {
      for (size_t i = 0; i < kAttrCount; ++i) {
        if (request.fetch & bit(static_cast<Attr>(i))) {
          record->results[i] = failed(platform::kAXErrorAPIDisabled);
          record->ready |= bit(static_cast<Attr>(i));
        }
      }
      continue;
    }
    const int32_t state = bus_.peerState(request.ref.bus);
    std::optional<AppInfo> app = state == platform::kAXErrorSuccess ? bus_.appInfo(request.ref.bus) : std::nullopt;
    if (state != platform::kAXErrorSuccess || !app) {
      const int32_t error = state != platform::kAXErrorSuccess ? state : platform::kAXErrorInvalidUIElement;
      for (size_t i = 0; i < kAttrCount; ++i) {
        if (request.fetch & bit(static_cast<Attr>(i))) {
          record->results[i] = failed(error);
          record->ready |= bit(static_cast<Attr>(i));
        }
      }
      continue;
    }
    record->windowRelative = app->windowRelative;
    auto job = std::make_shared<FetchJob>();
    job->ax = this;
    job->record = record;
    job->bus = bus.get();
    job->app = *app;
    job->fetch = request.fetch;
    job->levelsBelow = request.levelsBelow;
    job->rowsLeft = request.rowsLeft;
    job->plan(calls);
    jobs.push_back(std::move(job));
  }
  {
    MutexLock lock(fetchMutex_);
    for (const auto& record : records) {
      if (record->unclaimed == 0) continue;
      records_[record->ref].push_back(record);
      ++recordCount_;
    }
  }
  if (bus && !jobs.empty()) {
    bus->call(std::move(calls));
    // Role parts hold their answer until planning is over; they are released on the
    // connection's thread, which alone touches a job once its calls are sent.
    bus->post([jobs = std::move(jobs)] {
      for (const auto& job : jobs) {
        if (job->rolePending > 0) job->roleAnswered();
      }
    });
  }
  return records;
}

std::shared_ptr<AtspiAccessibility::FetchRecord> AtspiAccessibility::claimFetched(const ObjectRef& ref, Attr attr) {
  const uint32_t b = bit(attr);
  MutexLock lock(fetchMutex_);
  auto it = records_.find(ref);
  if (it == records_.end()) return nullptr;
  std::shared_ptr<FetchRecord> record;
  const Clock::time_point now = Clock::now();
  auto& list = it->second;
  for (auto r = list.begin(); r != list.end(); ++r) {
    if (((*r)->unclaimed & b) && now - (*r)->started < kFetchedFor) {
      record = *r;
      record->unclaimed &= ~b;
      if (record->unclaimed == 0) {
        list.erase(r);
        --recordCount_;
      }
      break;
    }
  }
  if (list.empty()) records_.erase(it);
  return record;
}

AttributeResult AtspiAccessibility::awaitFetched(const std::shared_ptr<FetchRecord>& record, Attr attr) {
  const uint32_t b = bit(attr);
  MutexLock lock(fetchMutex_);
  const Clock::time_point deadline = record->started + 2 * bus_.callTimeout() + std::chrono::milliseconds(250);
  ++record->waiting[static_cast<size_t>(attr)];
  while (!(record->ready & b)) {
    if (!lock.waitUntil(record->settled, deadline)) break;
    // Woken for another read of the same answer (or spuriously).
    if (!(record->ready & b)) ++needlessWakeups_;
  }
  --record->waiting[static_cast<size_t>(attr)];
  if (!(record->ready & b)) return failed(platform::kAXErrorCannotComplete);
  return std::move(record->results[static_cast<size_t>(attr)]);
}

std::optional<AttributeResult> AtspiAccessibility::takeFetched(const ObjectRef& ref, Attr attr) {
  std::shared_ptr<FetchRecord> record = claimFetched(ref, attr);
  if (!record) return std::nullopt;
  AttributeResult result = awaitFetched(record, attr);
  if (result.error == kLeftToReader) return std::nullopt;
  return result;
}

AttributeResult AtspiAccessibility::take(const ObjectRef& ref, Attr attr) {
  const uint32_t b = bit(attr);
  std::shared_ptr<FetchRecord> record = claimFetched(ref, attr);
  // Then what the tree cache holds (after the records: a record fetched ahead for this read
  // is claimed, not left to a later one).
  if (!record) record = keptRecord(ref, attr);
  if (!record) {
    // Read now, together with what the same call answers (the other half of the box, of the
    // label, of the role pair) for the read that usually follows.
    uint32_t fetch = b;
    if (b & kRoleBits) fetch |= kRoleBits;
    if (b & kBoxBits) fetch |= kBoxBits;
    if (b & kLabelBits) {
      std::optional<AppInfo> app = bus_.appInfo(ref.bus);
      if (app && app->getAllSafe) fetch |= kLabelBits;
    }
    record = startFetches({FetchRequest{ref, fetch, b}}).front();
  }
  AttributeResult result = awaitFetched(record, attr);
  const bool relative = record->windowRelative;  // set before the record was shared
  if (const auto* title = std::get_if<std::string>(&result.value);
      attr == Attr::title && result.error == platform::kAXErrorSuccess && title && title->empty()) {
    // A window without an accessible name has its window system's title (GTK 3 leaves some
    // dialogs unnamed although their title is set).
    std::optional<ObjectRef> parent = memo_.objectInfo(ref).parent;
    if (!parent && !ref.isRoot()) {
      Out<ObjectRef> read = bus_.getProperty<ObjectRef>(ref, kAccessible, "Parent", parseVariantRef);
      if (read.error == platform::kAXErrorSuccess && !isNullRef(read.value)) {
        memo_.rememberParent(ref, read.value);
        parent = read.value;
      }
    }
    if (parent && parent->isRoot()) result.value = windowSystemTitle(ref);
  }
  if ((attr == Attr::position || attr == Attr::size) && result.error == platform::kAXErrorSuccess && !ref.isRoot()) {
    // A window of the application has the frame the window list gives it (the toolkits report
    // the client, or the client with its frame or shadows), so that a row handed back as the
    // expected window matches.
    std::optional<ObjectRef> parent = memo_.objectInfo(ref).parent;
    if (parent && parent->isRoot()) {
      if (std::optional<platform::Rect> bounds = windowSystemBounds(ref)) {
        if (attr == Attr::position) {
          result.value = bounds->origin;
        } else {
          result.value = bounds->size;
        }
        return result;
      }
    }
  }
  if (attr == Attr::position && relative && result.error == platform::kAXErrorSuccess) {
    // Positions relative to the window become screen positions.
    if (std::optional<platform::Point> origin = windowOrigin(ref)) {
      auto& p = std::get<platform::Point>(result.value);
      p.x += origin->x;
      p.y += origin->y;
    }
  }
  return result;
}

uint64_t AtspiAccessibility::needlessWakeups() {
  MutexLock lock(fetchMutex_);
  return needlessWakeups_;
}

uint64_t atspiNeedlessWakeups(platform::Accessibility& accessibility) {
  auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility);
  return atspi ? atspi->needlessWakeups() : 0;
}

void AtspiAccessibility::dropFetched(const std::string& bus) {
  treeCache_.drop(bus);
  MutexLock lock(fetchMutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->first.bus == bus) {
      recordCount_ -= std::min(recordCount_, it->second.size());
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- The tree cache's side of the engine ---

namespace {

// What the cache may keep: not positions and sizes (see atspi_tree_cache.h).
constexpr uint32_t kKeptBits = kRoleBits | kLabelBits | bit(Attr::children) | bit(Attr::actions);
static_assert(kAttrCount < kTreeCacheSlots);

bool keepableError(int32_t error) {
  return error == platform::kAXErrorSuccess || error == platform::kAXErrorNoValue ||
      error == platform::kAXErrorAttributeUnsupported;
}

}  // namespace

std::shared_ptr<AtspiAccessibility::FetchRecord> AtspiAccessibility::keptRecord(const ObjectRef& ref, Attr attr) {
  if (!options_.treeCache || !(kKeptBits & bit(attr))) return nullptr;
  std::optional<AttributeResult> kept = treeCache_.find(ref, static_cast<size_t>(attr));
  if (!kept) return nullptr;
  auto record = std::make_shared<FetchRecord>();
  record->ref = ref;
  record->started = Clock::now();
  record->ready = bit(attr);
  record->results[static_cast<size_t>(attr)] = std::move(*kept);
  return record;
}

uint32_t AtspiAccessibility::keptAttributes(const ObjectRef& ref) { return treeCache_.held(ref) & kKeptBits; }

void AtspiAccessibility::keepRawRole(const FetchRecord& record, uint32_t role) {
  // Roles refined by states are asked again by their readers.
  if (roleNeedsStates(role)) return;
  treeCache_.keep(record.ref, kRawRoleSlot, record.cacheStamp, ok(static_cast<int64_t>(role)));
}

std::optional<uint32_t> AtspiAccessibility::keptRawRole(const ObjectRef& ref) {
  if (!options_.treeCache) return std::nullopt;
  std::optional<AttributeResult> kept = treeCache_.find(ref, kRawRoleSlot);
  const int64_t* role = kept ? std::get_if<int64_t>(&kept->value) : nullptr;
  if (!role) return std::nullopt;
  return static_cast<uint32_t>(*role);
}

void AtspiAccessibility::offerToCache(const FetchRecord& record, Attr attr, const AttributeResult& result) {
  if (!(kKeptBits & bit(attr)) || !keepableError(result.error)) return;
  if (attr == Attr::children && !record.childrenKeepable) return;
  treeCache_.keep(record.ref, static_cast<size_t>(attr), record.cacheStamp, result);
}

void AtspiAccessibility::dropFetchedAhead(const ObjectRef& ref, uint32_t attrs) {
  MutexLock lock(fetchMutex_);
  auto it = records_.find(ref);
  if (it == records_.end()) return;
  auto& list = it->second;
  for (auto r = list.begin(); r != list.end();) {
    (*r)->unclaimed &= ~attrs;
    if ((*r)->unclaimed == 0) {
      r = list.erase(r);
      --recordCount_;
    } else {
      ++r;
    }
  }
  if (list.empty()) records_.erase(it);
}

void AtspiAccessibility::prefetchAttributes(std::span<const Element> elements,
                                            std::span<const std::string_view> attributes, bool actionNames,
                                            platform::PrefetchReach below) {
  uint32_t fetch = actionNames ? bit(Attr::actions) : 0;
  for (std::string_view name : attributes) {
    if (std::optional<Attr> attr = engineAttr(name)) fetch |= bit(*attr);
    if (name == "AXValue") fetch |= bit(Attr::value);
  }
  if (fetch == 0 || elements.empty()) return;
  // Below the elements only what the hint reaches: children lists are what lead there.
  const int64_t levels = (fetch & bit(Attr::children)) ? std::max<int64_t>(0, below.levels) : 0;
  auto rowsLeft = levels > 0 && below.elements > 0 ? std::make_shared<size_t>(below.elements) : nullptr;
  std::vector<FetchRequest> requests;
  requests.reserve(elements.size());
  // What the tree cache answers is not fetched (asked outside the engine's lock: one lock at a
  // time).
  std::vector<std::pair<ObjectRef, uint32_t>> wanted;
  wanted.reserve(elements.size());
  std::string cachedBus;
  bool cached = false;
  for (const Element& element : elements) {
    const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
    if (!handle || handle->owner != this || handle->kind != AtspiElementHandle::Kind::object) continue;
    if (handle->ref.bus != cachedBus) {
      cachedBus = handle->ref.bus;
      cached = cacheTreeOf(cachedBus);
    }
    const uint32_t missing = cached ? fetch & ~keptAttributes(handle->ref) : fetch;
    if (missing) wanted.emplace_back(handle->ref, missing);
  }
  {
    // What is fetched ahead already (by the hint of an ancestor) is not asked again.
    MutexLock lock(fetchMutex_);
    const Clock::time_point now = Clock::now();
    for (auto& [ref, missing] : wanted) {
      if (fetchedAhead(ref, missing, now)) continue;
      const int64_t reach = rowsLeft && (missing & bit(Attr::children)) ? levels : 0;
      requests.push_back(FetchRequest{std::move(ref), missing, 0, reach, rowsLeft});
    }
  }
  if (!requests.empty()) startFetches(std::move(requests));
}

}  // namespace deskhand::atspi
