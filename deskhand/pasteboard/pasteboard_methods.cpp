#include "deskhand/pasteboard/pasteboard_methods.h"

#include "deskhand/base/base64.h"
#include "deskhand/base/utf8.h"
#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/pasteboard/pasteboard_errors.h"

namespace deskhand {

namespace {

std::string pasteboardName(const JsonObject& params, const ErrorCode& code) {
  std::optional<std::string> name = stringParam(params, "name");
  if (!name || name->empty()) throw ServiceError(code);
  return *name;
}

std::vector<platform::PasteboardItemRef> itemsOf(platform::Pasteboards& pasteboards,
                                                 const platform::PasteboardRef& pasteboard) {
  return pasteboards.pasteboardItems(pasteboard).value_or(std::vector<platform::PasteboardItemRef>{});
}

constexpr const char* kPlainTextType = "public.utf8-plain-text";
constexpr const char* kPngType = "public.png";

// The text member of a write, if any: a string of valid UTF-8.
std::optional<std::string> textToWrite(const JsonObject& params) {
  const JsonValue* value = params.if_contains("text");
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw ServiceError(kInvalidClipboardContents, "Invalid clipboard contents: \"text\" must be a string");
  }
  std::string text(value->get_string());
  if (!isValidUtf8(text)) {
    throw ServiceError(kInvalidClipboardContents, "Invalid clipboard contents: \"text\" is not UTF-8");
  }
  return text;
}

// The image member of a write, if any: the bytes of a PNG image, given in base64.
std::optional<std::string> pngToWrite(const JsonObject& params) {
  const JsonValue* value = params.if_contains("pngBase64");
  if (!value || value->is_null()) return std::nullopt;
  std::optional<std::string> bytes = value->is_string() ? base64Decode(value->get_string()) : std::nullopt;
  if (!bytes) {
    throw ServiceError(kInvalidClipboardContents,
                       "Invalid clipboard contents: \"pngBase64\" must be base64 text");
  }
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (!std::string_view(*bytes).starts_with(kPngSignature)) {
    throw ServiceError(kInvalidClipboardContents,
                       "Invalid clipboard contents: \"pngBase64\" is not a PNG image");
  }
  return bytes;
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
  std::string name = pasteboardName(params, kMissingSnapshotName);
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
  std::string name = pasteboardName(params, kMissingRestoreName);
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

JsonValue pasteboardRead(PasteboardSnapshots& snapshots, const JsonObject&) {
  platform::Pasteboards& pasteboards = snapshots.platform().pasteboards;
  JsonArray items;
  for (const platform::PasteboardItemRef& item : itemsOf(pasteboards, pasteboards.generalPasteboard())) {
    JsonObject row;
    JsonArray types;
    if (item) {
      for (const std::string& type : item->types()) {
        types.emplace_back(type);
        if (type == kPlainTextType && !row.contains("text")) {
          if (std::optional<std::string> text = item->dataForType(type)) row["text"] = *text;
        } else if (type == kPngType && !row.contains("pngBase64")) {
          if (std::optional<std::string> png = item->dataForType(type)) {
            row["pngBase64"] = base64Encode(png->data(), png->size());
          }
        }
      }
    }
    row["types"] = std::move(types);
    items.emplace_back(std::move(row));
  }
  return JsonObject{{"items", std::move(items)}};
}

JsonValue pasteboardWrite(PasteboardSnapshots& snapshots, const JsonObject& params) {
  std::optional<std::string> text = textToWrite(params);
  std::optional<std::string> png = pngToWrite(params);
  if (!text && !png) {
    throw ServiceError(kInvalidClipboardContents,
                       "Invalid clipboard contents: give \"text\", \"pngBase64\" or both");
  }
  platform::NewPasteboardItem item;
  if (text) item.setDataForType(*text, kPlainTextType);
  if (png) item.setDataForType(*png, kPngType);

  platform::Pasteboards& pasteboards = snapshots.platform().pasteboards;
  platform::PasteboardRef general = pasteboards.generalPasteboard();
  pasteboards.clearContents(general);
  const bool written = pasteboards.writeObjects(general, {item});

  // Read back: the answer says the clipboard holds what was asked, not that a call returned.
  bool holds = false;
  if (written) {
    std::vector<platform::PasteboardItemRef> items = itemsOf(pasteboards, general);
    holds = items.size() == 1 && items[0];
    for (const auto& [type, data] : item.representations) {
      holds = holds && items[0]->dataForType(type) == data;
    }
  }
  if (!holds) throw ServiceError(kClipboardNotTaken);
  JsonArray types;
  for (const auto& representation : item.representations) types.emplace_back(representation.first);
  return JsonObject{{"items", 1}, {"types", std::move(types)}};
}

void registerPasteboardMethods(MethodRegistry& methods, PasteboardSnapshots& snapshots) {
  methods.addErrors(kPasteboardErrors);
  methods.add("pasteboardRead", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardRead));
  methods.add("pasteboardWrite", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardWrite));
  methods.add("pasteboardSnapshot", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardSnapshot));
  methods.add("pasteboardRestore", RunsOn::callingWorker, kUnguarded, bound(snapshots, pasteboardRestore));
}

}  // namespace deskhand
