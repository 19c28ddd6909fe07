#include "deskhand/pasteboard/pasteboard_methods.h"

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

namespace {

std::string pasteboardName(const JsonObject& params, ComputerUseError code) {
  std::optional<std::string> name = stringParam(params, "name");
  if (!name || name->empty()) throw ServiceError(code, "Missing pasteboard name");
  return *name;
}

std::vector<platform::PasteboardItemRef> itemsOf(platform::Pasteboards& pasteboards,
                                                 const platform::PasteboardRef& pasteboard) {
  return pasteboards.pasteboardItems(pasteboard).value_or(std::vector<platform::PasteboardItemRef>{});
}

}  // namespace

std::vector<platform::NewPasteboardItem> clonePasteboardItems(const std::vector<platform::PasteboardItemRef>& items) {
  std::vector<platform::NewPasteboardItem> clones;
  clones.reserve(items.size());
  for (const platform::PasteboardItemRef& item : items) {
    platform::NewPasteboardItem clone;
    if (item) {
      for (const std::string& type : item->types()) {
        std::optional<std::string> data = item->dataForType(type);
        if (data) clone.setDataForType(std::move(*data), type);
      }
    }
    clones.push_back(std::move(clone));
  }
  return clones;
}

void PasteboardSnapshots::saved(const std::string& name, bool empty) {
  MutexLock lock(mutex_);
  if (empty) {
    savedEmpty_.insert(name);
  } else {
    savedEmpty_.erase(name);
  }
}

bool PasteboardSnapshots::takeSavedEmpty(const std::string& name) {
  MutexLock lock(mutex_);
  return savedEmpty_.erase(name) != 0;
}

JsonValue pasteboardSnapshot(PasteboardSnapshots& snapshots, const JsonObject& params) {
  std::string name = pasteboardName(params, ComputerUseError::missingSnapshotName);
  platform::Pasteboards& pasteboards = snapshots.platform().pasteboards;
  platform::PasteboardRef general = pasteboards.generalPasteboard();
  platform::PasteboardRef named = pasteboards.pasteboardWithName(name);
  // The clipboard is copied before the destination is cleared, so that a name that turns out
  // to be the clipboard itself cannot wipe what is being saved.
  std::vector<platform::NewPasteboardItem> clones = clonePasteboardItems(itemsOf(pasteboards, general));
  pasteboards.clearContents(named);
  pasteboards.writeObjects(named, clones);
  snapshots.saved(name, clones.empty());
  return JsonObject{{"items", static_cast<int64_t>(clones.size())}};
}

JsonValue pasteboardRestore(PasteboardSnapshots& snapshots, const JsonObject& params) {
  std::string name = pasteboardName(params, ComputerUseError::missingRestoreName);
  platform::Pasteboards& pasteboards = snapshots.platform().pasteboards;
  platform::PasteboardRef named = pasteboards.pasteboardWithName(name);
  platform::PasteboardRef general = pasteboards.generalPasteboard();
  std::vector<platform::NewPasteboardItem> clones = clonePasteboardItems(itemsOf(pasteboards, named));
  const bool savedEmpty = snapshots.takeSavedEmpty(name);
  if (clones.empty() && !savedEmpty) {
    // Never saved, or already restored: nothing to give back, and the user's clipboard stays.
    // The name, made by the look-up if it did not exist, is given up again.
    pasteboards.releaseGlobally(named);
    return JsonObject{{"items", 0}};
  }
  pasteboards.clearContents(general);
  pasteboards.writeObjects(general, clones);
  pasteboards.releaseGlobally(named);
  return JsonObject{{"items", static_cast<int64_t>(clones.size())}};
}

void registerPasteboardMethods(MethodRegistry& methods, PasteboardSnapshots& snapshots) {
  methods.add("pasteboardSnapshot", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardSnapshot));
  methods.add("pasteboardRestore", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardRestore));
}

}  // namespace deskhand
