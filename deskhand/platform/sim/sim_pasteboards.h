#pragma once

#include "deskhand/platform/pasteboard.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// The world's "pasteboards": "general" is the clipboard, every other name a named pasteboard.
// Items read out are copies taken at the time of the read.
class SimPasteboards final : public platform::Pasteboards {
 public:
  explicit SimPasteboards(SimDesktop& desktop) : desktop_(desktop) {}

  platform::PasteboardRef generalPasteboard() override;
  platform::PasteboardRef pasteboardWithName(const std::string& name) override;
  std::optional<std::vector<platform::PasteboardItemRef>> pasteboardItems(
      const platform::PasteboardRef& pasteboard) override;
  void clearContents(const platform::PasteboardRef& pasteboard) override;
  bool writeObjects(const platform::PasteboardRef& pasteboard,
                    const std::vector<platform::NewPasteboardItem>& items) override;
  void releaseGlobally(const platform::PasteboardRef& pasteboard) override;

 private:
  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
