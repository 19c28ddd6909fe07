#pragma once

// Synthetic input on a GNOME Wayland session, through the service's Mutter remote-desktop
// session (mutter_session.h): keys by keysym, the pointer at absolute positions of the primary
// monitor's stream, buttons by their evdev codes, scrolling by wheel steps or pixels.
//
// Keys: a virtual key code presses the key of its keysym (gnome_input_keymap.h); modifier
// flags the keyboard does not already hold are pressed around the key or click. Typed text
// goes as the keysyms of its characters. The compositor answers a call only at its next turn
// of its main loop (about 2.5 ms here), so keys leave without waiting for their answers, up
// to 16 calls ahead and 0.35 ms apart (faster, the compositor typed some at wrong levels),
// in order on the one connection; a click, a move or a scroll, and
// finish(), return once every call before them has been answered. The compositor finds a keysym only on the current keymap and drops the
// others without a word, so a character beyond ASCII is typed through the toolkit's Unicode
// entry instead (Ctrl+Shift+U, its hexadecimal digits, space): GTK's input methods and IBus
// take it; an application that has neither sees the digits.
//
// Posting to a process: Wayland has no way to give input to one client, and none to a window
// in the background. A post to a process goes through the session when that process owns the
// window in front (the frontPid function says which it is) or while it holds keys or buttons
// pressed by an earlier post; any other post to a process is refused with
// BackgroundInputRefused, and nothing is sent.
//
// A button pressed at a new place moves the pointer there first and waits a few frames (80 ms):
// the compositor finds the surface under the pointer only when it draws, and a press sent with
// the move went to the surface under the old place.
//
// The pointer's location is the last position this facility gave the compositor (a person's
// pointer movements are not visible to a client); before any, there is none.
//
// Held input: the facility remembers the keys and buttons it holds down, and finish() lets go
// of them and returns once the compositor has answered every release. After a SIGKILL the
// compositor ends the session with its connection, and its devices' pressed keys with it.
//
// Thread-safe: posts are serialised; creating and filling events needs no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "deskhand/platform/events.h"
#include "deskhand/platform/gnome/mutter_session.h"

namespace deskhand::gnome {

class BackgroundInputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GnomeEventsFacility : public platform::Events {
 public:
  // Ends posting for good: releases every key and button held, waits for the compositor's
  // answers, and makes later posts do nothing. Thread-safe; a post under way finishes first.
  virtual void finish() = 0;
  // The number of the session's calls the compositor refused or did not answer so far.
  virtual uint64_t failedCalls() const = 0;
};

// The pid owning the window in front; nullopt when none is known.
using FrontPid = std::function<std::optional<int32_t>()>;

std::unique_ptr<GnomeEventsFacility> makeGnomeEvents(MutterSession& session, FrontPid frontPid);

}  // namespace deskhand::gnome
