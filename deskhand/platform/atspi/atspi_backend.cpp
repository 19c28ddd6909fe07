#include "deskhand/platform/atspi/atspi_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr auto kTrustedFor = std::chrono::seconds(1);
constexpr auto kMissingPidFor = std::chrono::milliseconds(200);
constexpr auto kDirectoryFreshFor = std::chrono::milliseconds(200);
constexpr auto kRoleFreshFor = std::chrono::seconds(1);
// How long a set value may take to show (a toolkit may apply it after answering the call).
constexpr auto kValueSettlesWithin = std::chrono::milliseconds(800);
constexpr size_t kMemoLimit = 200000;
constexpr int kMaxAncestors = 64;
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
const char* const kBullet = "\u2022";

AttributeResult failed(int32_t code) { return AttributeResult{code, {}}; }
AttributeResult ok(AttributeValue value) { return AttributeResult{platform::kAXErrorSuccess, std::move(value)}; }

ArgWriter intArg(int32_t value) {
  return [value](sd_bus_message* m) { return sd_bus_message_append(m, "i", value); };
}
ArgWriter twoIntArgs(int32_t a, int32_t b) {
  return [a, b](sd_bus_message* m) { return sd_bus_message_append(m, "ii", a, b); };
}

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// --- Handles ---

bool AtspiElementHandle::sameAs(const platform::ElementHandle& other) const {
  const auto* o = dynamic_cast<const AtspiElementHandle*>(&other);
  if (!o || o->owner != owner || o->kind != kind) return false;
  switch (kind) {
    case Kind::object: return o->ref == ref;
    case Kind::systemWide: return true;
    case Kind::missingApp: return o->pid == pid;
  }
  return false;
}

size_t AtspiElementHandle::hashValue() const {
  switch (kind) {
    case Kind::object: return ObjectRefHash()(ref);
    case Kind::systemWide: return 1;
    case Kind::missingApp: return std::hash<int32_t>()(pid) * 7u + 3u;
  }
  return 0;
}

std::optional<AtspiObjectName> atspiObjectName(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->kind != AtspiElementHandle::Kind::object) return std::nullopt;
  return AtspiObjectName{handle->ref.bus, handle->ref.path};
}

// --- Parsers ---

ArgWriter noArgs() { return {}; }

ArgWriter propertyArgs(const char* interface, const char* property) {
  return [interface, property](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, property); };
}

bool parseStates(sd_bus_message* m, StateSet& states) {
  if (sd_bus_message_enter_container(m, 'a', "u") <= 0) return false;
  uint64_t bits = 0;
  for (int word = 0;; ++word) {
    uint32_t value = 0;
    int r = sd_bus_message_read_basic(m, 'u', &value);
    if (r < 0) return false;
    if (r == 0) break;
    if (word < 2) bits |= static_cast<uint64_t>(value) << (32 * word);
  }
  states.bits = bits;
  return sd_bus_message_exit_container(m) >= 0;
}

bool parseUint(sd_bus_message* m, uint32_t& value) { return sd_bus_message_read_basic(m, 'u', &value) > 0; }
bool parseInt(sd_bus_message* m, int32_t& value) { return sd_bus_message_read_basic(m, 'i', &value) > 0; }
bool parseBool(sd_bus_message* m, bool& value) {
  int b = 0;
  if (sd_bus_message_read_basic(m, 'b', &b) <= 0) return false;
  value = b != 0;
  return true;
}

bool parseInterfaces(sd_bus_message* m, uint32_t& interfaces) {
  std::vector<std::string> names;
  if (!readStrings(m, names)) return false;
  interfaces = 0;
  for (const std::string& name : names) interfaces |= interfaceBit(name);
  // Remember that the list was read even when it holds nothing this facility uses.
  interfaces |= 1u << 31;
  return true;
}

bool isNullRef(const ObjectRef& ref) { return ref.bus.empty() || ref.path.empty() || ref.path == kNullPath; }

bool parseRefs(sd_bus_message* m, std::vector<ObjectRef>& refs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!readObjectRefs(m, pairs)) return false;
  refs.reserve(pairs.size());
  for (auto& [bus, path] : pairs) refs.push_back(ObjectRef{std::move(bus), std::move(path)});
  return true;
}

bool parseRef(sd_bus_message* m, ObjectRef& ref) { return readObjectRef(m, ref.bus, ref.path); }

bool parseVariantRef(sd_bus_message* m, ObjectRef& ref) {
  if (sd_bus_message_enter_container(m, 'v', "(so)") <= 0) return false;
  bool good = parseRef(m, ref);
  return sd_bus_message_exit_container(m) >= 0 && good;
}

bool parseVariantInt(sd_bus_message* m, int32_t& value) {
  double d = 0;
  if (!readVariantNumber(m, d)) return false;
  value = static_cast<int32_t>(d);
  return true;
}

bool parseVariantString(sd_bus_message* m, std::string& value) { return readVariantString(m, value); }
bool parseVariantDouble(sd_bus_message* m, double& value) { return readVariantNumber(m, value); }

bool parseExtents(sd_bus_message* m, Extents& e) { return sd_bus_message_read(m, "(iiii)", &e.x, &e.y, &e.w, &e.h) > 0; }

// --- Construction, connection, directory ---

AtspiAccessibility::AtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options)
    : mainLoop_(mainLoop), options_(std::move(options)) {
  windowSystem_ = options_.windowSystem;
  std::lock_guard<std::mutex> lock(connectionMutex_);
  connectLocked();
}

AtspiAccessibility::~AtspiAccessibility() {
  // No window change reaches this object any more.
  if (windowWatching_ && windowSystem_) windowSystem_->unwatch();
  std::shared_ptr<DBusConnection> bus, session;
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    bus = std::move(bus_);
    session = std::move(session_);
  }
  // The connections' threads stop here; replies still in flight fail into their batches.
  bus.reset();
  session.reset();
}

namespace {

// One call on a connection, waited for; the reply is read by parse on the connection thread.
template <typename T>
std::optional<T> callAndWait(DBusConnection& connection, MethodCall call, std::chrono::milliseconds timeout,
                             std::function<bool(sd_bus_message*, T&)> parse) {
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::optional<T> value;
  };
  auto result = std::make_shared<Result>();
  call.timeout = timeout;
  call.onReply = [result, parse](sd_bus_message* reply, const CallFailure*) {
    std::optional<T> value;
    T parsed{};
    if (reply && parse(reply, parsed)) value = std::move(parsed);
    std::lock_guard<std::mutex> lock(result->mutex);
    result->value = std::move(value);
    result->answered = true;
    result->done.notify_all();
  };
  connection.call(std::move(call));
  std::unique_lock<std::mutex> lock(result->mutex);
  result->done.wait_for(lock, timeout + std::chrono::milliseconds(250), [&] { return result->answered; });
  return result->value;
}

}  // namespace

void AtspiAccessibility::connectLocked() {
  lastAttempt_ = Clock::now();
  std::string error;
  std::string address = getenvString("AT_SPI_BUS_ADDRESS");
  std::shared_ptr<DBusConnection> session;
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    session = session_;
  }
  if (!session || !session->isOpen()) {
    std::string sessionAddress = getenvString("DBUS_SESSION_BUS_ADDRESS");
    if (sessionAddress.empty() && !getenvString("XDG_RUNTIME_DIR").empty()) {
      sessionAddress = "unix:path=" + getenvString("XDG_RUNTIME_DIR") + "/bus";
    }
    session = sessionAddress.empty() ? nullptr : std::shared_ptr<DBusConnection>(DBusConnection::connect(sessionAddress, error));
    std::lock_guard<std::mutex> lock(busMutex_);
    session_ = session;
  }
  if (address.empty() && session) {
    // The session bus names the accessibility bus.
    MethodCall call;
    call.destination = "org.a11y.Bus";
    call.path = "/org/a11y/bus";
    call.interface = "org.a11y.Bus";
    call.member = "GetAddress";
    address = callAndWait<std::string>(*session, std::move(call), options_.callTimeout, readString).value_or("");
  }
  if (address.empty()) return;
  std::shared_ptr<DBusConnection> bus(DBusConnection::connect(address, error));
  if (!bus) return;
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    bus_ = bus;
  }
  subscribeEvents(*bus);
}

std::shared_ptr<DBusConnection> AtspiAccessibility::connection() {
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    if (bus_ && bus_->isOpen()) return bus_;
  }
  std::lock_guard<std::mutex> lock(connectionMutex_);
  {
    std::lock_guard<std::mutex> busLock(busMutex_);
    if (bus_ && bus_->isOpen()) return bus_;
  }
  if (Clock::now() - lastAttempt_ < kReconnectInterval) return nullptr;
  std::shared_ptr<DBusConnection> old;
  {
    std::lock_guard<std::mutex> busLock(busMutex_);
    old = std::move(bus_);
  }
  if (old) {
    // The bus went away: everything known about it went with it.
    std::lock_guard<std::mutex> directory(directoryMutex_);
    apps_.clear();
    busByPid_.clear();
    frozen_.clear();
  }
  old.reset();
  connectLocked();
  std::lock_guard<std::mutex> busLock(busMutex_);
  return bus_ && bus_->isOpen() ? bus_ : nullptr;
}

bool AtspiAccessibility::isProcessTrusted() {
  std::shared_ptr<DBusConnection> bus = connection();
  if (!bus) return false;
  std::shared_ptr<DBusConnection> session;
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    if (Clock::now() - trustedAt_ < kTrustedFor) return trusted_;
    session = session_;
  }
  bool enabled = true;  // reached through AT_SPI_BUS_ADDRESS without a session bus: reachable is all
  if (session && session->isOpen()) {
    MethodCall call;
    call.destination = "org.a11y.Bus";
    call.path = "/org/a11y/bus";
    call.interface = kProperties;
    call.member = "Get";
    call.args = propertyArgs("org.a11y.Status", "IsEnabled");
    std::optional<double> value = callAndWait<double>(*session, std::move(call), options_.callTimeout, readVariantNumber);
    enabled = value && *value != 0;
  }
  std::lock_guard<std::mutex> lock(busMutex_);
  trusted_ = enabled;
  trustedAt_ = Clock::now();
  return trusted_;
}

int32_t AtspiAccessibility::failureCode(const std::string& bus, const CallFailure& failure) {
  switch (failure.kind) {
    case CallFailure::Kind::timedOut: {
      bool probe = false;
      {
        std::lock_guard<std::mutex> lock(directoryMutex_);
        auto [it, inserted] = frozen_.try_emplace(bus, false);
        if (!it->second) {
          it->second = true;
          probe = true;
        }
      }
      if (probe) startProbe(bus);
      return platform::kAXErrorCannotComplete;
    }
    case CallFailure::Kind::peerGone: {
      std::lock_guard<std::mutex> lock(directoryMutex_);
      if (!bus.empty() && bus[0] == ':') apps_[bus].gone = true;
      return platform::kAXErrorInvalidUIElement;
    }
    case CallFailure::Kind::noSuchObject: return platform::kAXErrorInvalidUIElement;
    case CallFailure::Kind::unsupported: return platform::kAXErrorAttributeUnsupported;
    case CallFailure::Kind::disconnected: return platform::kAXErrorCannotComplete;
    case CallFailure::Kind::other: return platform::kAXErrorFailure;
  }
  return platform::kAXErrorFailure;
}

int32_t AtspiAccessibility::peerState(const std::string& bus) {
  std::lock_guard<std::mutex> lock(directoryMutex_);
  if (auto it = apps_.find(bus); it != apps_.end() && it->second.gone) return platform::kAXErrorInvalidUIElement;
  if (auto it = frozen_.find(bus); it != frozen_.end()) return platform::kAXErrorCannotComplete;
  return platform::kAXErrorSuccess;
}

void AtspiAccessibility::startProbe(const std::string& bus) {
  // A frozen peer is pinged until it answers (then it is served again) or leaves the bus.
  std::shared_ptr<DBusConnection> connection;
  {
    std::lock_guard<std::mutex> lock(busMutex_);
    connection = bus_;
  }
  if (!connection) return;
  MethodCall call;
  call.destination = bus;
  call.path = "/";
  call.interface = "org.freedesktop.DBus.Peer";
  call.member = "Ping";
  call.timeout = options_.callTimeout;
  call.onReply = [this, bus](sd_bus_message* reply, const CallFailure* failure) {
    if (failure && failure->kind == CallFailure::Kind::timedOut) {
      startProbe(bus);
      return;
    }
    std::lock_guard<std::mutex> lock(directoryMutex_);
    frozen_.erase(bus);
    if (failure && failure->kind == CallFailure::Kind::peerGone && !bus.empty() && bus[0] == ':') apps_[bus].gone = true;
  };
  connection->call(std::move(call));
}

void AtspiAccessibility::onNameOwnerChanged(const std::string& name, const std::string& newOwner) {
  if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
  std::shared_ptr<ActionPeers> peers;  // closed outside the lock
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    if (auto it = actionPeers_.find(name); it != actionPeers_.end()) {
      peers = std::move(it->second);
      actionPeers_.erase(it);
    }
  }
  std::lock_guard<std::mutex> lock(directoryMutex_);
  AppInfo& info = apps_[name];
  info.gone = true;
  frozen_.erase(name);
  if (info.pid != 0) {
    auto it = busByPid_.find(info.pid);
    if (it != busByPid_.end() && it->second == name) busByPid_.erase(it);
  }
}

std::optional<AtspiAccessibility::AppInfo> AtspiAccessibility::appInfo(const std::string& bus) {
  {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    if (auto it = apps_.find(bus); it != apps_.end()) return it->second;
  }
  // Not met yet: its pid and its toolkit, in one round.
  Batch batch(*this);
  ObjectRef daemon{kBusDaemon, "/org/freedesktop/DBus"};
  const std::string name = bus;
  auto pid = batch.add<uint32_t>(daemon, kBusDaemon, "GetConnectionUnixProcessID",
                                 [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
                                 parseUint);
  ObjectRef root{bus, kRootPath};
  auto toolkit = batch.add<std::string>(root, kProperties, "Get", propertyArgs("org.a11y.atspi.Application", "ToolkitName"),
                                        parseVariantString);
  auto version = batch.add<std::string>(root, kProperties, "Get", propertyArgs("org.a11y.atspi.Application", "Version"),
                                        parseVariantString);
  batch.wait();
  Out<uint32_t> pidOut = batch.get(pid);
  Out<std::string> toolkitOut = batch.get(toolkit);
  Out<std::string> versionOut = batch.get(version);
  if (pidOut.error != platform::kAXErrorSuccess) return std::nullopt;
  AppInfo info;
  info.pid = static_cast<int32_t>(pidOut.value);
  std::string lower = toolkitOut.value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // GTK 3 ("gtk") and GTK 4 ("GTK") answer GetAll; Qt 5 crashes on it, so only known toolkits get it.
  info.getAllSafe = lower == "gtk" || lower == "gail";
  info.windowRelative = lower == "gtk" && versionOut.value.rfind("4.", 0) == 0;
  info.placesHiddenElements = lower != "gtk" && lower != "gail";
  info.utf16Offsets = lower == "qt";
  info.focusesInBackground = lower == "qt";
  std::lock_guard<std::mutex> lock(directoryMutex_);
  auto [it, inserted] = apps_.try_emplace(bus, info);
  if (!inserted && !it->second.gone) it->second = info;
  if (info.pid != 0 && !it->second.gone) {
    // A process that left the bus and came back has a new bus name.
    auto [known, fresh] = busByPid_.try_emplace(info.pid, bus);
    if (!fresh && known->second != bus) {
      auto old = apps_.find(known->second);
      if (old == apps_.end() || old->second.gone) known->second = bus;
    }
  }
  return it->second;
}

void AtspiAccessibility::refreshDirectory() {
  Out<std::vector<ObjectRef>> apps =
      callOne<std::vector<ObjectRef>>(ObjectRef{kRegistry, kRootPath}, kAccessible, "GetChildren", noArgs(), parseRefs);
  if (apps.error != platform::kAXErrorSuccess) return;
  std::vector<std::string> unknown;
  {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    for (const ObjectRef& app : apps.value) {
      if (!isNullRef(app) && !apps_.count(app.bus)) unknown.push_back(app.bus);
    }
  }
  for (const std::string& bus : unknown) appInfo(bus);
}

std::optional<std::string> AtspiAccessibility::busOfPid(int32_t pid) {
  auto lookup = [&]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    auto it = busByPid_.find(pid);
    if (it == busByPid_.end()) return std::nullopt;
    if (auto app = apps_.find(it->second); app != apps_.end() && app->second.gone) return std::nullopt;
    return it->second;
  };
  if (auto bus = lookup()) return bus;
  {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    auto it = missingPidAt_.find(pid);
    if (it != missingPidAt_.end() && Clock::now() - it->second < kMissingPidFor) return std::nullopt;
  }
  refreshDirectory();
  auto bus = lookup();
  std::lock_guard<std::mutex> lock(directoryMutex_);
  if (bus) {
    missingPidAt_.erase(pid);
  } else {
    if (missingPidAt_.size() > 4096) missingPidAt_.clear();
    missingPidAt_[pid] = Clock::now();
  }
  return bus;
}

bool AtspiAccessibility::leftTheBus(int32_t pid) {
  std::lock_guard<std::mutex> lock(directoryMutex_);
  bool left = false;
  for (const auto& [bus, info] : apps_) {
    if (info.pid != pid) continue;
    if (!info.gone) return false;
    left = true;
  }
  return left;
}

std::vector<int32_t> AtspiAccessibility::applicationPids() {
  std::vector<int32_t> pids;
  if (!connection()) return pids;
  // The registry is asked at most every kDirectoryFreshFor: the workspace asks on every look-up.
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    const Clock::time_point now = Clock::now();
    if (now - directoryAt_ >= kDirectoryFreshFor) {
      directoryAt_ = now;
      refresh = true;
    }
  }
  if (refresh) refreshDirectory();
  std::lock_guard<std::mutex> lock(directoryMutex_);
  for (const auto& [bus, info] : apps_) {
    if (!info.gone && info.pid != 0 && std::find(pids.begin(), pids.end(), info.pid) == pids.end()) {
      pids.push_back(info.pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<int32_t> atspiApplicationPids(platform::Accessibility& accessibility) {
  auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility);
  return atspi ? atspi->applicationPids() : std::vector<int32_t>{};
}

int32_t AtspiAccessibility::pidOfBus(const std::string& bus) {
  std::optional<AppInfo> info = appInfo(bus);
  return info ? info->pid : 0;
}

// --- Memo ---

void AtspiAccessibility::rememberRole(const ObjectRef& ref, uint32_t role, std::optional<StateSet> states) {
  std::lock_guard<std::mutex> lock(memoMutex_);
  if (memo_.size() > kMemoLimit) memo_.clear();
  ObjectInfo& info = memo_[ref];
  info.role = role;
  info.roleAt = Clock::now();
  info.roleStates = states;
}

void AtspiAccessibility::rememberInterfaces(const ObjectRef& ref, uint32_t interfaces) {
  std::lock_guard<std::mutex> lock(memoMutex_);
  if (memo_.size() > kMemoLimit) memo_.clear();
  memo_[ref].interfaces = interfaces;
}

void AtspiAccessibility::rememberParent(const ObjectRef& child, const ObjectRef& parent) {
  std::lock_guard<std::mutex> lock(memoMutex_);
  if (memo_.size() > kMemoLimit) memo_.clear();
  memo_[child].parent = parent;
}

AtspiAccessibility::ObjectInfo AtspiAccessibility::objectInfo(const ObjectRef& ref) {
  std::lock_guard<std::mutex> lock(memoMutex_);
  auto it = memo_.find(ref);
  if (it == memo_.end()) return {};
  ObjectInfo info = it->second;
  if (info.role && Clock::now() - info.roleAt >= kRoleFreshFor) {
    info.role.reset();
    info.roleStates.reset();
  }
  return info;
}

void AtspiAccessibility::forgetRole(const ObjectRef& ref) {
  std::lock_guard<std::mutex> lock(memoMutex_);
  if (auto it = memo_.find(ref); it != memo_.end()) {
    it->second.role.reset();
    it->second.roleStates.reset();
  }
}

AtspiAccessibility::Basics AtspiAccessibility::basics(const ObjectRef& ref, bool forText) {
  Basics result;
  ObjectInfo info = objectInfo(ref);
  if (info.role && forText && isTextEntryRole(*info.role)) info.role.reset();
  if (info.role && info.interfaces && (!roleNeedsStates(*info.role) || info.roleStates)) {
    result.role = *info.role;
    result.interfaces = *info.interfaces;
    if (info.roleStates) result.states = *info.roleStates;
    return result;
  }
  Batch batch(*this);
  auto role = batch.add<uint32_t>(ref, kAccessible, "GetRole", noArgs(), parseUint);
  auto states = batch.add<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
  std::shared_ptr<Out<uint32_t>> interfaces;
  if (!info.interfaces) interfaces = batch.add<uint32_t>(ref, kAccessible, "GetInterfaces", noArgs(), parseInterfaces);
  batch.wait();
  Out<uint32_t> roleOut = batch.get(role);
  Out<StateSet> statesOut = batch.get(states);
  if (roleOut.error != platform::kAXErrorSuccess) {
    result.error = roleOut.error;
    return result;
  }
  if (statesOut.error == platform::kAXErrorSuccess && statesOut.value.has(kStateDefunct)) {
    result.error = platform::kAXErrorInvalidUIElement;
    return result;
  }
  result.role = roleOut.value;
  result.states = statesOut.value;
  rememberRole(ref, result.role, roleNeedsStates(result.role) ? std::optional<StateSet>(result.states) : std::nullopt);
  if (interfaces) {
    Out<uint32_t> interfacesOut = batch.get(interfaces);
    if (interfacesOut.error == platform::kAXErrorSuccess) {
      result.interfaces = interfacesOut.value;
      rememberInterfaces(ref, result.interfaces);
    }
  } else {
    result.interfaces = *info.interfaces;
  }
  return result;
}

// --- Elements ---

Element AtspiAccessibility::elementFor(const ObjectRef& ref) {
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::object, ref, 0));
}

std::optional<ObjectRef> AtspiAccessibility::objectOf(const Element& element, int32_t& error) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->owner != this) {
    error = platform::kAXErrorIllegalArgument;
    return std::nullopt;
  }
  if (!connection()) {
    error = platform::kAXErrorAPIDisabled;
    return std::nullopt;
  }
  switch (handle->kind) {
    case AtspiElementHandle::Kind::object: return handle->ref;
    case AtspiElementHandle::Kind::missingApp:
      if (std::optional<std::string> bus = busOfPid(handle->pid)) return ObjectRef{*bus, kRootPath};
      // An application that left the bus is gone; a process never seen there does not take
      // part in accessibility (yet).
      error = leftTheBus(handle->pid) ? platform::kAXErrorInvalidUIElement : platform::kAXErrorNotImplemented;
      return std::nullopt;
    case AtspiElementHandle::Kind::systemWide:
      error = platform::kAXErrorIllegalArgument;
      return std::nullopt;
  }
  return std::nullopt;
}

Element AtspiAccessibility::applicationElement(int32_t pid) {
  if (connection()) {
    if (std::optional<std::string> bus = busOfPid(pid)) return elementFor(ObjectRef{*bus, kRootPath});
  }
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::missingApp, ObjectRef{}, pid));
}

std::string AtspiAccessibility::describeElement(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle) return "";
  switch (handle->kind) {
    case AtspiElementHandle::Kind::object: return handle->ref.bus + " " + handle->ref.path;
    case AtspiElementHandle::Kind::systemWide: return "system-wide";
    case AtspiElementHandle::Kind::missingApp: return "application " + std::to_string(handle->pid);
  }
  return "";
}

Element AtspiAccessibility::systemWideElement() {
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::systemWide, ObjectRef{}, 0));
}

platform::PidResult AtspiAccessibility::elementPid(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->owner != this) return {platform::kAXErrorIllegalArgument, 0};
  if (handle->kind == AtspiElementHandle::Kind::missingApp) return {platform::kAXErrorSuccess, handle->pid};
  if (handle->kind == AtspiElementHandle::Kind::systemWide) return {platform::kAXErrorIllegalArgument, 0};
  if (!connection()) return {platform::kAXErrorAPIDisabled, 0};
  std::optional<AppInfo> info = appInfo(handle->ref.bus);
  if (!info || info->pid == 0) return {platform::kAXErrorInvalidUIElement, 0};
  return {platform::kAXErrorSuccess, info->pid};
}

// --- Attributes ---

std::optional<Attr> engineAttr(std::string_view name) {
  if (name == "AXRole") return Attr::role;
  if (name == "AXSubrole") return Attr::subrole;
  if (name == "AXTitle") return Attr::title;
  if (name == "AXDescription") return Attr::description;
  if (name == "AXPosition") return Attr::position;
  if (name == "AXSize") return Attr::size;
  if (name == "AXChildren") return Attr::children;
  return std::nullopt;
}

AttributeResult AtspiAccessibility::copyAttributeValue(const Element& element, const std::string& attribute) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (handle && handle->owner == this && handle->kind == AtspiElementHandle::Kind::systemWide) {
    if (!connection()) return failed(platform::kAXErrorAPIDisabled);
    std::string bus;
    if (followingEvents()) {
      std::lock_guard<std::mutex> lock(focusMutex_);
      bus = focusedBus_;
    }
    if (bus.empty()) bus = activeApplicationBus();
    if (bus.empty()) return failed(platform::kAXErrorNoValue);
    if (attribute == "AXFocusedApplication") return ok(elementFor(ObjectRef{bus, kRootPath}));
    if (attribute == "AXFocusedUIElement") return readFocusedElement(bus);
    if (attribute == "AXRole") return ok(std::string("AXSystemWide"));
    return failed(platform::kAXErrorAttributeUnsupported);
  }
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return failed(error);
  if (int32_t state = peerState(ref->bus); state != platform::kAXErrorSuccess) return failed(state);

  if (std::optional<Attr> attr = engineAttr(attribute)) return take(*ref, *attr);
  if (attribute == "AXValue") return readValue(*ref);
  if (attribute == "AXHelp") return failed(platform::kAXErrorAttributeUnsupported);  // AT-SPI has no help text here
  if (attribute == "AXParent") return readParent(*ref);
  if (attribute == "AXEnabled") return readState(*ref, kStateEnabled, true);
  if (attribute == "AXFocused") return readState(*ref, kStateFocused);
  if (attribute == "AXSelected") return readState(*ref, kStateSelected);
  if (attribute == "AXExpanded") return readState(*ref, kStateExpanded);
  if (attribute == "AXModal") return readState(*ref, kStateModal);
  if (attribute == "AXMinimized") return readState(*ref, kStateIconified);
  if (attribute == "AXMain") return readState(*ref, kStateActive);
  if (attribute == "AXSelectedTextRange") return readTextRange(*ref, false);
  if (attribute == "AXSelectedText") return readTextRange(*ref, true);
  if (attribute == "AXNumberOfCharacters") return readNumberOfCharacters(*ref);
  if (attribute == "AXRoleDescription") {
    Out<std::string> out = callOne<std::string>(*ref, kAccessible, "GetLocalizedRoleName", noArgs(), readString);
    return out.error ? failed(out.error) : ok(std::move(out.value));
  }
  if (attribute == "AXIdentifier") {
    Out<std::string> out = getProperty<std::string>(*ref, kAccessible, "AccessibleId", parseVariantString);
    return out.error ? failed(out.error) : ok(std::move(out.value));
  }
  if (attribute == "AXWindow" || attribute == "AXTopLevelUIElement") {
    if (ref->isRoot()) return failed(platform::kAXErrorAttributeUnsupported);
    std::optional<ObjectRef> top = topLevelOf(*ref);
    return top ? ok(elementFor(*top)) : failed(platform::kAXErrorNoValue);
  }
  if (ref->isRoot()) {
    if (attribute == "AXWindows") return readWindows(*ref, false);
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") return readWindows(*ref, true);
    if (attribute == "AXFocusedUIElement") return readFocusedElement(ref->bus);
    if (attribute == "AXMenuBar") return readMenuBar(*ref);
  }
  return failed(platform::kAXErrorAttributeUnsupported);
}

AttributeResult AtspiAccessibility::readParent(const ObjectRef& ref) {
  if (ref.isRoot()) return failed(platform::kAXErrorNoValue);
  Out<ObjectRef> out = getProperty<ObjectRef>(ref, kAccessible, "Parent", parseVariantRef);
  if (out.error) return failed(out.error);
  if (isNullRef(out.value) || out.value.bus != ref.bus) return failed(platform::kAXErrorNoValue);
  rememberParent(ref, out.value);
  return ok(elementFor(out.value));
}

AttributeResult AtspiAccessibility::readState(const ObjectRef& ref, State state, bool orSensitive) {
  Out<StateSet> out = callOne<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
  if (out.error) return failed(out.error);
  if (out.value.has(kStateDefunct)) return failed(platform::kAXErrorInvalidUIElement);
  // GTK 4 leaves out "enabled" and keeps "sensitive"; either means enabled.
  bool set = out.value.has(state) || (orSensitive && out.value.has(kStateSensitive));
  return ok(set);
}

AttributeResult AtspiAccessibility::readValue(const ObjectRef& ref) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (b.role == kRolePasswordText) {
    // The secret stays in its application: the field's value is what it shows, a bullet per
    // character.
    AttributeResult count = readCharacterCount(ref);
    if (count.error) return count;
    std::string bullets;
    for (int64_t i = std::get<int64_t>(count.value); i > 0; --i) bullets += kBullet;
    return ok(std::move(bullets));
  }
  if (isToggleRole(b.role)) {
    Out<StateSet> states = callOne<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return failed(states.error);
    if (states.value.has(kStateIndeterminate)) return ok(int64_t{2});
    return ok(int64_t{states.value.has(kStateChecked) || states.value.has(kStatePressed) ? 1 : 0});
  }
  if ((b.interfaces & kInterfaceValue) && !isTextEntryRole(b.role)) {
    Out<double> out = getProperty<double>(ref, "org.a11y.atspi.Value", "CurrentValue", parseVariantDouble);
    if (out.error) return failed(out.error);
    return ok(out.value);
  }
  if (b.interfaces & kInterfaceText) {
    Out<std::string> out = callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, -1), readString);
    if (out.error) return failed(out.error);
    return ok(std::move(out.value));
  }
  return failed(platform::kAXErrorAttributeUnsupported);
}

AttributeResult AtspiAccessibility::readCharacterCount(const ObjectRef& ref) {
  Out<int32_t> out = getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
  if (out.error) return failed(out.error);
  return ok(int64_t{std::max(out.value, 0)});
}

bool AtspiAccessibility::countsUtf16(const std::string& bus) {
  std::optional<AppInfo> info = appInfo(bus);
  return info && info->utf16Offsets;
}

AttributeResult AtspiAccessibility::readNumberOfCharacters(const ObjectRef& ref) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (!(b.interfaces & kInterfaceText)) return failed(platform::kAXErrorAttributeUnsupported);
  if (b.role == kRolePasswordText || countsUtf16(ref.bus)) return readCharacterCount(ref);
  Out<std::string> text = callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, -1), readString);
  if (text.error) return failed(text.error);
  return ok(utf16Length(text.value));
}

AttributeResult AtspiAccessibility::readTextRange(const ObjectRef& ref, bool selectedText) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (!(b.interfaces & kInterfaceText)) return failed(platform::kAXErrorAttributeUnsupported);
  const bool secure = b.role == kRolePasswordText;
  const ObjectRef target = ref;
  Batch batch(*this);
  auto count = batch.add<int32_t>(target, "org.a11y.atspi.Text", "GetNSelections", noArgs(), parseInt);
  auto caret = batch.add<int32_t>(target, kProperties, "Get", propertyArgs("org.a11y.atspi.Text", "CaretOffset"),
                                  parseVariantInt);
  batch.wait();
  Out<int32_t> countOut = batch.get(count);
  Out<int32_t> caretOut = batch.get(caret);
  if (countOut.error && caretOut.error) return failed(countOut.error);
  int32_t start = 0, end = 0;
  if (countOut.error == platform::kAXErrorSuccess && countOut.value > 0) {
    struct Span {
      int32_t start = 0, end = 0;
    };
    Out<Span> span = callOne<Span>(target, "org.a11y.atspi.Text", "GetSelection", intArg(0),
                                   [](sd_bus_message* m, Span& s) { return sd_bus_message_read(m, "ii", &s.start, &s.end) > 0; });
    if (span.error) return failed(span.error);
    start = std::min(span.value.start, span.value.end);
    end = std::max(span.value.start, span.value.end);
  } else if (caretOut.error == platform::kAXErrorSuccess) {
    start = end = std::max(caretOut.value, 0);
  } else {
    return failed(caretOut.error);
  }
  if (secure || countsUtf16(ref.bus)) {
    // The offsets are UTF-16 units already (Qt), or the text is not read (a secure field: its
    // offsets are taken as they come).
    if (selectedText) {
      if (!secure) {
        Out<std::string> text =
            callOne<std::string>(target, "org.a11y.atspi.Text", "GetText", twoIntArgs(start, end), readString);
        return text.error ? failed(text.error) : ok(std::move(text.value));
      }
      std::string bullets;
      for (int32_t i = start; i < end; ++i) bullets += kBullet;
      return ok(std::move(bullets));
    }
    return ok(platform::TextRange{start, end - start});
  }
  Out<std::string> text = callOne<std::string>(target, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, end), readString);
  if (text.error) return failed(text.error);
  const int64_t location = utf16OffsetOfCodePoint(text.value, start);
  const int64_t stop = utf16OffsetOfCodePoint(text.value, end);
  if (selectedText) {
    const size_t begin = byteOffsetOfCodePoint(text.value, start);
    return ok(text.value.substr(begin, byteOffsetOfCodePoint(text.value, end) - begin));
  }
  return ok(platform::TextRange{location, stop - location});
}

std::vector<AtspiAccessibility::WindowChild> AtspiAccessibility::windowChildren(const ObjectRef& app, int32_t& error) {
  std::vector<WindowChild> windows;
  Out<std::vector<ObjectRef>> children = callOne<std::vector<ObjectRef>>(app, kAccessible, "GetChildren", noArgs(), parseRefs);
  if (children.error) {
    error = children.error;
    return windows;
  }
  Batch batch(*this);
  std::vector<std::pair<std::shared_ptr<Out<uint32_t>>, std::shared_ptr<Out<StateSet>>>> parts;
  for (const ObjectRef& child : children.value) {
    if (isNullRef(child)) {
      parts.emplace_back(nullptr, nullptr);
      continue;
    }
    parts.emplace_back(batch.add<uint32_t>(child, kAccessible, "GetRole", noArgs(), parseUint),
                       batch.add<StateSet>(child, kAccessible, "GetState", noArgs(), parseStates));
  }
  batch.wait();
  for (size_t i = 0; i < children.value.size(); ++i) {
    if (!parts[i].first) continue;
    Out<uint32_t> role = batch.get(parts[i].first);
    Out<StateSet> states = batch.get(parts[i].second);
    if (role.error == platform::kAXErrorCannotComplete || states.error == platform::kAXErrorCannotComplete) {
      // The application stopped answering halfway: its windows are not known.
      error = platform::kAXErrorCannotComplete;
      return {};
    }
    if (role.error || states.error) continue;
    rememberParent(children.value[i], app);
    rememberRole(children.value[i], role.value, std::nullopt);
    if (!isTopLevelWindowRole(role.value)) continue;
    const StateSet s = states.value;
    // A window that was hidden but not destroyed is not one of the application's windows.
    if (!s.has(kStateVisible) && !s.has(kStateShowing) && !s.has(kStateIconified)) continue;
    windows.push_back(WindowChild{children.value[i], role.value, s});
  }
  // A bare pop-up (a top level holding only a menu) is the menu's, not a window of the
  // application. Only frames and the dialog roles are never pop-ups.
  Batch menus(*this);
  std::vector<std::shared_ptr<Out<std::vector<ObjectRef>>>> popupChildren(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].role != kRoleFrame && axRoleFor(windows[i].role, {}, 0, true).subrole != "AXDialog") {
      popupChildren[i] = menus.add<std::vector<ObjectRef>>(windows[i].ref, kAccessible, "GetChildren", noArgs(), parseRefs);
    }
  }
  menus.wait();
  std::vector<std::shared_ptr<Out<uint32_t>>> firstRoles(windows.size());
  Batch roles(*this);
  for (size_t i = 0; i < windows.size(); ++i) {
    if (!popupChildren[i]) continue;
    Out<std::vector<ObjectRef>> kids = menus.get(popupChildren[i]);
    if (kids.error == platform::kAXErrorSuccess && kids.value.size() == 1) {
      firstRoles[i] = roles.add<uint32_t>(kids.value[0], kAccessible, "GetRole", noArgs(), parseUint);
    }
  }
  roles.wait();
  std::vector<WindowChild> kept;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (firstRoles[i]) {
      Out<uint32_t> role = roles.get(firstRoles[i]);
      if (role.error == platform::kAXErrorSuccess && (role.value == kRoleMenu || role.value == kRolePopupMenu)) continue;
    }
    kept.push_back(std::move(windows[i]));
  }
  return kept;
}

AttributeResult AtspiAccessibility::readWindows(const ObjectRef& app, bool activeOnly) {
  int32_t error = platform::kAXErrorSuccess;
  std::vector<WindowChild> windows = windowChildren(app, error);
  if (error) return failed(error);
  if (activeOnly) {
    for (const WindowChild& w : windows) {
      if (w.states.has(kStateActive)) return ok(elementFor(w.ref));
    }
    return failed(platform::kAXErrorNoValue);
  }
  std::vector<Element> elements;
  elements.reserve(windows.size());
  for (const WindowChild& w : windows) elements.push_back(elementFor(w.ref));
  return ok(std::move(elements));
}

std::optional<ObjectRef> AtspiAccessibility::searchDescendant(const ObjectRef& from,
                                                              const std::function<bool(uint32_t, StateSet)>& match,
                                                              size_t limit) {
  // Breadth first, one level of calls in flight at a time.
  std::vector<ObjectRef> level{from};
  size_t visited = 0;
  while (!level.empty() && visited < limit) {
    Batch batch(*this);
    struct Parts {
      std::shared_ptr<Out<uint32_t>> role;
      std::shared_ptr<Out<StateSet>> states;
      std::shared_ptr<Out<std::vector<ObjectRef>>> children;
    };
    std::vector<Parts> parts;
    for (const ObjectRef& ref : level) {
      parts.push_back(Parts{batch.add<uint32_t>(ref, kAccessible, "GetRole", noArgs(), parseUint),
                            batch.add<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates),
                            batch.add<std::vector<ObjectRef>>(ref, kAccessible, "GetChildren", noArgs(), parseRefs)});
    }
    batch.wait();
    std::vector<ObjectRef> next;
    for (size_t i = 0; i < level.size(); ++i) {
      ++visited;
      Out<uint32_t> role = batch.get(parts[i].role);
      Out<StateSet> states = batch.get(parts[i].states);
      if (role.error == 0 && states.error == 0 && !(level[i] == from) && match(role.value, states.value)) {
        return level[i];
      }
      Out<std::vector<ObjectRef>> children = batch.get(parts[i].children);
      if (children.error) continue;
      // Large containers are not searched through.
      if (states.error == 0 && states.value.has(kStateManagesDescendants)) continue;
      for (ObjectRef& child : children.value) {
        if (!isNullRef(child) && next.size() + visited < limit) next.push_back(std::move(child));
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::string AtspiAccessibility::activeApplicationBus() {
  // Without focus events: the application of the front-most top-level window that has an
  // active window on the bus.
  std::shared_ptr<WindowSystem> system = windowSystem_;
  if (!system) return "";
  std::vector<int32_t> tried;
  for (const WindowSystem::TopLevel& top : system->topLevels()) {
    if (top.pid == 0 || std::find(tried.begin(), tried.end(), top.pid) != tried.end()) continue;
    tried.push_back(top.pid);
    if (tried.size() > 4) break;
    std::optional<std::string> bus = busOfPid(top.pid);
    if (!bus) continue;
    if (readWindows(ObjectRef{*bus, kRootPath}, true).error == platform::kAXErrorSuccess) return *bus;
  }
  return "";
}

AttributeResult AtspiAccessibility::readFocusedElement(const std::string& bus) {
  std::optional<ObjectRef> tracked;
  if (followingEvents()) {
    std::lock_guard<std::mutex> lock(focusMutex_);
    if (auto it = focused_.find(bus); it != focused_.end()) tracked = it->second;
  }
  if (tracked) {
    Out<StateSet> states = callOne<StateSet>(*tracked, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error == 0 && states.value.has(kStateFocused) && !states.value.has(kStateDefunct)) {
      return ok(elementFor(*tracked));
    }
  }
  // Not followed since it took the focus: look for it in the active window.
  AttributeResult window = readWindows(ObjectRef{bus, kRootPath}, true);
  if (window.error == platform::kAXErrorCannotComplete) return window;  // not answering is not "no focus"
  if (window.error) return failed(platform::kAXErrorNoValue);
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(std::get<Element>(window.value).handle());
  std::optional<ObjectRef> found =
      searchDescendant(handle->ref, [](uint32_t, StateSet s) { return s.has(kStateFocused); }, 2000);
  if (!found) return failed(platform::kAXErrorNoValue);
  return ok(elementFor(*found));
}

AttributeResult AtspiAccessibility::readMenuBar(const ObjectRef& app) {
  int32_t error = platform::kAXErrorSuccess;
  std::vector<WindowChild> windows = windowChildren(app, error);
  if (error) return failed(error);
  std::stable_sort(windows.begin(), windows.end(), [](const WindowChild& a, const WindowChild& b) {
    return a.states.has(kStateActive) && !b.states.has(kStateActive);
  });
  for (const WindowChild& w : windows) {
    if (auto bar = searchDescendant(w.ref, [](uint32_t role, StateSet) { return role == kRoleMenuBar; }, 300)) {
      return ok(elementFor(*bar));
    }
  }
  return failed(platform::kAXErrorNoValue);
}

std::optional<ObjectRef> AtspiAccessibility::topLevelOf(const ObjectRef& ref) {
  ObjectRef current = ref;
  for (int i = 0; i < kMaxAncestors; ++i) {
    if (current.isRoot()) return std::nullopt;
    std::optional<ObjectRef> parent = objectInfo(current).parent;
    if (!parent) {
      Out<ObjectRef> out = getProperty<ObjectRef>(current, kAccessible, "Parent", parseVariantRef);
      if (out.error || isNullRef(out.value)) return std::nullopt;
      rememberParent(current, out.value);
      parent = out.value;
    }
    if (parent->isRoot()) return current;
    current = *parent;
  }
  return std::nullopt;
}

// --- Settable tests and sets ---

platform::SettableResult AtspiAccessibility::isAttributeSettable(const Element& element, const std::string& attribute) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return {error, false};
  if (int32_t state = peerState(ref->bus); state != platform::kAXErrorSuccess) return {state, false};
  Basics b = basics(*ref);
  if (b.error) return {b.error, false};
  if (attribute == "AXValue") {
    if (b.interfaces & kInterfaceEditableText) {
      Out<StateSet> states = callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
      if (states.error) return {states.error, false};
      return {platform::kAXErrorSuccess, !states.value.has(kStateReadOnly)};
    }
    const bool adjustable = b.role == kRoleSlider || b.role == kRoleSpinButton || b.role == kRoleScrollBar || b.role == 15;
    return {platform::kAXErrorSuccess, (b.interfaces & kInterfaceValue) != 0 && adjustable};
  }
  if (attribute == "AXFocused") {
    Out<StateSet> states = callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return {states.error, false};
    return {platform::kAXErrorSuccess, (b.interfaces & kInterfaceComponent) && states.value.has(kStateFocusable)};
  }
  if (attribute == "AXSelectedTextRange") {
    if (!(b.interfaces & kInterfaceText)) return {platform::kAXErrorSuccess, false};
    if (b.interfaces & kInterfaceEditableText) return {platform::kAXErrorSuccess, true};
    Out<StateSet> states = callOne<StateSet>(*ref, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return {states.error, false};
    return {platform::kAXErrorSuccess, states.value.has(kStateSelectableText)};
  }
  return {platform::kAXErrorSuccess, false};
}

int32_t AtspiAccessibility::setAttributeValue(const Element& element, const std::string& attribute,
                                              const AttributeValue& value) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return error;
  if (int32_t state = peerState(ref->bus); state != platform::kAXErrorSuccess) return state;
  dropFetched(ref->bus);
  if (attribute == "AXValue") return setValue(*ref, value);
  if (attribute == "AXFocused") {
    const bool* focus = std::get_if<bool>(&value);
    if (!focus) return platform::kAXErrorIllegalArgument;
    return *focus ? grabFocus(*ref) : platform::kAXErrorSuccess;
  }
  if (attribute == "AXSelectedTextRange") return setTextRange(*ref, value);
  return platform::kAXErrorAttributeUnsupported;
}

int32_t AtspiAccessibility::grabFocus(const ObjectRef& ref) {
  // GrabFocus of GTK 3 (and of the other toolkits on the ATK bridge) presents the element's
  // window (gtk_window_present): in a window that is not the active one it would take the front
  // from whoever has it. There the focus is moved only by a toolkit that does it without
  // activating the window (Qt); elsewhere the step is left out and answered as not done, and the
  // element takes the focus when the person next activates its window.
  std::optional<AppInfo> app = appInfo(ref.bus);
  if (!app || !app->focusesInBackground) {
    std::optional<ObjectRef> top = ref.isRoot() ? std::nullopt : topLevelOf(ref);
    if (!top) return platform::kAXErrorCannotComplete;
    Out<StateSet> states = callOne<StateSet>(*top, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error) return states.error;
    if (!states.value.has(kStateActive)) return platform::kAXErrorCannotComplete;
  }
  Out<bool> out = callOne<bool>(ref, "org.a11y.atspi.Component", "GrabFocus", noArgs(), parseBool);
  if (out.error) return out.error;
  return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

int32_t AtspiAccessibility::setValue(const ObjectRef& ref, const AttributeValue& value) {
  Basics b = basics(ref);
  if (b.error) return b.error;
  std::string text;
  double number = 0;
  bool isNumber = false;
  if (auto* s = std::get_if<std::string>(&value)) {
    text = *s;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    isNumber = !text.empty() && end && *end == '\0' && std::isfinite(number);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    number = static_cast<double>(*i);
    text = std::to_string(*i);
    isNumber = true;
  } else if (auto* d = std::get_if<double>(&value)) {
    number = *d;
    text = std::to_string(*d);
    isNumber = std::isfinite(*d);
  } else if (auto* flag = std::get_if<bool>(&value)) {
    number = *flag ? 1 : 0;
    text = *flag ? "1" : "0";
    isNumber = true;
  } else {
    return platform::kAXErrorIllegalArgument;
  }
  // A toolkit may accept a set and change nothing (GTK 3 answers true whatever happened; a web
  // page's field may ignore it): the value is read back, and the set succeeds only once the
  // element shows it. The read-back waits a moment for toolkits that apply it asynchronously.
  auto settled = [&] {
    const auto deadline = Clock::now() + kValueSettlesWithin;
    for (;;) {
      ValueCheck check = valueIsThere(ref, b.role, b.interfaces, text, number, isNumber);
      if (check != ValueCheck::notThere || Clock::now() >= deadline) return check;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (b.interfaces & kInterfaceEditableText) {
    Out<bool> out = callOne<bool>(ref, "org.a11y.atspi.EditableText", "SetTextContents",
                                  [text](sd_bus_message* m) { return sd_bus_message_append(m, "s", text.c_str()); },
                                  parseBool);
    if (out.error && out.error != platform::kAXErrorAttributeUnsupported) return out.error;
    bool accepted = !out.error && out.value;
    ValueCheck check = settled();
    if (check == ValueCheck::there || (check == ValueCheck::unknown && accepted)) return platform::kAXErrorSuccess;
    // What the other text widgets take: the old text deleted, the new one inserted (the length in
    // bytes, as the bridge hands it on).
    Out<int32_t> count = getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
    if (count.error) return accepted ? platform::kAXErrorFailure : count.error;
    Out<bool> deleted = callOne<bool>(ref, "org.a11y.atspi.EditableText", "DeleteText",
                                      twoIntArgs(0, std::max(count.value, 0)), parseBool);
    if (deleted.error == platform::kAXErrorCannotComplete) return deleted.error;
    const int32_t bytes = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    Out<bool> inserted = callOne<bool>(
        ref, "org.a11y.atspi.EditableText", "InsertText",
        [&text, bytes](sd_bus_message* m) { return sd_bus_message_append(m, "isi", 0, text.c_str(), bytes); }, parseBool);
    if (inserted.error == platform::kAXErrorCannotComplete) return inserted.error;
    const bool insertAccepted = !inserted.error && inserted.value;
    check = settled();
    if (check == ValueCheck::there || (check == ValueCheck::unknown && insertAccepted)) return platform::kAXErrorSuccess;
    // Taken but not there: a failure; refused by every call: as the toolkit said.
    return accepted || insertAccepted ? platform::kAXErrorFailure : platform::kAXErrorCannotComplete;
  }
  if (b.interfaces & kInterfaceValue) {
    if (!isNumber) return platform::kAXErrorIllegalArgument;
    Out<bool> out = callOne<bool>(
        ref, kProperties, "Set",
        [number](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssv", "org.a11y.atspi.Value", "CurrentValue", "d", number);
        },
        {});
    if (out.error) return out.error;
    // A value the element does not take (out of its range, off its steps) is not there.
    return settled() == ValueCheck::notThere ? platform::kAXErrorFailure : platform::kAXErrorSuccess;
  }
  return platform::kAXErrorAttributeUnsupported;
}

AtspiAccessibility::ValueCheck AtspiAccessibility::valueIsThere(const ObjectRef& ref, uint32_t role, uint32_t interfaces,
                                                                const std::string& text, double number, bool isNumber) {
  if (role == kRolePasswordText) {
    // A secret is never read back: the count of its characters is all there is to compare.
    Out<int32_t> count = getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
    if (count.error) return ValueCheck::unknown;
    const int64_t units = utf16Length(text);
    const int64_t expected = countsUtf16(ref.bus) ? units : codePointOffsetOfUtf16(text, units);
    return count.value == expected ? ValueCheck::there : ValueCheck::notThere;
  }
  if ((interfaces & kInterfaceEditableText) && (interfaces & kInterfaceText)) {
    Out<std::string> shown = callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, -1), readString);
    if (shown.error) return ValueCheck::unknown;
    return shown.value == text ? ValueCheck::there : ValueCheck::notThere;
  }
  if ((interfaces & kInterfaceValue) && isNumber) {
    Out<double> current = getProperty<double>(ref, "org.a11y.atspi.Value", "CurrentValue", parseVariantDouble);
    if (current.error) return ValueCheck::unknown;
    return std::fabs(current.value - number) <= 1e-9 * std::max(1.0, std::fabs(number)) ? ValueCheck::there
                                                                                          : ValueCheck::notThere;
  }
  return ValueCheck::unknown;
}

int32_t AtspiAccessibility::setTextRange(const ObjectRef& ref, const AttributeValue& value) {
  const auto* range = std::get_if<platform::TextRange>(&value);
  if (!range || range->location < 0 || range->length < 0) return platform::kAXErrorIllegalArgument;
  Basics b = basics(ref, true);
  if (b.error) return b.error;
  if (!(b.interfaces & kInterfaceText)) return platform::kAXErrorAttributeUnsupported;
  int64_t start = range->location, end = range->location + range->length;
  if (b.role != kRolePasswordText && !countsUtf16(ref.bus)) {
    // UTF-16 units to code points: the first location + length code points hold at least as
    // many units.
    const int32_t need = clampToInt32(end);
    Out<std::string> text =
        callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, need), readString);
    if (text.error) return text.error;
    start = codePointOffsetOfUtf16(text.value, start);
    end = codePointOffsetOfUtf16(text.value, end);
  }
  const int32_t s = clampToInt32(start), e = clampToInt32(end);
  Out<int32_t> count = callOne<int32_t>(ref, "org.a11y.atspi.Text", "GetNSelections", noArgs(), parseInt);
  if (count.error) return count.error;
  if (s == e) {
    Batch batch(*this);
    for (int32_t i = count.value - 1; i >= 0; --i) {
      batch.add<bool>(ref, "org.a11y.atspi.Text", "RemoveSelection", intArg(i), parseBool);
    }
    auto caret = batch.add<bool>(ref, "org.a11y.atspi.Text", "SetCaretOffset", intArg(s), parseBool);
    batch.wait();
    Out<bool> out = batch.get(caret);
    if (out.error) return out.error;
    return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
  }
  Out<bool> out = count.value > 0
      ? callOne<bool>(ref, "org.a11y.atspi.Text", "SetSelection",
                      [s, e](sd_bus_message* m) { return sd_bus_message_append(m, "iii", 0, s, e); }, parseBool)
      : callOne<bool>(ref, "org.a11y.atspi.Text", "AddSelection", twoIntArgs(s, e), parseBool);
  if (out.error) return out.error;
  return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

// --- Actions ---

namespace {

struct ToolkitActions {
  std::vector<ActionTriple> triples;
};

bool parseActionTriples(sd_bus_message* m, ToolkitActions& actions) {
  if (sd_bus_message_enter_container(m, 'a', "(sss)") <= 0) return false;
  for (;;) {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* keys = nullptr;
    int r = sd_bus_message_read(m, "(sss)", &name, &description, &keys);
    if (r < 0) return false;
    if (r == 0) break;
    actions.triples.push_back(ActionTriple{name ? name : "", description ? description : "", keys ? keys : ""});
  }
  return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

platform::ActionNamesResult AtspiAccessibility::copyActionNames(const Element& element) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return {error, {}};
  if (int32_t state = peerState(ref->bus); state != platform::kAXErrorSuccess) return {state, {}};
  AttributeResult result = take(*ref, Attr::actions);
  if (result.error) return {result.error, {}};
  auto* names = std::get_if<std::vector<std::string>>(&result.value);
  return {platform::kAXErrorSuccess, names ? std::move(*names) : std::vector<std::string>{}};
}

int32_t AtspiAccessibility::performAction(const Element& element, const std::string& action) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return error;
  if (int32_t state = peerState(ref->bus); state != platform::kAXErrorSuccess) return state;
  Basics b = basics(*ref);
  if (b.error) return b.error;
  if (!(b.interfaces & kInterfaceAction)) return platform::kAXErrorActionUnsupported;
  Out<ToolkitActions> actions =
      callOne<ToolkitActions>(*ref, "org.a11y.atspi.Action", "GetActions", noArgs(), parseActionTriples);
  if (actions.error) return actions.error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported
                                                                                     : actions.error;
  std::vector<std::string> names;
  if (actionNamesNeedOneByOne(actions.value.triples)) {
    // The list's names are not the names (see actionNamesNeedOneByOne): each is asked for.
    Batch batch(*this);
    std::vector<std::shared_ptr<Out<std::string>>> asked;
    const size_t count = std::min<size_t>(actions.value.triples.size(), 64);
    for (size_t i = 0; i < count; ++i) {
      asked.push_back(batch.add<std::string>(*ref, "org.a11y.atspi.Action", "GetName",
                                             intArg(static_cast<int32_t>(i)), readString));
    }
    batch.wait();
    for (const auto& one : asked) {
      Out<std::string> name = batch.get(one);
      if (name.error == platform::kAXErrorCannotComplete) return name.error;
      names.push_back(name.error ? std::string() : std::move(name.value));
    }
  } else {
    for (ActionTriple& t : actions.value.triples) names.push_back(std::move(t.name));
  }
  OfferedActions offered = offeredActions(names);
  auto it = std::find(offered.names.begin(), offered.names.end(), action);
  if (it == offered.names.end()) return platform::kAXErrorActionUnsupported;
  const int32_t index = offered.indices[static_cast<size_t>(it - offered.names.begin())];
  dropFetched(ref->bus);
  if (std::optional<int32_t> outcome = doActionThroughPeer(*ref, index)) return *outcome;
  return doActionOnBus(*ref, index);
}

// Qt's bridge acts first and answers after: an action whose handler runs a modal dialog's loop
// (QDialog::exec behind a menu item) is answered only once the dialog closes. The DoAction
// call then times out although the action was taken; whether the application still answers a
// read tells that case (its loop serves the bus: the handler is running) from a hung one.
int32_t AtspiAccessibility::doActionOnBus(const ObjectRef& ref, int32_t index) {
  auto value = std::make_shared<bool>(false);  // a late reply may still write it
  std::optional<CallFailure> failure = callOnBus(ref, "org.a11y.atspi.Action", "DoAction", intArg(index),
                                                 [value](sd_bus_message* m) { return parseBool(m, *value); });
  if (!failure) return *value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
  if (failure->kind == CallFailure::Kind::timedOut) return unansweredAction(ref, *failure);
  const int32_t error = failureCode(ref.bus, *failure);
  return error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported : error;
}

std::optional<CallFailure> AtspiAccessibility::callOnBus(const ObjectRef& ref, const char* interface,
                                                         const char* member, ArgWriter args,
                                                         std::function<bool(sd_bus_message*)> parse) {
  std::shared_ptr<DBusConnection> bus = connection();
  if (!bus) return CallFailure{CallFailure::Kind::disconnected, {}};
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::optional<CallFailure> failure;
  };
  auto answer = std::make_shared<Answer>();
  MethodCall call;
  call.destination = ref.bus;
  call.path = ref.path;
  call.interface = interface;
  call.member = member;
  call.args = std::move(args);
  call.timeout = callTimeout();
  call.onReply = [answer, parse = std::move(parse)](sd_bus_message* reply, const CallFailure* failure) {
    std::optional<CallFailure> outcome;
    if (failure) {
      outcome = *failure;
    } else if (parse && !parse(reply)) {
      outcome = CallFailure{CallFailure::Kind::other, {}};
    }
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->answered = true;
    answer->failure = std::move(outcome);
    answer->done.notify_all();
  };
  bus->call(std::move(call));
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (!answer->done.wait_until(lock, Clock::now() + callTimeout() + std::chrono::milliseconds(250),
                               [&] { return answer->answered; })) {
    return CallFailure{CallFailure::Kind::timedOut, {}};
  }
  return answer->failure;
}

int32_t AtspiAccessibility::unansweredAction(const ObjectRef& ref, const CallFailure& failure) {
  // Any answer to a read that the toolkit serves on its main loop (even "no such object": the
  // action may have removed the element) says the loop runs: the action's handler is under way
  // in a loop of its own, so the action was taken.
  std::optional<CallFailure> read = callOnBus(ref, kAccessible, "GetRole", noArgs(), nullptr);
  if (!read || read->kind == CallFailure::Kind::noSuchObject || read->kind == CallFailure::Kind::unsupported ||
      read->kind == CallFailure::Kind::other) {
    return platform::kAXErrorSuccess;
  }
  return failureCode(ref.bus, read->kind == CallFailure::Kind::timedOut ? failure : *read);
}

// An action's handler runs inside the toolkit's dispatch of the DoAction call (the ATK bridge
// answers first, then acts). A handler that runs a modal dialog's loop (GTK 3's gtk_dialog_run)
// keeps that dispatch open until the dialog closes: every later message on the same connection
// waits behind it, and once anything waits there, a key pressed in the dialog (the bridge then
// dispatches again while it forwards the key) blocks the application for good. So actions go
// over a private peer-to-peer connection of the application's own that carries nothing else
// while an action may still run in it; reads stay on the bus and are answered while the dialog
// is open. A connection is used again only when the application shows no modal window (no
// dialog loop can be running in it), else a new one is opened (at most kMaxActionPeers).
std::optional<int32_t> AtspiAccessibility::doActionThroughPeer(const ObjectRef& ref, int32_t index) {
  constexpr size_t kMaxActionPeers = 8;
  std::shared_ptr<ActionPeers> peers;
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    std::shared_ptr<ActionPeers>& entry = actionPeers_[ref.bus];
    if (!entry) entry = std::make_shared<ActionPeers>();
    peers = entry;
  }
  bool asked = false;
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    asked = peers->asked;
  }
  if (!asked) {
    Out<std::string> address = callOne<std::string>(ObjectRef{ref.bus, kRootPath}, "org.a11y.atspi.Application",
                                                     "GetApplicationBusAddress", noArgs(), readString);
    if (address.error == platform::kAXErrorCannotComplete) return address.error;  // not answering: nothing to try
    std::lock_guard<std::mutex> lock(peersMutex_);
    peers->asked = true;
    peers->address = address.error ? "" : address.value;
  }
  std::unique_ptr<PeerConnection> connection;
  std::string address;
  bool checkModal = false;
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    address = peers->address;
    if (address.empty()) return std::nullopt;
    checkModal = !peers->maybeRunning.empty();
  }
  if (checkModal) {
    // No modal window: no dialog's loop runs inside an earlier action any more.
    int32_t error = platform::kAXErrorSuccess;
    bool modal = false;
    for (const WindowChild& w : windowChildren(ObjectRef{ref.bus, kRootPath}, error)) modal = modal || w.states.has(kStateModal);
    if (error == platform::kAXErrorCannotComplete) return error;
    if (!error && !modal) {
      std::vector<std::unique_ptr<PeerConnection>> done;
      std::lock_guard<std::mutex> lock(peersMutex_);
      done.swap(peers->maybeRunning);
      for (auto& c : done) {
        if (!peers->idle) peers->idle = std::move(c);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    connection = std::move(peers->idle);
    if (!connection && peers->maybeRunning.size() >= kMaxActionPeers) return std::nullopt;
  }
  if (!connection) {
    bool timedOut = false;
    connection = PeerConnection::connect(address, callTimeout(), timedOut);
    if (!connection && timedOut) return failureCode(ref.bus, CallFailure{CallFailure::Kind::timedOut, {}});
    if (!connection) {
      // Not listening any more: the bus it is.
      std::lock_guard<std::mutex> lock(peersMutex_);
      peers->address.clear();
      return std::nullopt;
    }
  }
  bool value = false;
  CallFailure failure;
  const bool answered = connection->call(
      ref.path, "org.a11y.atspi.Action", "DoAction", intArg(index), callTimeout(),
      [&value](sd_bus_message* m) { return parseBool(m, value); }, failure);
  if (!answered && failure.kind == CallFailure::Kind::disconnected) return platform::kAXErrorCannotComplete;
  {
    // The action may still be running in it (the bridge answers before it acts).
    std::lock_guard<std::mutex> lock(peersMutex_);
    peers->maybeRunning.push_back(std::move(connection));
  }
  if (!answered && failure.kind == CallFailure::Kind::timedOut) return unansweredAction(ref, failure);
  if (!answered) {
    const int32_t error = failureCode(ref.bus, failure);
    return error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported : error;
  }
  return value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

std::unique_ptr<platform::Accessibility> makeAtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options) {
  return std::make_unique<AtspiAccessibility>(mainLoop, std::move(options));
}

}  // namespace deskhand::atspi
