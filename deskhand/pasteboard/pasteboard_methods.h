#pragma once

// Saving the clipboard into a named pasteboard and putting it back: deep copies, type by type.

#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/pasteboard.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// One new item per input item, in order, carrying every representation that yields data
// (in the item's type order). An item left without data still counts.
std::vector<platform::NewPasteboardItem> clonePasteboardItems(const std::vector<platform::PasteboardItemRef>& items);

// "pasteboardSnapshot" {"name"} -> {"items"}: the clipboard's items into the named pasteboard.
JsonValue pasteboardSnapshot(platform::Platform& platform, const JsonObject& params);
// "pasteboardRestore" {"name"} -> {"items"}: the named pasteboard's items back onto the
// clipboard; the named pasteboard is released.
JsonValue pasteboardRestore(platform::Platform& platform, const JsonObject& params);

// Rows "pasteboardSnapshot", "pasteboardRestore".
void registerPasteboardMethods(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
