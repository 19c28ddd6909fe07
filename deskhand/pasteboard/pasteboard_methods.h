#pragma once

// Saving the clipboard into a named pasteboard and putting it back: deep copies, type by type.

#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/platform/pasteboard.h"

namespace deskhand {

class Service;

// One new item per input item, in order, carrying every representation that yields data
// (in the item's type order). An item left without data still counts.
std::vector<platform::NewPasteboardItem> clonePasteboardItems(const std::vector<platform::PasteboardItemRef>& items);

// "pasteboardSnapshot" {"name"} -> {"items"}: the clipboard's items into the named pasteboard.
JsonValue pasteboardSnapshot(Service& service, const JsonObject& params);
// "pasteboardRestore" {"name"} -> {"items"}: the named pasteboard's items back onto the
// clipboard; the named pasteboard is released.
JsonValue pasteboardRestore(Service& service, const JsonObject& params);

}  // namespace deskhand
