// Actions: the names an element offers and performing one, over the application's own
// peer-to-peer connection when it has one.

#include "deskhand/platform/atspi/atspi_backend.h"

#include <algorithm>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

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
  if (int32_t state = bus_.peerState(ref->bus); state != platform::kAXErrorSuccess) return {state, {}};
  AttributeResult result = take(*ref, Attr::actions);
  if (result.error) return {result.error, {}};
  auto* names = std::get_if<std::vector<std::string>>(&result.value);
  return {platform::kAXErrorSuccess, names ? std::move(*names) : std::vector<std::string>{}};
}

int32_t AtspiAccessibility::performAction(const Element& element, const std::string& action) {
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return error;
  if (int32_t state = bus_.peerState(ref->bus); state != platform::kAXErrorSuccess) return state;
  Basics b = basics(*ref);
  if (b.error) return b.error;
  if (!(b.interfaces & kInterfaceAction)) return platform::kAXErrorActionUnsupported;
  Out<ToolkitActions> actions =
      bus_.callOne<ToolkitActions>(*ref, "org.a11y.atspi.Action", "GetActions", noArgs(), parseActionTriples);
  if (actions.error) return actions.error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported
                                                                                     : actions.error;
  std::vector<std::string> names;
  if (actionNamesNeedOneByOne(actions.value.triples)) {
    // The list's names are not the names (see actionNamesNeedOneByOne): each is asked for.
    Batch batch(bus_);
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
  std::optional<CallFailure> failure = bus_.callAndWait(ref, "org.a11y.atspi.Action", "DoAction", intArg(index),
                                                 [value](sd_bus_message* m) { return parseBool(m, *value); });
  if (!failure) return *value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
  if (failure->kind == CallFailure::Kind::timedOut) return unansweredAction(ref, *failure);
  const int32_t error = bus_.failureCode(ref.bus, *failure);
  return error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported : error;
}

int32_t AtspiAccessibility::unansweredAction(const ObjectRef& ref, const CallFailure& failure) {
  // Any answer to a read that the toolkit serves on its main loop (even "no such object": the
  // action may have removed the element) says the loop runs: the action's handler is under way
  // in a loop of its own, so the action was taken.
  std::optional<CallFailure> read = bus_.callAndWait(ref, kAccessible, "GetRole", noArgs(), nullptr);
  if (!read || read->kind == CallFailure::Kind::noSuchObject || read->kind == CallFailure::Kind::unsupported ||
      read->kind == CallFailure::Kind::other) {
    return platform::kAXErrorSuccess;
  }
  return bus_.failureCode(ref.bus, read->kind == CallFailure::Kind::timedOut ? failure : *read);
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
    MutexLock lock(peersMutex_);
    std::shared_ptr<ActionPeers>& entry = actionPeers_[ref.bus];
    if (!entry) entry = std::make_shared<ActionPeers>();
    peers = entry;
  }
  bool asked = false;
  {
    MutexLock lock(peers->mutex);
    asked = peers->asked;
  }
  if (!asked) {
    Out<std::string> address = bus_.callOne<std::string>(ObjectRef{ref.bus, kRootPath}, "org.a11y.atspi.Application",
                                                     "GetApplicationBusAddress", noArgs(), readString);
    if (address.error == platform::kAXErrorCannotComplete) return address.error;  // not answering: nothing to try
    MutexLock lock(peers->mutex);
    peers->asked = true;
    peers->address = address.error ? "" : address.value;
  }
  std::unique_ptr<PeerConnection> connection;
  std::string address;
  bool checkModal = false;
  {
    MutexLock lock(peers->mutex);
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
      MutexLock lock(peers->mutex);
      done.swap(peers->maybeRunning);
      for (auto& c : done) {
        if (!peers->idle) peers->idle = std::move(c);
      }
    }
  }
  {
    MutexLock lock(peers->mutex);
    connection = std::move(peers->idle);
    if (!connection && peers->maybeRunning.size() >= kMaxActionPeers) return std::nullopt;
  }
  if (!connection) {
    bool timedOut = false;
    connection = PeerConnection::connect(address, bus_.callTimeout(), timedOut);
    if (!connection && timedOut) return bus_.failureCode(ref.bus, CallFailure{CallFailure::Kind::timedOut, {}});
    if (!connection) {
      // Not listening any more: the bus it is.
      MutexLock lock(peers->mutex);
      peers->address.clear();
      return std::nullopt;
    }
  }
  bool value = false;
  CallFailure failure;
  const bool answered = connection->call(
      ref.path, "org.a11y.atspi.Action", "DoAction", intArg(index), bus_.callTimeout(),
      [&value](sd_bus_message* m) { return parseBool(m, value); }, failure);
  if (!answered && failure.kind == CallFailure::Kind::disconnected) return platform::kAXErrorCannotComplete;
  {
    // The action may still be running in it (the bridge answers before it acts).
    MutexLock lock(peers->mutex);
    peers->maybeRunning.push_back(std::move(connection));
  }
  if (!answered && failure.kind == CallFailure::Kind::timedOut) return unansweredAction(ref, failure);
  if (!answered) {
    const int32_t error = bus_.failureCode(ref.bus, failure);
    return error == platform::kAXErrorAttributeUnsupported ? platform::kAXErrorActionUnsupported : error;
  }
  return value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

}  // namespace deskhand::atspi
