#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deskhand::platform {

// One item as a pasteboard holds it: its representations, read on demand. A representation
// can announce a type without being able to provide data for it.
class PasteboardItem {
 public:
  virtual ~PasteboardItem() = default;
  // The item's type identifiers, in the item's order.
  virtual std::vector<std::string> types() const = 0;
  // The bytes of one representation; nullopt when the type yields no data.
  virtual std::optional<std::string> dataForType(const std::string& type) const = 0;
};
using PasteboardItemRef = std::shared_ptr<const PasteboardItem>;

// An item held in memory: (type, data) pairs in order (what a pasteboard serves after the
// service wrote it).
class StoredPasteboardItem final : public PasteboardItem {
 public:
  explicit StoredPasteboardItem(std::vector<std::pair<std::string, std::string>> representations)
      : representations_(std::move(representations)) {}
  std::vector<std::string> types() const override {
    std::vector<std::string> types;
    types.reserve(representations_.size());
    for (const auto& [type, data] : representations_) types.push_back(type);
    return types;
  }
  std::optional<std::string> dataForType(const std::string& type) const override {
    for (const auto& [t, data] : representations_) {
      if (t == type) return data;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> representations_;
};

// A new item built by the service before it is written: (type, data) pairs in order.
struct NewPasteboardItem {
  std::vector<std::pair<std::string, std::string>> representations;

  // Sets the data of a type: replaces the data of a type already set, else appends.
  void setDataForType(std::string data, const std::string& type) {
    for (auto& [t, d] : representations) {
      if (t == type) {
        d = std::move(data);
        return;
      }
    }
    representations.emplace_back(type, std::move(data));
  }
};

// Names one system pasteboard. Obtained from Pasteboards; cheap to copy.
struct PasteboardRef {
  std::string name;
};

// The system's pasteboards: the general pasteboard (the clipboard) and named ones, which are
// system-wide and persist until they are released. Thread-safe: every call may come from any
// thread; the pasteboards are shared with the user and every other application, so contents
// may change between two calls.
class Pasteboards {
 public:
  virtual ~Pasteboards() = default;

  virtual PasteboardRef generalPasteboard() = 0;
  // The pasteboard with this name, created empty if it does not exist yet.
  virtual PasteboardRef pasteboardWithName(const std::string& name) = 0;
  // Its items in order; nullopt when the pasteboard offers no item list.
  virtual std::optional<std::vector<PasteboardItemRef>> pasteboardItems(const PasteboardRef& pasteboard) = 0;
  virtual void clearContents(const PasteboardRef& pasteboard) = 0;
  // Appends the items; false when the pasteboard refused them.
  virtual bool writeObjects(const PasteboardRef& pasteboard, const std::vector<NewPasteboardItem>& items) = 0;
  // Gives a named pasteboard up system-wide; its contents go with it.
  virtual void releaseGlobally(const PasteboardRef& pasteboard) = 0;
};

}  // namespace deskhand::platform
