#include "deskhand/platform/x11/input/x11_input_connection.h"

#include <poll.h>

#include <cstring>
#include <vector>

namespace deskhand::x11 {

namespace {

// Waits for the first event that matches, up to a deadline; other events are dropped (only
// used before the event thread starts).
template <class Match>
XcbPtr<xcb_generic_event_t> awaitEvent(xcb_connection_t* c, std::chrono::milliseconds timeout, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      XcbPtr<xcb_generic_event_t> event(raw);
      if (match(*event)) return event;
    }
    if (xcb_connection_has_error(c)) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

InputConnection::InputConnection(const std::string& displayName) {
  int screenNumber = 0;
  connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw X11InputError("cannot open the X display" + (displayName.empty() ? std::string() : " " + displayName));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(connection_);
    throw X11InputError("the X display has no such screen");
  }
  screen_ = it.data;
  root_ = screen_->root;

  ownWindow_ = xcb_generate_id(connection_);
  const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, ownWindow_, root_, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  internAtoms({"_DESKHAND_TIMESTAMP", "_DESKHAND_WAKE"});
  stampAtom_ = atom("_DESKHAND_TIMESTAMP");
  wakeAtom_ = atom("_DESKHAND_WAKE");

  // Calibrates the server clock: a zero-length append stamps a PropertyNotify with the time.
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, ownWindow_, stampAtom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(connection_);
  XcbPtr<xcb_generic_event_t> stamp =
      awaitEvent(connection_, std::chrono::seconds(5), [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == ownWindow_ && p.atom == stampAtom_;
      });
  if (!stamp) {
    xcb_disconnect(connection_);
    throw X11InputError("the X display does not answer");
  }
  calibrationLocal_ = std::chrono::steady_clock::now();
  calibrationServer_ = reinterpret_cast<xcb_property_notify_event_t*>(stamp.get())->time;
}

InputConnection::~InputConnection() {
  if (eventThread_.joinable()) {
    stopping_ = true;
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = ownWindow_;
    wake.type = wakeAtom_;
    xcb_send_event(connection_, 0, ownWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(connection_);
    eventThread_.join();
  }
  xcb_destroy_window(connection_, ownWindow_);
  xcb_disconnect(connection_);
}

xcb_atom_t InputConnection::atom(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(atomsMutex_);
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
  }
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  if (!reply) return XCB_ATOM_NONE;
  std::lock_guard<std::mutex> lock(atomsMutex_);
  atoms_[name] = reply->atom;
  return reply->atom;
}

void InputConnection::internAtoms(std::initializer_list<const char*> names) {
  std::vector<std::pair<const char*, xcb_intern_atom_cookie_t>> cookies;
  for (const char* name : names) {
    cookies.emplace_back(name, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name));
  }
  for (auto& [name, cookie] : cookies) {
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    if (!reply) continue;
    std::lock_guard<std::mutex> lock(atomsMutex_);
    atoms_[name] = reply->atom;
  }
}

xcb_timestamp_t InputConnection::serverTime() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       calibrationLocal_);
  return calibrationServer_ + static_cast<xcb_timestamp_t>(elapsed.count());
}

std::optional<xcb_timestamp_t> InputConnection::freshTimestamp(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stampMutex_);
  if (!eventsRunning_) return std::nullopt;
  const uint64_t before = stampsSeen_;
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, ownWindow_, stampAtom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(connection_);
  if (!stampArrived_.wait_for(lock, timeout, [&] { return stampsSeen_ > before; })) return std::nullopt;
  return lastStamp_;
}

void InputConnection::startEvents(EventHandler handler) {
  handler_ = std::move(handler);
  {
    std::lock_guard<std::mutex> lock(stampMutex_);
    eventsRunning_ = true;
  }
  eventThread_ = std::thread([this] { eventLoop(); });
}

void InputConnection::eventLoop() {
  while (xcb_generic_event_t* raw = xcb_wait_for_event(connection_)) {
    XcbPtr<xcb_generic_event_t> event(raw);
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(*event);
      if (message.window == ownWindow_ && message.type == wakeAtom_) {
        if (stopping_) break;
        continue;
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
      if (notify.window == ownWindow_ && notify.atom == stampAtom_) {
        std::lock_guard<std::mutex> lock(stampMutex_);
        ++stampsSeen_;
        lastStamp_ = notify.time;
        stampArrived_.notify_all();
        continue;
      }
    }
    if (handler_) handler_(*event);
  }
  std::lock_guard<std::mutex> lock(stampMutex_);
  eventsRunning_ = false;
  stampArrived_.notify_all();
}

std::optional<uint8_t> InputConnection::extensionOpcode(xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
  if (!reply || !reply->present) return std::nullopt;
  return reply->major_opcode;
}

std::optional<InputConnection::Property> InputConnection::property(xcb_window_t window, xcb_atom_t name,
                                                                   xcb_atom_t type, uint32_t maxBytes) {
  XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, name, type, 0, (maxBytes + 3) / 4), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property out;
  out.type = reply->type;
  out.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  out.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<size_t>(length));
  return out;
}

std::optional<uint32_t> InputConnection::property32(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  std::optional<Property> value = property(window, name, type, 4);
  if (!value || value->format != 32 || value->bytes.size() < 4) return std::nullopt;
  uint32_t out = 0;
  std::memcpy(&out, value->bytes.data(), 4);
  return out;
}

}  // namespace deskhand::x11
