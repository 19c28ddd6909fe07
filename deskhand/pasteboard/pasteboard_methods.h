#pragma once

// Saving the clipboard into a named pasteboard and putting it back: deep copies, type by type.

#include <set>
#include <string>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/pasteboard.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// One new item per input item, in order, carrying every representation that yields data
// (in the item's type order). An item left without data still counts.
std::vector<platform::NewPasteboardItem> clonePasteboardItems(const std::vector<platform::PasteboardItemRef>& items);

// The feature's state. The system cannot tell a named pasteboard saved from an empty clipboard
// from one that was never made, or that a restore already consumed: all three hold no item.
// So the feature remembers the names under which it saved an empty clipboard and has not
// restored since; a restore of any other name that holds nothing leaves the clipboard alone.
// (Clearing the clipboard then, as an empty restore otherwise does, would let a typo or a
// retried restore wipe the user's copy.) Thread-safe: the methods run on the requests' workers.
class PasteboardSnapshots {
 public:
  explicit PasteboardSnapshots(platform::Platform& platform) : platform_(platform) {}

  platform::Platform& platform() { return platform_; }
  // A snapshot was saved under name; empty: it holds no item.
  void saved(const std::string& name, bool empty);
  // Whether an empty snapshot was saved under name and not restored since; forgets it.
  bool takeSavedEmpty(const std::string& name);

 private:
  platform::Platform& platform_;
  Mutex mutex_;
  std::set<std::string> savedEmpty_ GUARDED_BY(mutex_);
};

// "pasteboardSnapshot" {"name"} -> {"items"}: the clipboard's items into the named pasteboard.
JsonValue pasteboardSnapshot(PasteboardSnapshots& snapshots, const JsonObject& params);
// "pasteboardRestore" {"name"} -> {"items"}: the named pasteboard's items back onto the
// clipboard; the named pasteboard is released. A name that holds nothing and was not saved
// empty by this process (never saved, or already restored) leaves the clipboard as it is and
// answers {"items": 0}; a saved empty clipboard restores as empty.
JsonValue pasteboardRestore(PasteboardSnapshots& snapshots, const JsonObject& params);

// "pasteboardRead" {} -> {"items": [{"types", "text"?, "pngBase64"?}]}: what the clipboard
// holds, item by item: every item's types, its plain text and its PNG image where it has them.
JsonValue pasteboardRead(PasteboardSnapshots& snapshots, const JsonObject& params);
// "pasteboardWrite" {"text"?, "pngBase64"?} -> {"items": 1, "types"}: the clipboard's contents
// replaced by one item holding the text and/or the image, then read back: an answer means the
// clipboard holds exactly that (code 50 otherwise; code 49 for contents that are not text or a
// PNG image in base64).
JsonValue pasteboardWrite(PasteboardSnapshots& snapshots, const JsonObject& params);

// The feature's rows and failures. The state outlives the table.
void registerPasteboardMethods(MethodRegistry& methods, PasteboardSnapshots& snapshots);

}  // namespace deskhand
