#pragma once

// Pasteboards on an X11 desktop.
//
// "general" is the CLIPBOARD selection. While the service owns it (after it has written to
// the general pasteboard, until another client takes it), the service serves it from a thread
// and connection of its own: TARGETS, TIMESTAMP, MULTIPLE and every target of its items,
// large data in INCR chunks; reads then come from that copy. Otherwise reads ask the owner
// (ConvertSelection, INCR understood), one conversion per type, each with a time-out so that
// a frozen owner cannot hang the service. The clipboard holds one item; the home platform's
// type names map to MIME targets by a table (x11_pasteboard_types.h).
//
// Every other name is a pasteboard of the service's own, in memory, alive until it is
// released (or the service ends).
//
// Thread-safe: every call may come from any thread.

#include <memory>
#include <string>

#include "deskhand/platform/pasteboard.h"

namespace deskhand::x11 {

// Opens its own connections to the display ("" = $DISPLAY). Throws DisplayError when the
// display cannot be opened.
std::unique_ptr<platform::Pasteboards> makeX11Pasteboards(const std::string& displayName = "");

}  // namespace deskhand::x11
