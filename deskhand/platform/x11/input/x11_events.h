#pragma once

// Synthetic input on an X11 display.
//
// Keys: a virtual key code presses the key of its keysym (a table at the edge, see
// x11_keymap.h); text attached to a keyboard event types each of its characters through its
// keysym. A keysym no key produces is given to a spare keycode for the time of the typing
// (ChangeKeyboardMapping, as X clients do) and given back about a second after the last use,
// once the application that received it has caught up (a _NET_WM_PING round trip). A window
// that lets a ping go unanswered (FeatherPad, Qt 5, while text is typed into it) is not pinged
// again for 30 s; a spare it may have read is then reused only after a fixed delay.
//
// The HID tap is XTest: the server treats the events as the hardware's, so mouse events move
// the pointer and keys go to the focused window. Modifier flags the keyboard does not already
// hold are pressed around the key or click and released after it.
//
// Posting to a process:
// - keys go through XTest when the process holds the input focus (checked under a server
//   grab, so that they cannot land elsewhere); otherwise, and at once while another
//   application is the window manager's active one, they are sent (SendEvent, event mask 0)
//   to the process's frontmost window, with the flags as the event's modifier state;
// - mouse and scroll events are sent to the process's window under the point (the deepest
//   child of its frontmost top-level there, covered or not; its frontmost window when none
//   contains the point), preceded by the crossing and motion events a pointer would cause.
//   The pointer never moves.
// What reaches the application depends on its toolkit: GTK 3 and Qt 5 take sent events, GTK
// 4 ignores them (only the focused-process path for keys reaches it). docs/platform.md
// has the table.
//
// Thread-safe: posts are serialised; creating and filling events needs no lock.
//
// Held input outlives its client: the X server keeps a key or button pressed through XTest
// down after the client that pressed it is gone, whether it closed its connection or was
// killed. And a client that ends right after writing a release can lose it: the server drops
// what it has not read yet when it sees the connection close. So the facility remembers every
// key and button it holds down on the server, and finish() lets go of them and waits until
// the server confirms that it has taken the releases in (docs/platform.md, "Held input").

#include <memory>
#include <string>

#include "deskhand/platform/events.h"

namespace deskhand::x11 {

class X11EventsFacility : public platform::Events {
 public:
  // Ends posting for good, before the process exits: releases every key and button this
  // facility holds down through XTest, gives spare keycodes back to NoSymbol, and returns
  // once the server has answered a request sent after all of it (every release is then in
  // effect). Later posts do nothing. Thread-safe; a post under way finishes first. Returns at
  // once when the connection is broken.
  virtual void finish() = 0;
  // False once the facility's connection to the server has broken.
  virtual bool healthy() const = 0;
};

// Opens its own connection to the display ("" = $DISPLAY). Throws DisplayError when the
// display cannot be opened or lacks the XTEST extension.
std::unique_ptr<X11EventsFacility> makeX11Events(const std::string& displayName = "");

}  // namespace deskhand::x11
