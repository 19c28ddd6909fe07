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

JsonValue pasteboardSnapshot(platform::Platform& platform, const JsonObject& params) {
  std::string name = pasteboardName(params, ComputerUseError::missingSnapshotName);
  platform::Pasteboards& pasteboards = platform.pasteboards;
  platform::PasteboardRef general = pasteboards.generalPasteboard();
  platform::PasteboardRef named = pasteboards.pasteboardWithName(name);
  // The clipboard is copied before the destination is cleared, so that a name that turns out
  // to be the clipboard itself cannot wipe what is being saved.
  std::vector<platform::NewPasteboardItem> clones = clonePasteboardItems(itemsOf(pasteboards, general));
  pasteboards.clearContents(named);
  pasteboards.writeObjects(named, clones);
  return JsonObject{{"items", static_cast<int64_t>(clones.size())}};
}

JsonValue pasteboardRestore(platform::Platform& platform, const JsonObject& params) {
  std::string name = pasteboardName(params, ComputerUseError::missingRestoreName);
  platform::Pasteboards& pasteboards = platform.pasteboards;
  platform::PasteboardRef named = pasteboards.pasteboardWithName(name);
  platform::PasteboardRef general = pasteboards.generalPasteboard();
  std::vector<platform::NewPasteboardItem> clones = clonePasteboardItems(itemsOf(pasteboards, named));
  pasteboards.clearContents(general);
  pasteboards.writeObjects(general, clones);
  pasteboards.releaseGlobally(named);
  return JsonObject{{"items", static_cast<int64_t>(clones.size())}};
}

void registerPasteboardMethods(MethodRegistry& methods, platform::Platform& platform) {
  methods.add("pasteboardSnapshot", RunsOn::callingWorker, kUnguarded, bound(platform, pasteboardSnapshot));
  methods.add("pasteboardRestore", RunsOn::callingWorker, kUnguarded, bound(platform, pasteboardRestore));
}

}  // namespace deskhand
