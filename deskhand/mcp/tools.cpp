#include "deskhand/mcp/tools.h"

#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "deskhand/core/params.h"
#include "deskhand/mcp/key_codes.h"

namespace deskhand::mcp {

namespace {

using CallPtr = std::shared_ptr<ToolCall>;

// ---- Argument helpers ----

bool has(const JsonObject& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && !it->value().is_null();
}

std::string text(const JsonObject& args, std::string_view key, std::string fallback = "") {
  return stringParam(args, key).value_or(std::move(fallback));
}

int64_t integer(const JsonObject& args, std::string_view key, int64_t fallback) {
  if (!has(args, key)) return fallback;
  return static_cast<int64_t>(std::trunc(number(args, key)));
}

void copyIf(const JsonObject& from, JsonObject& to, std::string_view key) {
  if (auto it = from.find(key); it != from.end() && !it->value().is_null()) to[key] = it->value();
}

// The application-identity keys of the service's methods.
JsonObject appParams(const JsonObject& args) {
  JsonObject params;
  copyIf(args, params, "app");
  copyIf(args, params, "pid");
  return params;
}

bool needsApp(const CallPtr& call) {
  if (has(call->args(), "app") || has(call->args(), "pid")) return false;
  call->fail("Say which application: give \"app\" (its name, bundle id or bundle path) or \"pid\".");
  return true;
}

// The pid of the application the arguments name ("pid", else "app" resolved by the service).
void withPid(const CallPtr& call, std::function<void(int64_t)> then) {
  if (has(call->args(), "pid")) return then(integer(call->args(), "pid", 0));
  if (needsApp(call)) return;
  call->method("appWindows", appParams(call->args()), [call, then](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    then(number(outcome.result->as_object(), "pid"));
  });
}

// Appends a number as a person writes it: integers without a fraction.
void appendNumber(std::string& out, const JsonValue& value) {
  char buffer[32];
  std::to_chars_result r{buffer, std::errc()};
  if (value.is_int64()) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64());
  } else if (value.is_uint64()) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
  } else if (value.is_double()) {
    const double d = value.get_double();
    r = d == std::trunc(d) && std::fabs(d) < 1e15 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(d))
                                                  : std::to_chars(buffer, buffer + sizeof buffer, d);
  } else {
    out += serialize(value);
    return;
  }
  out.append(buffer, r.ptr);
}

std::string formatNumber(const JsonValue& value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

// The string a member holds, or "" (no copy).
std::string_view member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

void appendFrame(std::string& out, const JsonObject& row) {
  static const JsonValue kZero = 0;
  auto n = [&](std::string_view key) {
    const JsonValue* v = row.if_contains(key);
    appendNumber(out, v ? *v : kZero);
  };
  n("x");
  out += ',';
  n("y");
  out += ' ';
  n("w");
  out += 'x';
  n("h");
}

std::string frameText(const JsonObject& row) {
  std::string out;
  appendFrame(out, row);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// ---- Results in words ----

// The status of an accessibility action, value or selection, as a sentence.
std::string statusSentence(const JsonObject& result, const std::string& path) {
  const std::string status = text(result, "status");
  if (status == "ok") return "Done.";
  if (status == "not-found") {
    return "No element at path " + quote(path) + " now: the tree has changed. Read it again (read_tree or find_elements).";
  }
  if (status == "unsupported") return "The element at " + quote(path) + " does not support this; nothing was done.";
  if (status == "stale-window") {
    return "Not done: the window changed since it was observed (stale-window). Look again (list_windows) and retry "
           "with its new frame.";
  }
  if (status == "text-not-found") return "The text was not found in the element's value; nothing was selected.";
  if (status == "ambiguous") return "The text occurs more than once; give \"prefix\" or \"suffix\" to pick one.";
  if (status == "mismatch") {
    return "The selection was set but the element reports range " + formatNumber(result.at("location")) + "+" +
        formatNumber(result.at("length")) + ".";
  }
  if (status == "error") {
    return result.contains("code") ? "The application refused it (error " + formatNumber(result.at("code")) + ")."
                                   : "The application refused it.";
  }
  return "Status " + quote(status) + ".";
}

bool isStale(const JsonObject& result) { return text(result, "status") == "stale-window"; }

// An input receipt as a sentence.
std::string receiptSentence(const JsonObject& receipt) {
  std::string out;
  auto flag = [&](const char* key, const char* yes, const char* no) {
    if (auto b = boolParam(receipt, key)) out += std::string(" ") + (*b ? yes : no);
  };
  flag("frontmostUnchanged", "The frontmost app did not change.", "The frontmost app changed.");
  flag("cursorUnchanged", "The pointer did not move.", "The pointer moved.");
  flag("targetAlive", "", "The target process is gone.");
  flag("windowAddressed", "Addressed to the window.", "Not addressed to a window.");
  return out;
}

// The params of a guarded input method: the expected window, when the caller passed it.
void addGuard(const JsonObject& args, JsonObject& params) { copyIf(args, params, "expectedWindow"); }

// ---- Tools ----

void listApps(const CallPtr& call) {
  call->method("listRunningApps", {}, [call](CallOutcome apps) {
    if (!apps.ok()) return call->fail(apps.error);
    call->method("frontmostApp", {}, [call, apps](CallOutcome front) {
      if (!front.ok()) return call->fail(front.error);
      const int64_t frontPid = static_cast<int64_t>(number(front.result->as_object(), "pid"));
      std::string lines;
      for (const JsonValue& app : apps.result->as_array()) {
        const JsonObject& a = app.as_object();
        const int64_t pid = static_cast<int64_t>(number(a, "pid"));
        lines += "pid " + std::to_string(pid) + "  " + text(a, "name") + "  (" + text(a, "id") + ")" +
            (pid == frontPid ? "  frontmost" : "") + "\n";
      }
      if (lines.empty()) lines = "No applications are running.\n";
      call->succeed(lines, JsonObject{{"apps", *apps.result}, {"frontmost", *front.result}});
    });
  });
}

std::string windowLine(const JsonObject& w) {
  std::string line = "window " + formatNumber(w.at("id")) + "  pid " + formatNumber(w.at("pid")) + "  " +
      quote(text(w, "title"));
  if (!text(w, "owner").empty()) line += " (" + text(w, "owner") + ")";
  line += "  at " + frameText(w) + "  layer " + formatNumber(w.at("layer")) +
      (boolParam(w, "onScreen").value_or(false) ? "  on screen" : "  off screen");
  return line;
}

void listWindows(const CallPtr& call) {
  const bool oneApp = has(call->args(), "app") || has(call->args(), "pid");
  const std::string method = oneApp ? "windowServerWindows" : "windowCatalog";
  call->method(method, appParams(call->args()), [call, oneApp](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonArray& windows = oneApp ? outcome.result->at("windows").as_array() : outcome.result->as_array();
    std::string lines;
    for (const JsonValue& w : windows) lines += windowLine(w.as_object()) + "\n";
    if (lines.empty()) lines = "No windows.\n";
    JsonValue structured = oneApp ? *outcome.result : JsonValue(JsonObject{{"windows", *outcome.result}});
    call->succeed(lines, std::move(structured));
  });
}

std::string treeHeader(const JsonObject& r, const char* what) {
  std::string header = text(r, "name") + " (pid " + formatNumber(r.at("pid")) + "): " +
      std::to_string(r.at("elements").as_array().size()) + " " + what;
  if (!boolParam(r, "scopeMatched").value_or(true)) header += "; the window filter matched no single window";
  if (!boolParam(r, "trusted").value_or(true)) header += "; no accessibility permission";
  const std::string cut = text(r, "truncatedReason");
  if (cut == "notResponding") header += "; the application stopped answering, so this is only part of it";
  if (cut == "applicationGone") header += "; the application quit meanwhile, so this is only part of it";
  return header + "\n";
}

void readTree(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  params["maxElements"] = integer(args, "maxElements", 300);
  params["maxDepth"] = integer(args, "maxDepth", 15);
  copyIf(args, params, "window");
  const int64_t limit = params["maxElements"].as_int64();
  call->method("axTree", std::move(params), [call, limit](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    std::string out = treeHeader(r, "elements");
    for (const JsonValue& row : r.at("elements").as_array()) (out += treeRowLine(row.as_object())) += '\n';
    if (static_cast<int64_t>(r.at("elements").as_array().size()) >= limit) {
      out += "(stopped at maxElements; raise it, narrow with \"window\", or use find_elements)\n";
    }
    call->succeed(out, std::move(*outcome.result));
  });
}

constexpr std::string_view kQueryKeys[] = {"role",  "subrole", "title",   "description", "value",
                                           "text",  "enabled", "focused", "window",      "maxResults", "maxDepth"};

void findElements(const CallPtr& call) {
  if (needsApp(call)) return;
  JsonObject params = appParams(call->args());
  for (std::string_view key : kQueryKeys) copyIf(call->args(), params, key);
  call->method("findElements", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    std::string out = treeHeader(r, "matching elements");
    for (const JsonValue& row : r.at("elements").as_array()) (out += treeRowLine(row.as_object())) += '\n';
    if (boolParam(r, "truncated").value_or(false)) out += "(the search stopped early; there may be more)\n";
    call->succeed(out, std::move(*outcome.result));
  });
}

void waitFor(const CallPtr& call) {
  if (needsApp(call)) return;
  JsonObject params = appParams(call->args());
  for (std::string_view key : {"until", "query", "window", "timeout"}) copyIf(call->args(), params, key);
  call->method("waitFor", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const std::string elapsed = formatNumber(r.at("elapsedMs")) + " ms";
    std::string out;
    if (boolParam(r, "matched").value_or(false)) {
      out = "Condition " + quote(text(r, "until")) + " met after " + elapsed + ".\n";
      if (auto* elements = r.if_contains("elements")) {
        for (const JsonValue& row : elements->as_array()) (out += treeRowLine(row.as_object())) += '\n';
      }
      if (auto* window = r.if_contains("window"); window && window->is_object()) {
        out += "window " + formatNumber(window->at("id"));
        if (window->as_object().contains("title")) {
          out += "  " + quote(text(window->as_object(), "title")) + "  at " + frameText(window->as_object());
        }
        out += "\n";
      }
      if (auto* focused = r.if_contains("focused")) {
        out += focused->is_object() ? "focus: " + treeRowLine(focused->as_object()) + "\n" : "focus: none\n";
      }
    } else if (boolParam(r, "cancelled").value_or(false)) {
      out = "Cancelled after " + elapsed + ".\n";
    } else {
      out = "Timed out after " + elapsed + " (" + formatNumber(r.at("checks")) + " checks); the condition " +
          quote(text(r, "until")) + " did not hold.\n";
    }
    call->succeed(out, std::move(*outcome.result));
  });
}

void capture(const CallPtr& call, int64_t windowId) {
  const JsonObject& args = call->args();
  const bool png = text(args, "format", "jpeg") == "png";
  JsonObject params{{"windowId", windowId}, {"maxWidth", integer(args, "maxWidth", 1280)}, {"guiCapture", png}};
  call->method("captureWindow", std::move(params), [call, windowId](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    const std::string mediaType = text(r, "mediaType");
    JsonObject structured{{"windowId", windowId}, {"width", r["width"]}, {"height", r["height"]}, {"mediaType", mediaType}};
    std::string caption = "Window " + std::to_string(windowId) + ": " + formatNumber(r["width"]) + "x" +
        formatNumber(r["height"]) + " " + mediaType;
    JsonObject image;  // member by member: the image data is moved, not copied
    image.emplace("type", "image");
    image.emplace("data", std::move(r["dataBase64"]));
    image.emplace("mimeType", mediaType);
    JsonArray content;
    content.emplace_back(std::move(image));
    content.emplace_back(JsonObject{{"type", "text"}, {"text", std::move(caption)}});
    JsonObject result;
    result.emplace("content", std::move(content));
    result.emplace("structuredContent", std::move(structured));
    call->finish(std::move(result));
  });
}

void screenshot(const CallPtr& call) {
  const JsonObject& args = call->args();
  if (has(args, "windowId")) return capture(call, integer(args, "windowId", 0));
  if (!has(args, "app") && !has(args, "pid")) {
    return call->fail("Say which window: give \"windowId\" (from list_windows), or \"app\" or \"pid\" for its main window.");
  }
  call->method("windowServerWindows", appParams(args), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject* chosen = nullptr;
    for (const JsonValue& w : outcome.result->at("windows").as_array()) {
      const JsonObject& window = w.as_object();
      const bool main = boolParam(window, "onScreen").value_or(false) && number(window, "layer") == 0;
      if (main) {
        chosen = &window;
        break;
      }
    }
    if (!chosen) return call->fail("The application has no window on screen; list_windows shows what it has.");
    capture(call, static_cast<int64_t>(number(*chosen, "id")));
  });
}

std::string mouseKind(const JsonObject& args) {
  const std::string button = text(args, "button", "left");
  if (button == "right") return "right_click";
  if (button == "middle") return "middle_click";
  return "click";
}

void finishInput(const CallPtr& call, CallOutcome& outcome, const std::string& done) {
  if (!outcome.ok()) return call->fail(outcome.error);
  const JsonObject& r = outcome.result->as_object();
  std::string text = isStale(r) ? statusSentence(r, "") : done + receiptSentence(r);
  call->succeed(text, std::move(*outcome.result));
}

void pointerClick(const CallPtr& call, int64_t pid, double x, double y) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", pid}, {"kind", mouseKind(args)}, {"x", x}, {"y", y},
                    {"clickCount", integer(args, "clickCount", 1)}};
  copyIf(args, params, "windowId");
  addGuard(args, params);
  std::string done = "Clicked at " + formatNumber(JsonValue(x)) + "," + formatNumber(JsonValue(y)) + " in pid " +
      std::to_string(pid) + ".";
  call->method("postMouse", std::move(params), [call, done](CallOutcome outcome) { finishInput(call, outcome, done); });
}

// The frame of the element at a path: asking for an action that no element has ("") changes
// nothing and answers with the element's box (or "not-found", or "stale-window").
void withElementCentre(const CallPtr& call, std::function<void(double, double)> then) {
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  params["path"] = text(args, "path");
  params["action"] = "";
  addGuard(args, params);
  const std::string path = text(args, "path");
  call->method("performAXAction", std::move(params), [call, then, path](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const JsonObject* box = r.contains("box") && r.at("box").is_object() ? &r.at("box").as_object() : nullptr;
    if (!box) return call->succeed(statusSentence(r, path), *outcome.result);
    if (number(*box, "w") <= 0 || number(*box, "h") <= 0) {
      return call->fail("The element at " + quote(path) + " has no frame on screen; it cannot be pointed at.");
    }
    then(number(*box, "x") + number(*box, "w") / 2, number(*box, "y") + number(*box, "h") / 2);
  });
}

bool pointOrPath(const CallPtr& call) {
  const JsonObject& args = call->args();
  const bool point = has(args, "x") && has(args, "y");
  if (has(args, "path") == point) {
    call->fail("Give either \"path\" (an element from read_tree or find_elements) or both \"x\" and \"y\" (screen points).");
    return false;
  }
  if (point && !has(args, "pid")) {
    call->fail("A click or scroll at a point needs the \"pid\" of the application that receives it.");
    return false;
  }
  if (!point && needsApp(call)) return false;
  return true;
}

void click(const CallPtr& call) {
  if (!pointOrPath(call)) return;
  const JsonObject& args = call->args();
  if (!has(args, "path")) {
    return pointerClick(call, integer(args, "pid", 0), number(args, "x"), number(args, "y"));
  }
  const std::string path = text(args, "path");
  const bool plainClick = text(args, "button", "left") == "left" && integer(args, "clickCount", 1) == 1;
  if (plainClick || has(args, "action")) {
    // A left click on an element is its press action, which needs no pointer and no focus.
    JsonObject params = appParams(args);
    params["path"] = path;
    params["action"] = text(args, "action", "AXPress");
    addGuard(args, params);
    call->method("performAXAction", std::move(params), [call, path](CallOutcome outcome) {
      if (!outcome.ok()) return call->fail(outcome.error);
      const JsonObject& r = outcome.result->as_object();
      const bool pressable = text(r, "status") != "unsupported" || has(call->args(), "action");
      if (pressable) {
        const std::string done = text(r, "status") == "ok"
            ? "Performed " + text(call->args(), "action", "AXPress") + " on " + path + "."
            : statusSentence(r, path);
        return call->succeed(done, std::move(*outcome.result));
      }
      // No press action: click the middle of its frame instead.
      withPid(call, [call](int64_t pid) {
        withElementCentre(call, [call, pid](double x, double y) { pointerClick(call, pid, x, y); });
      });
    });
    return;
  }
  withPid(call, [call](int64_t pid) {
    withElementCentre(call, [call, pid](double x, double y) { pointerClick(call, pid, x, y); });
  });
}

void scrollAt(const CallPtr& call, int64_t pid, double x, double y) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", pid}, {"x", x}, {"y", y}, {"dx", integer(args, "dx", 0)}, {"dy", integer(args, "dy", 0)}};
  copyIf(args, params, "windowId");
  addGuard(args, params);
  std::string done = "Scrolled at " + formatNumber(JsonValue(x)) + "," + formatNumber(JsonValue(y)) + ".";
  call->method("postScroll", std::move(params), [call, done](CallOutcome outcome) { finishInput(call, outcome, done); });
}

void scroll(const CallPtr& call) {
  if (!pointOrPath(call)) return;
  const JsonObject& args = call->args();
  if (!has(args, "path")) return scrollAt(call, integer(args, "pid", 0), number(args, "x"), number(args, "y"));
  withPid(call, [call](int64_t pid) {
    withElementCentre(call, [call, pid](double x, double y) { scrollAt(call, pid, x, y); });
  });
}

// Posts strokes one after another; stops at the first refusal.
void postStrokes(const CallPtr& call, std::shared_ptr<const std::vector<KeyStroke>> strokes, size_t next,
                 std::string done) {
  if (next == strokes->size()) return call->succeed(done, JsonObject{{"keys", strokes->size()}});
  const JsonObject& args = call->args();
  JsonObject params{{"pid", integer(args, "pid", 0)}, {"keyCode", (*strokes)[next].keyCode},
                    {"flags", (*strokes)[next].flags}};
  addGuard(args, params);
  call->method("postKey", std::move(params), [call, strokes, next, done](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    if (isStale(r)) {
      return call->succeed(statusSentence(r, "") + " " + std::to_string(next) + " of " +
                               std::to_string(strokes->size()) + " keys were posted.",
                           *outcome.result);
    }
    if (next + 1 == strokes->size()) {
      return call->succeed(done + receiptSentence(r), JsonObject{{"keys", strokes->size()}, {"lastReceipt", r}});
    }
    postStrokes(call, strokes, next + 1, done);
  });
}

void typeText(const CallPtr& call) {
  const std::string typed = text(call->args(), "text");
  Typing typing = strokesForText(typed);
  if (!typing.untypable.empty()) {
    return call->fail("These characters have no key on the US keyboard layout: " + quote(typing.untypable) +
                      ". Set the whole value with set_value instead.");
  }
  auto strokes = std::make_shared<const std::vector<KeyStroke>>(std::move(typing.strokes));
  postStrokes(call, strokes, 0, "Typed " + std::to_string(strokes->size()) + " keys.");
}

void pressKeys(const CallPtr& call) {
  std::vector<KeyStroke> strokes;
  std::string unknown;
  for (const JsonValue& key : call->args().at("keys").as_array()) {
    std::string_view combination = key.as_string();
    if (auto stroke = parseKeyCombination(combination)) {
      strokes.push_back(*stroke);
    } else {
      unknown += (unknown.empty() ? "" : ", ") + quote(combination);
    }
  }
  if (!unknown.empty()) {
    return call->fail("Unknown keys: " + unknown +
                      ". Use names like \"Return\", \"Tab\", \"Escape\", \"Delete\", \"Up\", \"F5\", \"a\", \"7\", "
                      "with modifiers \"cmd\", \"shift\", \"ctrl\", \"alt\" joined by \"+\" (\"cmd+shift+z\").");
  }
  auto list = std::make_shared<const std::vector<KeyStroke>>(std::move(strokes));
  postStrokes(call, list, 0, "Pressed " + std::to_string(list->size()) + " key combinations.");
}

void elementMethod(const CallPtr& call, const std::string& method, JsonObject params) {
  const std::string path = text(call->args(), "path");
  call->method(method, std::move(params), [call, path](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    call->succeed(statusSentence(outcome.result->as_object(), path), *outcome.result);
  });
}

void setValue(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  params["path"] = text(args, "path");
  params["value"] = text(args, "value");
  addGuard(args, params);
  elementMethod(call, "setAXValue", std::move(params));
}

void selectText(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  for (std::string_view key : {"path", "text", "prefix", "suffix", "selectionType"}) copyIf(args, params, key);
  addGuard(args, params);
  elementMethod(call, "selectAXText", std::move(params));
}

void bringToFront(const CallPtr& call) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", integer(args, "pid", 0)}, {"windowId", integer(args, "windowId", 0)},
                    {"raise", boolParam(args, "raise").value_or(false)}};
  call->method("bringToFront", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    std::string out = boolParam(r, "front").value_or(false) ? "The application is in front."
                                                            : "The application did not come to the front.";
    if (boolParam(r, "wasFront").value_or(false)) out += " It already was.";
    const int64_t previous = static_cast<int64_t>(number(r, "previousPid"));
    if (previous > 0) {
      out += " Before, " + text(r, "previousName") + " (pid " + std::to_string(previous) +
          ") was in front: give it back with restore_front {\"pid\": " + std::to_string(previous) +
          ", \"targetPid\": " + std::to_string(integer(call->args(), "pid", 0)) + "}.";
    }
    call->succeed(out, std::move(*outcome.result));
  });
}

void restoreFront(const CallPtr& call) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", integer(args, "pid", 0)}};
  copyIf(args, params, "targetPid");
  call->method("restoreFront", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    std::string out = boolParam(r, "restored").value_or(false) ? "The front was given back." : "The front was not given back";
    if (r.contains("reason")) out += ": " + text(r, "reason") + ".";
    else if (!boolParam(r, "restored").value_or(false)) out += ".";
    call->succeed(out, std::move(*outcome.result));
  });
}

constexpr const char* kDefaultPasteboard = "deskhand.mcp.saved";

void clipboardSave(const CallPtr& call) {
  const std::string name = text(call->args(), "name", kDefaultPasteboard);
  call->method("pasteboardSnapshot", JsonObject{{"name", name}}, [call, name](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    call->succeed("Saved " + formatNumber(outcome.result->at("items")) + " clipboard items as " + quote(name) +
                      "; clipboard_restore puts them back.",
                  *outcome.result);
  });
}

void clipboardRestore(const CallPtr& call) {
  const std::string name = text(call->args(), "name", kDefaultPasteboard);
  call->method("pasteboardRestore", JsonObject{{"name", name}}, [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    call->succeed("Restored " + formatNumber(outcome.result->at("items")) + " clipboard items.", *outcome.result);
  });
}

void watchApp(const CallPtr& call) {
  if (needsApp(call)) return;
  call->method("watchApp", appParams(call->args()), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const int64_t pid = static_cast<int64_t>(number(r, "pid"));
    if (!boolParam(r, "watching").value_or(false)) {
      return call->succeed("The application cannot be watched (error " + formatNumber(r.at("code")) + ").", *outcome.result);
    }
    call->watching(pid);
    call->succeed("Watching pid " + std::to_string(pid) +
                      ": its window events arrive as log messages (logger \"windows\") and as updates of the resource "
                      "deskhand://apps/" + std::to_string(pid) + "/windows.",
                  *outcome.result);
  });
}

// ---- Schemas ----

#define DESKHAND_APP_PROPERTIES R"("app": {"type": "string", "minLength": 1, "description": "The application: its name, bundle id or bundle path (from list_apps)."}, "pid": {"type": "integer", "minimum": 1, "description": "The application's process id (from list_apps); wins over \"app\" when both are given."})"

#define DESKHAND_EXPECTED_WINDOW R"("expectedWindow": {"type": "object", "description": "The window as you last saw it in list_windows ({\"windowId\": id, \"pid\", \"x\", \"y\", \"w\", \"h\"}). When it has moved, resized or closed since, nothing is done and the answer says stale-window.", "properties": {"windowId": {"type": "integer", "minimum": 1}, "pid": {"type": "integer", "minimum": 1}, "x": {"type": "integer"}, "y": {"type": "integer"}, "w": {"type": "integer"}, "h": {"type": "integer"}}, "required": ["windowId", "pid", "x", "y", "w", "h"], "additionalProperties": false})"

#define DESKHAND_WINDOW_FILTER R"("window": {"type": "object", "description": "Only this window: by \"title\" (equal, ignoring case) or by frame \"x\", \"y\", \"w\", \"h\" (within 2 points).", "properties": {"title": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number"}, "h": {"type": "number"}}, "additionalProperties": false})"

#define DESKHAND_QUERY_PROPERTIES R"("role": {"type": "string", "description": "Accessibility role, e.g. \"AXButton\", \"AXTextField\" (the AX prefix is optional, case is ignored)."}, "subrole": {"type": "string", "description": "Accessibility subrole, e.g. \"AXCloseButton\"."}, "title": {"type": "string", "description": "The title contains this (case-insensitive)."}, "description": {"type": "string", "description": "The description contains this (case-insensitive)."}, "value": {"type": "string", "description": "The value contains this (case-insensitive). Protected fields never match."}, "text": {"type": "string", "description": "The title, description, help or value contains this (case-insensitive)."}, "enabled": {"type": "boolean"}, "focused": {"type": "boolean"}, "maxResults": {"type": "integer", "minimum": 1, "maximum": 2000, "description": "At most this many matches (default 50)."}, "maxDepth": {"type": "integer", "minimum": 1, "maximum": 30, "description": "How deep below each window to look (default 30)."}, )" DESKHAND_WINDOW_FILTER

constexpr std::string_view kNoArguments = R"({"type": "object", "properties": {}, "additionalProperties": false})";

constexpr std::string_view kAppOnly = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                      R"(}, "additionalProperties": false})";

constexpr std::string_view kReadTreeSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "maxElements": {"type": "integer", "minimum": 1, "maximum": 2000, "description": "At most this many rows (default 300)."},
  "maxDepth": {"type": "integer", "minimum": 1, "maximum": 30, "description": "Levels below each window, menu or pop-up (default 15)."},
  )" DESKHAND_WINDOW_FILTER R"(}, "additionalProperties": false})";

constexpr std::string_view kFindSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                         R"(, )" DESKHAND_QUERY_PROPERTIES R"(}, "additionalProperties": false})";

constexpr std::string_view kWaitSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "until": {"type": "string", "enum": ["found", "gone", "windowOpen", "windowClosed", "focusChanged"],
            "description": "found / gone: an element matching \"query\" is there / is no longer there. windowOpen / windowClosed: a window matching \"window\" is on screen / is not (without \"window\": a new window appears / one of the present windows goes away). focusChanged: the focused element changes."},
  "query": {"type": "object", "description": "For found and gone: what the element is, as in find_elements.",
            "properties": {)" DESKHAND_QUERY_PROPERTIES R"(}, "additionalProperties": false},
  "window": {"type": "object", "description": "For windowOpen and windowClosed: the window's title contains \"title\" (case-insensitive) and/or its number is \"windowId\".",
             "properties": {"title": {"type": "string"}, "windowId": {"type": "integer", "minimum": 1}}, "additionalProperties": false},
  "timeout": {"type": "number", "minimum": 0, "maximum": 60, "description": "Seconds to wait at most (default 5)."}
  }, "required": ["until"], "additionalProperties": false})";

constexpr std::string_view kScreenshotSchema = R"({"type": "object", "properties": {
  "windowId": {"type": "integer", "minimum": 1, "description": "The window's number from list_windows."},
  )" DESKHAND_APP_PROPERTIES R"(,
  "format": {"type": "string", "enum": ["jpeg", "png"], "description": "jpeg (default): scaled to maxWidth; png: lossless at the screen's own pixel density."},
  "maxWidth": {"type": "integer", "minimum": 1, "maximum": 4096, "description": "Largest width in pixels for jpeg (default 1280)."}
  }, "additionalProperties": false})";

constexpr std::string_view kClickSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The element's path from read_tree or find_elements (e.g. \"w0.3.1\")."},
  "x": {"type": "number", "description": "Screen point to click (with \"y\" and \"pid\"), instead of a path."},
  "y": {"type": "number"},
  "button": {"type": "string", "enum": ["left", "right", "middle"], "description": "Default left."},
  "clickCount": {"type": "integer", "minimum": 1, "maximum": 3, "description": "2 for a double click (default 1)."},
  "action": {"type": "string", "minLength": 1, "description": "With a path: the accessibility action to perform instead of AXPress (e.g. \"AXShowMenu\", \"AXIncrement\")."},
  "windowId": {"type": "integer", "minimum": 1, "description": "Address the events to this window of the app, even when it is covered."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "additionalProperties": false})";

constexpr std::string_view kScrollSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "Scroll over the middle of this element."},
  "x": {"type": "number", "description": "Screen point to scroll at (with \"y\" and \"pid\"), instead of a path."},
  "y": {"type": "number"},
  "dy": {"type": "integer", "minimum": -1000, "maximum": 1000, "description": "Lines to scroll vertically."},
  "dx": {"type": "integer", "minimum": -1000, "maximum": 1000, "description": "Lines to scroll horizontally."},
  "windowId": {"type": "integer", "minimum": 1},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "additionalProperties": false})";

constexpr std::string_view kTypeTextSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer", "minimum": 1, "description": "The application that receives the keys (its focused element types them)."},
  "text": {"type": "string", "minLength": 1, "maxLength": 2000, "description": "What to type: characters of the US keyboard layout; line feeds press Return."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["pid", "text"], "additionalProperties": false})";

constexpr std::string_view kPressKeysSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer", "minimum": 1, "description": "The application that receives the keys."},
  "keys": {"type": "array", "minItems": 1, "maxItems": 100, "items": {"type": "string", "minLength": 1},
           "description": "Key combinations pressed one after another, e.g. [\"cmd+a\", \"Delete\"], [\"shift+Tab\"], [\"Return\"]."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["pid", "keys"], "additionalProperties": false})";

constexpr std::string_view kSetValueSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The element's path from read_tree or find_elements."},
  "value": {"type": "string", "description": "The new value (replaces the whole value)."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["path", "value"], "additionalProperties": false})";

constexpr std::string_view kSelectTextSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The text element's path."},
  "text": {"type": "string", "minLength": 1, "description": "The text to select (case-sensitive, must occur once)."},
  "prefix": {"type": "string", "description": "Text right before it, to pick one of several occurrences."},
  "suffix": {"type": "string", "description": "Text right after it."},
  "selectionType": {"type": "string", "enum": ["text", "cursor_before", "cursor_after"], "description": "Select the text (default) or put the insertion point before or after it."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["path", "text"], "additionalProperties": false})";

constexpr std::string_view kBringToFrontSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer", "minimum": 1, "description": "The application to bring to the front."},
  "windowId": {"type": "integer", "minimum": 1, "description": "The window to bring along (from list_windows)."},
  "raise": {"type": "boolean", "description": "Also raise that window above the app's others."}
  }, "required": ["pid"], "additionalProperties": false})";

constexpr std::string_view kRestoreFrontSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer", "minimum": 1, "description": "The application that was in front before (previousPid of bring_to_front)."},
  "targetPid": {"type": "integer", "minimum": 1, "description": "The application you brought to the front: if the user has since moved on to another app, the front is left alone."}
  }, "required": ["pid"], "additionalProperties": false})";

constexpr std::string_view kClipboardSchema = R"({"type": "object", "properties": {
  "name": {"type": "string", "minLength": 1, "maxLength": 200, "description": "Where the clipboard is kept (default \"deskhand.mcp.saved\")."}
  }, "additionalProperties": false})";

constexpr std::string_view kListWindowsSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                                R"(}, "additionalProperties": false})";

// clang-format off
const Tool kTools[] = {
    {"list_apps", "List applications",
     "The running applications with their pid, name and bundle id, and which one is in front.",
     kNoArguments, true, false, true, listApps},
    {"list_windows", "List windows",
     "Windows as the window server sees them: number (windowId), owner pid, title, frame, layer, on screen. With "
     "\"app\" or \"pid\": that application's windows (helper processes included); without: every window. Pass a "
     "row back as \"expectedWindow\" ({\"windowId\": id, \"pid\", \"x\", \"y\", \"w\", \"h\"}) to act only if the "
     "window is still where you saw it.",
     kListWindowsSchema, true, false, true, listWindows},
    {"read_tree", "Read an application's UI",
     "The accessibility tree of an application, one line per element: path, role, label, value, frame "
     "(x,y wxh) and actions. Open menus come first, then windows. Paths (\"w0.3.1\") name elements for "
     "click, set_value, select_text and scroll. Values of password-like fields read [protected].",
     kReadTreeSchema, true, false, true, readTree},
    {"find_elements", "Find elements",
     "The elements of an application's UI that match a query (role, subrole, title / description / value / text "
     "contains, enabled, focused, inside a window), as tree lines with their paths.",
     kFindSchema, true, false, true, findElements},
    {"wait_for", "Wait for a condition",
     "Waits until an element matching a query appears or goes away, a window opens or closes, or the focus moves, "
     "at most \"timeout\" seconds (default 5, at most 60). Answers with what matched and how long it took. "
     "Cancelling the request ends the wait.",
     kWaitSchema, true, false, true, waitFor},
    {"screenshot", "Screenshot a window",
     "A picture of one window, even when covered: by \"windowId\" (list_windows), or the main window of \"app\" / "
     "\"pid\".",
     kScreenshotSchema, true, false, true, screenshot},
    {"click", "Click",
     "Clicks an element by \"path\" (a plain left click performs its press action, no pointer needed) or a "
     "screen point \"x\", \"y\" in application \"pid\". Events go to the application even in the background.",
     kClickSchema, false, false, false, click},
    {"type_text", "Type text",
     "Types text as key presses into application \"pid\" (into its focused element). For characters outside the "
     "US layout, use set_value.",
     kTypeTextSchema, false, false, false, typeText},
    {"press_keys", "Press keys",
     "Presses key combinations one after another in application \"pid\", e.g. [\"cmd+s\"] or [\"Down\", \"Return\"].",
     kPressKeysSchema, false, false, false, pressKeys},
    {"scroll", "Scroll",
     "Scrolls by lines over an element (\"path\") or at a screen point (\"x\", \"y\", \"pid\"); dy > 0 scrolls up.",
     kScrollSchema, false, false, false, scroll},
    {"set_value", "Set a value",
     "Replaces the value of an editable element (text field, checkbox, slider) named by path.",
     kSetValueSchema, false, false, true, setValue},
    {"select_text", "Select text",
     "Selects a piece of text in a text element by naming it, or puts the insertion point before or after it.",
     kSelectTextSchema, false, false, true, selectText},
    {"bring_to_front", "Bring to front",
     "Makes an application the frontmost one. The answer names the application that was in front: give the front "
     "back to it with restore_front when done.",
     kBringToFrontSchema, false, false, false, bringToFront},
    {"restore_front", "Give the front back",
     "Brings the previous application back to the front, unless the user has moved on since.",
     kRestoreFrontSchema, false, false, false, restoreFront},
    {"clipboard_save", "Save the clipboard",
     "Keeps a copy of everything on the clipboard (every type) under a name, before you use the clipboard.",
     kClipboardSchema, false, false, true, clipboardSave},
    {"clipboard_restore", "Restore the clipboard",
     "Puts a saved clipboard back (and lets the saved copy go).",
     kClipboardSchema, false, true, false, clipboardRestore},
    {"watch_app", "Watch an application",
     "From now on, every change to the application's windows (opened, moved, resized, retitled, minimised, closed, "
     "focus) is sent as a log message and as an update of the resource deskhand://apps/PID/windows.",
     kAppOnly, true, false, true, watchApp},
};
// clang-format on

}  // namespace

ToolCall::ToolCall(ServicePort& port, JsonObject arguments, std::shared_ptr<CancelSignal> cancel, Finish finish,
                   Watching watching)
    : port_(port),
      args_(std::move(arguments)),
      cancel_(std::move(cancel)),
      finish_(std::move(finish)),
      watching_(std::move(watching)) {}

void ToolCall::method(const std::string& name, JsonObject params, std::function<void(CallOutcome)> then) {
  if (cancelled()) return fail("Cancelled.");
  auto self = shared_from_this();
  port_.call(name, std::move(params), cancel_, [self, name, then = std::move(then)](CallOutcome outcome) {
    if (self->cancelled() && !outcome.ok()) return self->fail("Cancelled.");
    try {
      then(std::move(outcome));
    } catch (const std::exception& e) {  // an answer of a shape the tool did not expect
      self->fail("Unexpected answer of " + name + ": " + e.what());
    }
  });
}

void ToolCall::finish(JsonObject result) {
  if (finished_.exchange(true)) return;
  finish_(std::move(result));
}

void ToolCall::fail(const std::string& message) {
  JsonArray content;
  content.emplace_back(JsonObject{{"type", "text"}, {"text", message}});
  finish(JsonObject{{"content", std::move(content)}, {"isError", true}});
}

void ToolCall::succeed(const std::string& message, JsonValue structured) {
  JsonArray content;
  content.emplace_back(JsonObject{{"type", "text"}, {"text", message}});
  JsonObject result;
  result.emplace("content", std::move(content));
  if (structured.is_object()) result.emplace("structuredContent", std::move(structured));
  finish(std::move(result));
}

std::span<const Tool> toolTable() { return kTools; }

const Tool* findTool(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

const JsonObject& toolInputSchema(const Tool& tool) {
  static const std::map<std::string_view, JsonObject> schemas = [] {
    std::map<std::string_view, JsonObject> parsed;
    for (const Tool& t : kTools) parsed.emplace(t.name, boost::json::parse(t.inputSchema).as_object());
    return parsed;
  }();
  return schemas.at(tool.name);
}

JsonArray toolDescriptions() {
  JsonArray tools;
  for (const Tool& tool : kTools) {
    tools.emplace_back(JsonObject{
        {"name", tool.name},
        {"title", tool.title},
        {"description", tool.description},
        {"inputSchema", toolInputSchema(tool)},
        {"annotations", JsonObject{{"title", tool.title},
                                   {"readOnlyHint", tool.readOnly},
                                   {"destructiveHint", tool.destructive},
                                   {"idempotentHint", tool.idempotent},
                                   {"openWorldHint", false}}},
    });
  }
  return tools;
}

std::string treeRowLine(const JsonObject& row) {
  std::string line;
  line.reserve(96);
  line += member(row, "path");
  line += ' ';
  line += member(row, "role");
  if (std::string_view subrole = member(row, "subrole"); !subrole.empty()) {
    line += '/';
    line += subrole;
  }
  if (std::string_view label = member(row, "label"); !label.empty()) {
    line += ' ';
    appendJsonString(line, label);
  }
  const JsonValue* redacted = row.if_contains("valueRedacted");
  if (redacted && redacted->is_bool() && redacted->get_bool()) {
    line += " value=[protected]";
  } else if (std::string_view value = member(row, "value"); !value.empty()) {
    line += " value=";
    appendJsonString(line, value);
  }
  line += " @";
  appendFrame(line, row);
  if (auto* actions = row.if_contains("actions"); actions && actions->is_array() && !actions->get_array().empty()) {
    line += " [";
    bool first = true;
    for (const JsonValue& action : actions->get_array()) {
      if (!action.is_string()) continue;
      if (!first) line += ' ';
      line += std::string_view(action.get_string());
      first = false;
    }
    line += ']';
  }
  return line;
}

}  // namespace deskhand::mcp
