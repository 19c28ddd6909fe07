/*
 * Answers pasteboard calls from the world's map of names to item lists. A PasteboardRef is built
 * from a name alone, so each operation looks the board up again inside withWorld, and a released
 * board simply reads as empty. Writing appends, so a caller that wants to replace the content
 * calls clearContents first.
 */
#include "deskhand/platform/sim/sim_pasteboards.h"

namespace deskhand::sim {

namespace {

constexpr const char* kGeneral = "general";

class SimPasteboardItem final : public platform::PasteboardItem {
 public:
  explicit SimPasteboardItem(sim::PasteboardItem item) : item_(std::move(item)) {}

  std::vector<std::string> types() const override {
    std::vector<std::string> types;
    for (const Representation& r : item_) types.push_back(r.type);
    return types;
  }
  std::optional<std::string> dataForType(const std::string& type) const override {
    for (const Representation& r : item_) {
      if (r.type == type) return r.data;  // the first representation of a type answers
    }
    return std::nullopt;
  }

 private:
  sim::PasteboardItem item_;
};

}  // namespace

platform::PasteboardRef SimPasteboards::generalPasteboard() { return {kGeneral}; }

platform::PasteboardRef SimPasteboards::pasteboardWithName(const std::string& name) {
  // An existing board keeps its items, so asking for the same name twice leads to the same
  // content.
  desktop_.withWorld([&](World& world) { world.pasteboards.try_emplace(name); });
  return {name};
}

std::optional<std::vector<platform::PasteboardItemRef>> SimPasteboards::pasteboardItems(
    const platform::PasteboardRef& pasteboard) {
  // The items are copied out, so building the refs below no longer touches the world. An unknown
  // name gives an empty list and ends up as nullopt, just like a known but empty board.
  std::vector<PasteboardItem> items = desktop_.withWorld([&](World& world) {
    auto it = world.pasteboards.find(pasteboard.name);
    return it == world.pasteboards.end() ? std::vector<PasteboardItem>{} : it->second;
  });
  // Like the platform, an empty pasteboard has no item list at all.
  if (items.empty()) return std::nullopt;
  std::vector<platform::PasteboardItemRef> refs;
  refs.reserve(items.size());
  for (PasteboardItem& item : items) refs.push_back(std::make_shared<SimPasteboardItem>(std::move(item)));
  return refs;
}

void SimPasteboards::clearContents(const platform::PasteboardRef& pasteboard) {
  // Indexing creates a missing board, so clearing an unknown name leaves an empty board behind.
  desktop_.withWorld([&](World& world) { world.pasteboards[pasteboard.name].clear(); });
}

bool SimPasteboards::writeObjects(const platform::PasteboardRef& pasteboard,
                                  const std::vector<platform::NewPasteboardItem>& items) {
  // Converted before entering the world, where the finished items are only moved. Representations
  // keep their order, which matters because dataForType answers with the first match.
  std::vector<PasteboardItem> converted;
  converted.reserve(items.size());
  for (const platform::NewPasteboardItem& item : items) {
    PasteboardItem out;
    for (const auto& [type, data] : item.representations) out.push_back(Representation{type, data});
    converted.push_back(std::move(out));
  }
  desktop_.withWorld([&](World& world) {
    auto& board = world.pasteboards[pasteboard.name];
    for (PasteboardItem& item : converted) board.push_back(std::move(item));
  });
  return true;
}

void SimPasteboards::releaseGlobally(const platform::PasteboardRef& pasteboard) {
  // The clipboard itself cannot go away.
  if (pasteboard.name == kGeneral) return;
  // Releasing an unknown name does nothing, and a later write to a released name creates the board
  // anew.
  desktop_.withWorld([&](World& world) { world.pasteboards.erase(pasteboard.name); });
}

}  // namespace deskhand::sim
