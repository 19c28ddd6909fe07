/*
 * Draws a schematic picture of a simulated window from what the world says about it.
 * windowPictureOf gathers the frame, title and labelled element boxes into a WindowPicture, and
 * renderWindowPicture paints that into a caller's RGBA buffer without needing the world again.
 * Painting goes from back to front: background, title bar, parent boxes before their children, and
 * the window outline last. All drawing ends in Canvas::fill, which clips to the buffer, so the
 * other steps may compute coordinates outside it.
 */
#include "deskhand/platform/sim/sim_window_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace deskhand::sim {

namespace {

// 5x7 glyphs for ' ' to '_' (lower case is drawn in upper case), one byte per row, bit 4 the
// leftmost column.
constexpr uint8_t kGlyphs[64][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // '!'
    {0x0a, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00},  // '"'
    {0x0a, 0x0a, 0x1f, 0x0a, 0x1f, 0x0a, 0x0a},  // '#'
    {0x04, 0x0f, 0x14, 0x0e, 0x05, 0x1e, 0x04},  // '$'
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // '%'
    {0x0c, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0d},  // '&'
    {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},  // "'"
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // '('
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // ')'
    {0x00, 0x04, 0x15, 0x0e, 0x15, 0x04, 0x00},  // '*'
    {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00},  // '+'
    {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08},  // ','
    {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00},  // '-'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c},  // '.'
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // '/'
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // '0'
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // '1'
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // '2'
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // '3'
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // '4'
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // '5'
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // '6'
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // '7'
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // '8'
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // '9'
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00},  // ':'
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x04, 0x08},  // ';'
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // '<'
    {0x00, 0x00, 0x1f, 0x00, 0x1f, 0x00, 0x00},  // '='
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // '>'
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // '?'
    {0x0e, 0x11, 0x01, 0x0d, 0x15, 0x15, 0x0e},  // '@'
    {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11},  // 'A'
    {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e},  // 'B'
    {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e},  // 'C'
    {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c},  // 'D'
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f},  // 'E'
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10},  // 'F'
    {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f},  // 'G'
    {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11},  // 'H'
    {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 'I'
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c},  // 'J'
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // 'K'
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f},  // 'L'
    {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11},  // 'M'
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // 'N'
    {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e},  // 'O'
    {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10},  // 'P'
    {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d},  // 'Q'
    {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11},  // 'R'
    {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e},  // 'S'
    {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // 'T'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e},  // 'U'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04},  // 'V'
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a},  // 'W'
    {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11},  // 'X'
    {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04},  // 'Y'
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f},  // 'Z'
    {0x0e, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0e},  // '['
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // '\\'
    {0x0e, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0e},  // ']'
    {0x04, 0x0a, 0x11, 0x00, 0x00, 0x00, 0x00},  // '^'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f},  // '_'
};

struct Rgb {
  uint8_t r, g, b;
};

// Copying the bytes instead of shifting them puts red, green, blue and alpha in this order in
// memory on any byte order. Pixels are fully opaque.
uint32_t pixelOf(Rgb c) {
  const uint8_t bytes[4] = {c.r, c.g, c.b, 255};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Only the fractional part of h counts, and s and v run from 0 to 1. For h = 0.5 and s = v = 1,
// the scaled h is 3, so i = 3, f = 0, p = 0 and q = 1, which gives (0, 255, 255).
Rgb hsv(double h, double s, double v) {
  h = (h - std::floor(h)) * 6;
  // The fraction of a tiny negative hue can round up to exactly 1, which makes h 6; the remainder
  // brings it back to sector 0.
  int i = static_cast<int>(h) % 6;
  double f = h - std::floor(h);
  double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  double r = v, g = t, b = p;
  switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  // Adding 0.5 rounds to the nearest integer, and the clamp keeps the value in range for the cast:
  // 1.0 becomes 255.5 and then 255.
  auto byte = [](double x) { return static_cast<uint8_t>(std::clamp(x * 255 + 0.5, 0.0, 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

// Draws into a buffer it does not own. The buffer must hold `height` rows of `bytesPerRow` bytes,
// aligned for 32-bit access, with at least four bytes for each pixel of the width. Padding after
// the last pixel of a row is left untouched.
class Canvas {
 public:
  Canvas(uint8_t* rgba, size_t bytesPerRow, int64_t width, int64_t height)
      : base_(rgba), stride_(bytesPerRow), width_(width), height_(height) {}

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

  // Fills [x0, x1) x [y0, y1), clipped to the canvas.
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t pixel) {
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, width_), y1 = std::min(y1, height_);
    // Empty, inverted and wholly outside rectangles draw nothing, and callers rely on this instead
    // of checking for themselves.
    if (x0 >= x1 || y0 >= y1) return;
    for (int64_t y = y0; y < y1; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(base_ + static_cast<size_t>(y) * stride_);
      std::fill(row + x0, row + x1, pixel);
    }
  }

  // The outline lies inside the rectangle as long as that is at least t wide and high. The corners
  // are painted twice, which does not show because the pixels replace each other.
  void stroke(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t t, uint32_t pixel) {
    fill(x0, y0, x1, y0 + t, pixel);
    fill(x0, y1 - t, x1, y1, pixel);
    fill(x0, y0, x0 + t, y1, pixel);
    fill(x1 - t, y0, x1, y1, pixel);
  }

  // Fills one span per row, measured at the row's centre. With cx = cy = r = 2, row 0 has dy =
  // -1.5 and dx = 1.32, so it covers x from 1 up to but not including 3; row 1 has dy = -0.5 and
  // dx = 1.94 and covers 0 up to 4.
  void disc(double cx, double cy, double r, uint32_t pixel) {
    int64_t y0 = static_cast<int64_t>(std::floor(cy - r)), y1 = static_cast<int64_t>(std::ceil(cy + r));
    for (int64_t y = y0; y <= y1; ++y) {
      double dy = y + 0.5 - cy;
      // Rows that miss the circle are skipped, which also keeps the square root's argument from
      // going negative.
      if (dy * dy > r * r) continue;
      double dx = std::sqrt(r * r - dy * dy);
      fill(static_cast<int64_t>(std::lround(cx - dx)), y, static_cast<int64_t>(std::lround(cx + dx)), y + 1, pixel);
    }
  }

  // Text in the 5x7 font with cells of `cell` pixels, from (x, y), clipped to x < xLimit.
  void text(const std::string& s, int64_t x, int64_t y, int64_t cell, int64_t xLimit, uint32_t pixel) {
    for (unsigned char c : s) {
      // A character that does not fit completely ends the text, so none is cut in half.
      if (x + 5 * cell > xLimit) return;
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      // Keeps the index below within the 64 glyphs. The text is taken byte by byte, so a character
      // of two UTF-8 bytes shows as two question marks.
      if (c < 0x20 || c >= 0x60) c = '?';
      const uint8_t* glyph = kGlyphs[c - 0x20];
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (glyph[row] & (0x10 >> col)) {
            fill(x + col * cell, y + row * cell, x + (col + 1) * cell, y + (row + 1) * cell, pixel);
          }
        }
      }
      // Five columns of glyph and one blank column between characters.
      x += 6 * cell;
    }
  }

 private:
  uint8_t* base_;
  size_t stride_;
  int64_t width_;
  int64_t height_;
};

// Text of an element as a person would see it on screen: secure fields show bullets.
std::string labelOf(const SimElement& e) {
  // Strings and integers are turned into text; a missing attribute or one of another type counts
  // as empty.
  auto str = [&](const char* name) -> std::string {
    auto it = e.attributes.find(name);
    if (it == e.attributes.end()) return "";
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (auto* i = std::get_if<int64_t>(&it->second)) return std::to_string(*i);
    return "";
  };
  // The title wins over the value, and the value over the description.
  std::string title = str("AXTitle");
  if (!title.empty()) return title;
  std::string value = str("AXValue");
  if (!value.empty()) {
    // Either the role or the subrole is enough to mask the value. At most 12 asterisks are drawn,
    // so a value of 30 bytes looks the same as one of 12.
    if (str("AXSubrole") == "AXSecureTextField" || str("AXRole") == "AXSecureTextField") {
      return std::string(std::min<size_t>(value.size(), 12), '*');
    }
    return value;
  }
  return str("AXDescription");
}

// Both attributes must be present with the right type; otherwise the element gets no box of its
// own.
std::optional<Rect> frameOf(const SimElement& e) {
  auto p = e.attributes.find("AXPosition");
  auto s = e.attributes.find("AXSize");
  if (p == e.attributes.end() || s == e.attributes.end()) return std::nullopt;
  auto* point = std::get_if<Point>(&p->second);
  auto* size = std::get_if<Size>(&s->second);
  if (!point || !size) return std::nullopt;
  return Rect{*point, *size};
}

// Walks the children depth first and appends a child's box before those of its descendants, so
// that painting in list order puts inner elements on top. The depth starts at 0 for the children
// of the first node.
void collectBoxes(const World& world, NodeId node, int depth, std::set<NodeId>& seen,
                  std::vector<WindowPicture::Box>& boxes) {
  // The visited set ends the recursion when child lists form a cycle. The box limit is tested on
  // entry only, so the child list being walked can still carry the count beyond 5000.
  if (node >= world.elements.size() || !seen.insert(node).second || boxes.size() >= 5000) return;
  const SimElement& e = world.elements[node];
  auto children = e.attributes.find("AXChildren");
  if (children == e.attributes.end()) return;
  auto* list = std::get_if<ElementList>(&children->second);
  if (!list) return;
  for (NodeId child : list->nodes) {
    if (child >= world.elements.size() || seen.count(child)) continue;
    const SimElement& c = world.elements[child];
    // A child without a frame adds no box, but its own children are still visited.
    if (auto frame = frameOf(c)) boxes.push_back({*frame, labelOf(c), depth});
    collectBoxes(world, child, depth + 1, seen, boxes);
  }
}

// Rejects NaN, infinities and magnitudes of 1e9 or more, which could overflow when they are scaled
// and rounded to integers.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < 1e9; }

}  // namespace

std::optional<WindowPicture> windowPictureOf(const World& world, uint32_t windowId) {
  for (const SimWindow& window : world.windows) {
    // Doubles hold every 32-bit number exactly, so this comparison loses nothing. The first window
    // with the id decides: if its bounds are unusable, the result is empty and later windows are
    // not tried.
    if (!window.id || !window.id->is_number() || window.id->to_number<double>() != windowId) continue;
    if (!window.bounds || !window.bounds->is_object()) return std::nullopt;
    const auto& b = window.bounds->get_object();
    double v[4];
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
      const auto* member = b.if_contains(keys[i]);
      if (!member || !member->is_number()) return std::nullopt;
      v[i] = member->to_number<double>();
      if (!usable(v[i])) return std::nullopt;
    }
    WindowPicture picture;
    picture.windowId = windowId;
    picture.frame = Rect{{v[0], v[1]}, {v[2], v[3]}};
    if (window.title && window.title->is_string()) picture.title = std::string(window.title->get_string());
    for (NodeId node = 0; node < world.elements.size(); ++node) {
      const SimElement& e = world.elements[node];
      // The first living element that carries this window number supplies the content; elements
      // without a number never match.
      if (e.dead || e.windowNumber != windowId) continue;
      // A window without a title of its own borrows the label of that element.
      if (picture.title.empty()) picture.title = labelOf(e);
      std::set<NodeId> seen;
      collectBoxes(world, node, 0, seen, picture.boxes);
      break;
    }
    return picture;
  }
  return std::nullopt;
}

void renderWindowPicture(const WindowPicture& picture, uint32_t width, uint32_t height, uint8_t* rgba,
                         size_t bytesPerRow) {
  if (width == 0 || height == 0) return;
  Canvas canvas(rgba, bytesPerRow, width, height);
  // The colour depends on the window number alone, so a window keeps it from one picture to the
  // next, while neighbouring numbers land far apart: 1 gives 0.618, 2 gives 0.236 and 3 gives
  // 0.854.
  const double hue = std::fmod(picture.windowId * 0.6180339887, 1.0);
  const uint32_t background = pixelOf(hsv(hue, 0.12, 0.97));
  const uint32_t titleBar = pixelOf(hsv(hue, 0.45, 0.85));
  const uint32_t ink = pixelOf({32, 32, 36});
  const uint32_t edge = pixelOf(hsv(hue, 0.55, 0.45));
  const uint32_t fills[2] = {pixelOf(hsv(hue, 0.22, 0.93)), pixelOf(hsv(hue, 0.08, 1.0))};

  // A width or height that is zero or negative counts as 1, which keeps the divisions below
  // defined.
  const double fw = picture.frame.size.width > 0 ? picture.frame.size.width : 1;
  const double fh = picture.frame.size.height > 0 ? picture.frame.size.height : 1;
  // Pixels per world unit on each axis: a frame 400 wide drawn 800 pixels wide gives sx = 2, and a
  // point 10 units from the left edge lands on pixel 20.
  const double sx = width / fw, sy = height / fh;
  auto px = [&](double x) { return static_cast<int64_t>(std::lround((x - picture.frame.origin.x) * sx)); };
  auto py = [&](double y) { return static_cast<int64_t>(std::lround((y - picture.frame.origin.y) * sy)); };
  // At least one pixel, so outlines survive when the picture is much smaller than the window.
  const int64_t line = std::max<int64_t>(1, std::lround(std::min(sx, sy)));

  canvas.fill(0, 0, width, height, background);

  // Title bar with the three window buttons, the title and the window number.
  const int64_t bar = std::lround(28 * sy);
  canvas.fill(0, 0, width, bar, titleBar);
  canvas.fill(0, bar - line, width, bar, edge);
  const double r = 6 * std::min(sx, sy);
  const Rgb buttons[3] = {{237, 106, 94}, {245, 191, 79}, {98, 197, 84}};
  for (int i = 0; i < 3; ++i) canvas.disc((20 + 20 * i) * sx, 14 * sy, r, pixelOf(buttons[i]));
  // Whole pixels per font cell: 2 at scale 1, 4 at scale 2 and never less than 1.
  const int64_t titleCell = std::max<int64_t>(1, static_cast<int64_t>(std::floor(2.4 * std::min(sx, sy))));
  std::string caption = picture.title + "  #" + std::to_string(picture.windowId);
  int64_t captionWidth = static_cast<int64_t>(caption.size()) * 6 * titleCell;
  // Centred, but starting no further left than 80 units, clear of the buttons, the last of which
  // ends at 66. A caption that is too long loses characters at its right end.
  int64_t captionX = std::max<int64_t>(std::lround(80 * sx), (static_cast<int64_t>(width) - captionWidth) / 2);
  canvas.text(caption, captionX, (bar - 7 * titleCell) / 2, titleCell, width, ink);

  // The elements: filled boxes, outlined, with their text.
  for (const WindowPicture::Box& box : picture.boxes) {
    if (!usable(box.frame.origin.x) || !usable(box.frame.origin.y) || !usable(box.frame.size.width) ||
        !usable(box.frame.size.height)) {
      continue;
    }
    int64_t x0 = px(box.frame.origin.x), y0 = py(box.frame.origin.y);
    // The far edges are mapped on their own instead of adding a scaled width, so boxes that touch
    // in the world also touch in the picture.
    int64_t x1 = px(box.frame.origin.x + box.frame.size.width), y1 = py(box.frame.origin.y + box.frame.size.height);
    // Drops boxes with no area and those that shrink to less than a pixel.
    if (x1 <= x0 || y1 <= y0) continue;
    // The fill alternates with the depth, so a box stands out from the one it is nested in.
    canvas.fill(x0, y0, x1, y1, fills[box.depth % 2]);
    canvas.stroke(x0, y0, x1, y1, line, edge);
    if (box.label.empty()) continue;
    // Starts from the scale and shrinks until seven rows and a margin fit. At scale 2 the cell
    // starts at 3 and the line is 2, so in a box 24 pixels high 21 + 8 is too much, while a cell
    // of 2 needs 14 + 8 = 22 and fits.
    int64_t cell = std::max<int64_t>(1, static_cast<int64_t>(std::floor(1.6 * std::min(sx, sy))));
    while (cell > 1 && 7 * cell + 4 * line > y1 - y0) --cell;
    // Even the smallest cell can be too tall; such a box stays without text. The margin asked for
    // here is half of the one above, so a tight label is still drawn.
    if (7 * cell + 2 * line > y1 - y0) continue;
    int64_t pad = std::lround(4 * sx);
    // Centred vertically but at least one pixel below the top outline, and ended before the right
    // one so that the text does not paint over it.
    canvas.text(box.label, x0 + line + pad, y0 + std::max(line + 1, (y1 - y0 - 7 * cell) / 2), cell, x1 - line, ink);
  }

  // The window's own frame.
  canvas.stroke(0, 0, width, height, line, pixelOf({64, 64, 70}));
}

}  // namespace deskhand::sim
