#include "deskhand/platform/x11/input/x11_input_connection.h"

namespace deskhand::x11 {

InputConnection::InputConnection(const std::string& displayName) : connection_(displayName) {
  xcb_connection_t* c = connection_.xcb();
  ownWindow_ = xcb_generate_id(c);
  const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ownWindow_, root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  connection_.atoms({"_DESKHAND_TIMESTAMP", "_DESKHAND_WAKE"});
  stampAtom_ = atom("_DESKHAND_TIMESTAMP");
  wakeAtom_ = atom("_DESKHAND_WAKE");

  // Calibrates the server clock: a zero-length append stamps a PropertyNotify with the time.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, ownWindow_, stampAtom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c);
  Reply<xcb_generic_event_t> stamp =
      awaitEvent(c, std::chrono::steady_clock::now() + std::chrono::seconds(5), [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == ownWindow_ && p.atom == stampAtom_;
      });
  if (!stamp) throw DisplayError("the X display " + connection_.displayName() + " does not answer");
  calibrationLocal_ = std::chrono::steady_clock::now();
  calibrationServer_ = reinterpret_cast<xcb_property_notify_event_t*>(stamp.get())->time;
}

InputConnection::~InputConnection() {
  stopEvents();
  xcb_destroy_window(xcb(), ownWindow_);
  xcb_flush(xcb());
}

void InputConnection::stopEvents() {
  if (eventThread_.joinable()) {
    stopping_ = true;
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = ownWindow_;
    wake.type = wakeAtom_;
    xcb_send_event(xcb(), 0, ownWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(xcb());
    eventThread_.join();
  }
}

xcb_timestamp_t InputConnection::serverTime() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       calibrationLocal_);
  return calibrationServer_ + static_cast<xcb_timestamp_t>(elapsed.count());
}

std::optional<xcb_timestamp_t> InputConnection::freshTimestamp(std::chrono::milliseconds timeout) {
  MutexLock lock(stampMutex_);
  if (!eventsRunning_) return std::nullopt;
  const uint64_t before = stampsSeen_;
  xcb_change_property(xcb(), XCB_PROP_MODE_APPEND, ownWindow_, stampAtom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(xcb());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stampsSeen_ == before && eventsRunning_) {
    if (!lock.waitUntil(stampArrived_, deadline) && stampsSeen_ == before) return std::nullopt;
  }
  if (stampsSeen_ == before) return std::nullopt;
  return lastStamp_;
}

void InputConnection::startEvents(EventHandler handler) {
  handler_ = std::move(handler);
  {
    MutexLock lock(stampMutex_);
    eventsRunning_ = true;
  }
  eventThread_ = std::thread([this] { eventLoop(); });
}

void InputConnection::eventLoop() {
  while (xcb_generic_event_t* raw = xcb_wait_for_event(xcb())) {
    Reply<xcb_generic_event_t> event(raw);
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
        MutexLock lock(stampMutex_);
        ++stampsSeen_;
        lastStamp_ = notify.time;
        stampArrived_.notify_all();
        continue;
      }
    }
    if (handler_) handler_(*event);
  }
  MutexLock lock(stampMutex_);
  eventsRunning_ = false;
  stampArrived_.notify_all();
}

}  // namespace deskhand::x11
