#pragma once

// Pasteboards on a GNOME Wayland session, through the clipboard of the service's Mutter
// remote-desktop session (EnableClipboard, SetSelection, SelectionRead, SelectionWrite).
//
// "general" is the clipboard. A write makes the session its owner with the MIME types of the
// item's representations (the home platform's type names map to MIME types by a table); the
// compositor asks for the data when a client pastes (SelectionTransfer) and the facility
// writes it into the descriptor it is given, with a time-out. A write answers true only once
// the compositor has announced the clipboard's new owner as this session with exactly the
// item's MIME types (it refuses a session the reading of its own selection, "Tried to read own
// selection", so the data itself is read back by the tests through another client). Reads of another client's clipboard go through the compositor,
// one type at a time, each with a time-out. The clipboard holds one item.
//
// Every other name is a pasteboard of the service's own, in memory, alive until it is
// released (or the service ends).
//
// Thread-safe: every call may come from any thread.

#include <memory>

#include "deskhand/platform/gnome/mutter_session.h"
#include "deskhand/platform/pasteboard.h"

namespace deskhand::gnome {

// Throws MutterError when the compositor refuses the session its clipboard.
std::unique_ptr<platform::Pasteboards> makeGnomePasteboards(MutterSession& session);

}  // namespace deskhand::gnome
