/*
 * Takes a picture of one window or of a part of it and returns the image with a caption and
 * structured data. screenshot decides from the arguments which window and region are meant. An
 * element path is turned into a box and then a region, a window number goes straight to capture,
 * and an application goes through withWindow to find its window first. All routes end in capture,
 * which makes the call and builds the result.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// region: points from the window's top left corner; taken at the window's own density.
void capture(const CallPtr& call, int64_t windowId, std::optional<JsonObject> region = std::nullopt) {
  const JsonObject& args = call->args();
  // The default format depends on the region: a part is taken as png, a whole window as jpeg. An
  // explicit "format" wins in both cases.
  const bool png = region ? text(args, "format", "png") == "png" : text(args, "format", "jpeg") == "png";
  JsonObject params{{"windowId", windowId}, {"maxWidth", integer(args, "maxWidth", 1280)}, {"guiCapture", png}};
  if (region) params["region"] = *region;
  call->method("captureWindow", std::move(params), [call, windowId, region](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    const std::string mediaType = text(r, "mediaType");
    // Width and height are copied because the caption below reads them again.
    JsonObject structured{{"windowId", windowId}, {"width", r["width"]}, {"height", r["height"]}, {"mediaType", mediaType}};
    std::string caption = "Window " + std::to_string(windowId) + ": " + formatNumber(r["width"]) + "x" +
        formatNumber(r["height"]) + " " + mediaType;
    if (region) {
      structured["region"] = *region;
      caption += " of the part at " + frameText(*region) + " (window points, at full resolution)";
    }
    JsonObject image;  // member by member: the image data is moved, not copied
    image.emplace("type", "image");
    image.emplace("data", std::move(r["dataBase64"]));
    image.emplace("mimeType", mediaType);
    JsonArray content;
    content.emplace_back(std::move(image));
    content.emplace_back(JsonObject{{"type", "text"}, {"text", std::move(caption)}});
    JsonObject result;
    // The result is assembled here and passed to finish, because its content holds an image next
    // to the text.
    result.emplace("content", std::move(content));
    result.emplace("structuredContent", std::move(structured));
    call->finish(std::move(result));
  });
}

// Both conditions are needed: a window on another layer than 0 is passed over even while it is on
// screen.
bool onScreenWindow(const JsonObject& window) {
  return boolParam(window, "onScreen").value_or(false) && number(window, "layer") == 0;
}

// Left and top edges belong to the window, right and bottom edges do not. With x 100 and w 50,
// 149.5 is inside and 150 is outside, so a point on the border between two adjoining windows falls
// in just one.
bool contains(const JsonObject& window, double x, double y) {
  return x >= number(window, "x") && y >= number(window, "y") && x < number(window, "x") + number(window, "w") &&
      y < number(window, "y") + number(window, "h");
}

// The application's window to picture: the one "windowId" names, else the main one (the
// front-most ordinary window on screen), else with a box the one that holds its middle.
void withWindow(const CallPtr& call, const JsonObject* box, std::function<void(const JsonObject&)> then) {
  const JsonObject& args = call->args();
  // A window number on its own asks without application parameters, as there is no application to
  // narrow the list to.
  JsonObject params = has(args, "windowId") && !has(args, "app") && !has(args, "pid") ? JsonObject{} : appParams(args);
  // The box is copied because the caller's pointer may no longer be valid when the callback runs.
  call->method("windowServerWindows", std::move(params), [call, box = box ? std::optional<JsonObject>(*box) : std::nullopt,
                                                          then](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& args = call->args();
    const JsonObject* chosen = nullptr;
    // The first match wins, so getting the front-most window depends on the rows arriving front to
    // back.
    for (const JsonValue& w : outcome.result->at("windows").as_array()) {
      const JsonObject& window = w.as_object();
      // A window number overrides the other tests: neither the layer, the on-screen flag nor the
      // box is looked at. Otherwise a box at 100,200 sized 40x20 is tested by its middle, 120,210.
      if (has(args, "windowId")) {
        if (number(window, "id") == integer(args, "windowId", 0)) chosen = &window;
      } else if (onScreenWindow(window) &&
                 (!box || contains(window, number(*box, "x") + number(*box, "w") / 2, number(*box, "y") + number(*box, "h") / 2))) {
        chosen = &window;
      }
      if (chosen) break;
    }
    // The failure text follows the way the window was looked for: by number, by element, or as the
    // main window.
    if (!chosen) {
      return call->fail(has(args, "windowId") ? "Window " + std::to_string(integer(args, "windowId", 0)) +
                                                    " is not on screen or no longer exists. list_windows shows the windows there are."
                        : box ? std::string("No window of the application holds that element on screen.")
                              : std::string("The application has no window on screen; list_windows shows what it has."));
    }
    // chosen points into outcome.result and is valid only while this callback runs. Code in then
    // must copy what it needs before starting another call, as both callers here do.
    then(*chosen);
  });
}

void screenshot(const CallPtr& call) {
  const JsonObject& args = call->args();
  // The path is handled first and returns by itself, so the region logic below never sees one.
  if (has(args, "path")) {
    if (has(args, "region")) return call->fail("Give \"path\" or \"region\", not both.");
    if (needsApp(call)) return;
    return withElementBox(call, [call](const JsonObject& box) {
      withWindow(call, &box, [call, box](const JsonObject& window) {
        // The element's box is in screen points while capture wants points from the window's
        // corner. An element at 500,300 in a window at 400,250 gives a region at 100,50; the size
        // stays the same.
        JsonObject region{{"x", number(box, "x") - number(window, "x")}, {"y", number(box, "y") - number(window, "y")},
                          {"w", number(box, "w")}, {"h", number(box, "h")}};
        capture(call, static_cast<int64_t>(number(window, "id")), std::move(region));
      });
    });
  }
  std::optional<JsonObject> region;
  if (has(args, "region")) region = args.at("region").as_object();
  // With a number no window list is fetched, and "app" or "pid" given beside it are not consulted.
  if (has(args, "windowId") && !region) return capture(call, integer(args, "windowId", 0));
  if (!has(args, "windowId") && !has(args, "app") && !has(args, "pid")) {
    return call->fail("Say which window: give \"windowId\" (from list_windows), or \"app\" or \"pid\" for its main window.");
  }
  if (has(args, "windowId")) return capture(call, integer(args, "windowId", 0), region);
  // Only "app" or "pid" is left at this point. A null box asks for the main window, and a region,
  // if given, is passed on unchanged because it is already relative to the window.
  withWindow(call, nullptr, [call, region](const JsonObject& window) {
    capture(call, static_cast<int64_t>(number(window, "id")), region);
  });
}

// The default width and the default formats described here are set in capture and must be kept in
// step with it.
constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "windowId": {"type": "integer", "minimum": 1, "description": "The window's number from list_windows."},
  )" DESKHAND_APP_PROPERTIES R"(,
  "region": {"type": "object", "description": "Only this part of the window, in points from its top left corner, at full resolution (a zoom: small text stays readable; png unless format says jpeg).",
    "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number", "minimum": 1}, "h": {"type": "number", "minimum": 1}},
    "required": ["x", "y", "w", "h"], "additionalProperties": false},
  "path": {"type": "string", "minLength": 1, "description": "Only this element (a path from read_tree or find_elements, with app or pid), at full resolution."},
  "format": {"type": "string", "enum": ["jpeg", "png"], "description": "jpeg (default for a whole window): scaled to maxWidth; png: lossless at the screen's own pixel density."},
  "maxWidth": {"type": "integer", "minimum": 1, "maximum": $maxCaptureWidth, "description": "Largest width in pixels for jpeg (default 1280)."}
  }, "additionalProperties": false})";

// "region" is not required, as it is present only when part of a window was pictured.
constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"windowId": {"type": "integer"}, "width": {"type": "integer"},
      "height": {"type": "integer"}, "mediaType": {"type": "string"}, "region": {"type": "object"}},
      "required": ["windowId", "width", "height", "mediaType"]})";

}  // namespace

// clang-format off
extern const Tool kScreenshotTool{
    "screenshot", "Screenshot a window",
    "A picture of one window, even when covered: by \"windowId\" (list_windows), or the main window of \"app\" / "
     "\"pid\". With \"region\" or an element's \"path\": only that part, at full resolution.",
    kInputSchema, kOutputSchema, true, false, true, screenshot};
// clang-format on

}  // namespace deskhand::mcp
