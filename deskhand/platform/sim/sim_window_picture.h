#pragma once

// The picture the simulated desktop shows for a window: a deterministic drawing of what the
// world says the window is, so that a screenshot can be checked by eye against the tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/platform/sim/world.h"

namespace deskhand::sim {

struct WindowPicture {
  uint32_t windowId = 0;
  Rect frame;         // the window's bounds, global points
  std::string title;  // shown in the title bar, with the window number
  struct Box {
    Rect frame;         // global points
    std::string label;  // title, value (masked for secure fields) or description
    int depth = 0;
  };
  std::vector<Box> boxes;  // the window's elements below the window, in tree order
};

// What to draw for a window-server window; nullopt when the world has no such window or its
// bounds are unusable. Call with the world's mutex held.
std::optional<WindowPicture> windowPictureOf(const World& world, uint32_t windowId);

// Draws the picture scaled to width x height pixels into RGBA rows (alpha 255).
void renderWindowPicture(const WindowPicture& picture, uint32_t width, uint32_t height, uint8_t* rgba,
                         size_t bytesPerRow);

}  // namespace deskhand::sim
