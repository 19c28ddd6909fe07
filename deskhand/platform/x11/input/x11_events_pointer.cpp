// The X11 events facility's pointer: mouse and scroll events, through XTest or sent to a process.

#include "deskhand/platform/x11/input/x11_events_internal.h"

namespace deskhand::x11::detail {

// Turns an event's two wheel deltas into the X buttons to click, one entry for each step, wheel 1
// first. Core X events carry no scroll amount: a step is a click of button 4, 5, 6 or 7. The
// caller holds mutex_, because pixelRemainder_ carries over from one event to the next.
std::vector<uint8_t> X11Events::scrollButtonsLocked(const X11Event& event) {
  std::vector<uint8_t> buttons;
  for (int wheel = 0; wheel < 2; ++wheel) {
    int64_t clicks = event.wheels[wheel];
    if (event.units == platform::kScrollUnitPixel) {
      int& remainder = pixelRemainder_[wheel];
      if ((remainder < 0) != (event.wheels[wheel] < 0)) remainder = 0;  // a turn starts afresh
      const int64_t total = static_cast<int64_t>(remainder) + event.wheels[wheel];
      // The division truncates toward zero, so the remainder keeps the sign of the movement. Were
      // kPixelsPerLine 10, deltas of 7 and 7 would give no click with 7 left over, then one click
      // with 4 left over.
      clicks = total / kPixelsPerLine;
      remainder = static_cast<int>(total - clicks * kPixelsPerLine);
    }
    // Positive deltas scroll up (wheel 1) and left (wheel 2).
    const uint8_t button = wheel == 0 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 6 : 7);
    // Zero clicks still picks a button above, but the loop then adds nothing. The cap keeps a huge
    // delta from flooding the server with clicks.
    const int64_t count = std::min<int64_t>(std::llabs(clicks), 1000);
    for (int64_t i = 0; i < count; ++i) buttons.push_back(button);
  }
  return buttons;
}

void X11Events::postMouseHid(const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  const int16_t x = coordinate(event.location.x);
  const int16_t y = coordinate(event.location.y);
  // The motion goes first so that the press or release happens at the event's point; a plain move
  // needs nothing more.
  xtest(XCB_MOTION_NOTIFY, 0, x, y);
  const MouseAction action = platform::mouseActionOf(event.type);
  const uint8_t button = xButton(event.button);
  if (action == MouseAction::press) {
    const uint16_t wanted = mapLocked().maskForFlags(event.flags);
    pressWithModifiersLocked(wanted, typingStateLocked(), [&] { xtest(XCB_BUTTON_PRESS, button); });
  } else if (action == MouseAction::release) {
    xtest(XCB_BUTTON_RELEASE, button);
  }
  xcb_flush(connection_.xcb());
}

void X11Events::postScrollHid(const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  // The event's location plays no part here: XTest clicks land wherever the pointer is now.
  for (uint8_t button : scrollButtonsLocked(event)) {
    xtest(XCB_BUTTON_PRESS, button);
    xtest(XCB_BUTTON_RELEASE, button);
  }
  xcb_flush(connection_.xcb());
}

// Mouse and scroll events sent to one process's window. The window sees what a real pointer
// would have caused: a crossing into it, a motion to the point, then the event; while a
// button is held, everything goes to the window that took the press.
void X11Events::postPointerToPid(int32_t pid, const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  xcb_connection_t* c = connection_.xcb();
  PointerSession& session = sessions_[pid];
  const int16_t rootX = coordinate(event.location.x);
  const int16_t rootY = coordinate(event.location.y);

  std::optional<PointTarget> target;
  // The window that took the press keeps receiving events even when the point lies outside it, so
  // the translated coordinates may be negative or beyond its size.
  if (session.buttons != 0 && session.grab != XCB_WINDOW_NONE) {
    Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, connection_.root(), session.grab, rootX, rootY), nullptr));
    if (reply) {
      target = PointTarget{session.grab, session.grab, reply->dst_x, reply->dst_y};
    } else {
      // Resetting the session also forgets the entered window, so no leave event goes to a window
      // that is gone, and the lookup by point below takes over.
      session = PointerSession{};  // the window went away
    }
  }
  if (!target) target = windows_.windowAt(pid, event.location);
  if (!target) return;

  const uint16_t modifiers = mapLocked().maskForFlags(event.flags);
  const xcb_timestamp_t time = connection_.serverTime();
  auto fill = [&](auto& e, uint8_t type, uint8_t detail, uint16_t state) {
    e.response_type = type;
    e.detail = detail;
    e.time = time;
    e.root = connection_.root();
    e.event = target->window;
    e.child = XCB_WINDOW_NONE;
    e.root_x = rootX;
    e.root_y = rootY;
    e.event_x = target->x;
    e.event_y = target->y;
    e.state = state;
  };
  auto crossing = [&](xcb_window_t window, uint8_t type) {
    xcb_enter_notify_event_t e{};
    fill(e, type, XCB_NOTIFY_DETAIL_NONLINEAR, modifiers | session.buttons);
    // fill() named the target window, but a leave event is about the window being left.
    e.event = window;
    e.mode = XCB_NOTIFY_MODE_NORMAL;
    e.same_screen_focus = 0x02;  // same screen
    sendTo(c, window, e);
  };
  auto motion = [&] {
    xcb_motion_notify_event_t e{};
    fill(e, XCB_MOTION_NOTIFY, XCB_MOTION_NORMAL, modifiers | session.buttons);
    e.same_screen = 1;
    sendTo(c, target->window, e);
  };
  auto button = [&](uint8_t b, bool press) {
    xcb_button_press_event_t e{};
    // The state is taken before session.buttons is updated below, so it shows the buttons as they
    // were before the event, as X does: a first press reports no button down, and its release
    // still reports that button down.
    fill(e, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, modifiers | session.buttons);
    e.same_screen = 1;
    sendTo(c, target->window, e);
  };

  if (target->window != session.entered) {
    if (session.entered != XCB_WINDOW_NONE) crossing(session.entered, XCB_LEAVE_NOTIFY);
    crossing(target->window, XCB_ENTER_NOTIFY);
    session.entered = target->window;
  }
  motion();
  if (event.kind == X11Event::Kind::scroll) {
    // Each click is complete in itself, so session.buttons and the grab stay as they are.
    for (uint8_t b : scrollButtonsLocked(event)) {
      button(b, true);
      button(b, false);
    }
  } else {
    const uint8_t b = xButton(event.button);
    switch (platform::mouseActionOf(event.type)) {
      case MouseAction::press:
        button(b, true);
        session.buttons |= buttonMask(b);
        session.grab = target->window;
        break;
      case MouseAction::release:
        button(b, false);
        session.buttons &= static_cast<uint16_t>(~buttonMask(b));
        // The grab lasts until the last button is up: after press 1, press 3, release 1 it still
        // holds, and release 3 ends it.
        if (session.buttons == 0) session.grab = XCB_WINDOW_NONE;
        break;
      case MouseAction::move:
        break;
    }
  }
  xcb_flush(c);
}
}  // namespace deskhand::x11::detail
