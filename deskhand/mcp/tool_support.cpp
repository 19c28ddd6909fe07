#include <cctype>
#include "deskhand/mcp/tool_support.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace deskhand::mcp {

bool has(const JsonObject& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && !it->value().is_null();
}

std::string text(const JsonObject& args, std::string_view key, std::string fallback) {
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

// The status of an accessibility action, value or selection, as a sentence.
std::string statusSentence(const JsonObject& result, const std::string& path) {
  const std::string status = text(result, "status");
  if (status == "ok") return "Done.";
  if (status == "not-found") {
    return "No element at path " + quote(path) + " now: the tree has changed. Read it again (read_tree or find_elements).";
  }
  if (status == "unsupported") {
    return "The element at " + quote(path) +
        " does not support this; nothing was done. Pick another element (find_elements), or click it and type "
        "(click, type_text).";
  }
  if (status == "stale-window") {
    return "Not done: the window changed since it was observed (stale-window). Look again (list_windows) and retry "
           "with its new frame.";
  }
  if (status == "text-not-found") {
    return "The text was not found in the element's value; nothing was selected. Read the value (read_tree) and "
           "give text that occurs in it.";
  }
  if (status == "ambiguous") return "The text occurs more than once; give \"prefix\" or \"suffix\" to pick one.";
  if (status == "mismatch") {
    return "The selection was asked for but the element reports range " + formatNumber(result.at("location")) +
        "+" + formatNumber(result.at("length")) + ". Read the element again before relying on the selection.";
  }
  if (status == "error") {
    return (result.contains("code") ? "The application refused it (error " + formatNumber(result.at("code")) + ")."
                                    : std::string("The application refused it.")) +
        " Read the tree again and retry, or do it another way (click, type_text).";
  }
  return "Status " + quote(status) + ".";
}

bool isStale(const JsonObject& result) { return text(result, "status") == "stale-window"; }

// A status answer (of an action, a value, a selection) as the tool's result: "ok" succeeds
// with done; anything else is a tool error saying why and what to do next.
void finishStatus(const CallPtr& call, JsonValue result, const std::string& path, const std::string& done) {
  const JsonObject& r = result.as_object();
  if (text(r, "status") == "ok") return call->succeed(done, std::move(result));
  const std::string why = statusSentence(r, path);
  call->fail(why, std::move(result));
}

// A receipt that says the input went nowhere: the target process is gone.
bool targetGone(const JsonObject& receipt) { return boolParam(receipt, "targetAlive") == false; }

const char* const kTargetGone =
    "The target process is gone; nothing received it. Find the application again (list_apps).";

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

// The params of a guarded input method: the expected window, when the caller passed it. A
// list_windows row may be passed back as it came: the members the guard compares are taken.
void addGuard(const JsonObject& args, JsonObject& params) {
  const JsonObject* seen = objectParam(args, "expectedWindow");
  if (!seen) return;
  JsonObject expected;
  for (std::string_view key : {"windowId", "pid", "x", "y", "w", "h"}) copyIf(*seen, expected, key);
  params["expectedWindow"] = std::move(expected);
}

namespace {

// Moves a row's member to another name (the service's "id" to the tools' own word).
void renameMember(JsonValue& row, std::string_view from, std::string_view to) {
  if (!row.is_object()) return;
  JsonObject& object = row.as_object();
  if (auto it = object.find(from); it != object.end()) {
    JsonValue value = std::move(it->value());
    object.erase(it);
    object[to] = std::move(value);
  }
}

}  // namespace

void nameWindowId(JsonValue& row) { renameMember(row, "id", "windowId"); }

void nameBundleId(JsonValue& row) { renameMember(row, "id", "bundleId"); }

// "1 element", "2 elements".
std::string counted(size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string treeHeader(const JsonObject& r, const char* one, const char* many) {
  std::string header = text(r, "name") + " (pid " + formatNumber(r.at("pid")) + "): " +
      counted(r.at("elements").as_array().size(), one, many);
  if (!boolParam(r, "scopeMatched").value_or(true)) header += "; the window filter matched no single window";
  if (!boolParam(r, "trusted").value_or(true)) header += "; no accessibility permission";
  const std::string cut = text(r, "truncatedReason");
  if (cut == "notResponding") header += "; the application stopped answering, so this is only part of it";
  if (cut == "applicationGone") header += "; the application quit meanwhile, so this is only part of it";
  return header + "\n";
}

namespace {

bool isContainerRole(std::string_view role) {
  constexpr std::string_view kContainers[] = {"AXGroup", "AXMenu", "AXMenuBar", "AXList", "AXScrollArea",
                                              "AXSplitGroup", "AXToolbar", "AXTabGroup", "AXLayoutArea",
                                              "AXOutline", "AXTable", "AXUnknown"};
  for (std::string_view container : kContainers) {
    if (role == container) return true;
  }
  return false;
}

void stripObjectReplacement(JsonObject& row, std::string_view key) {
  JsonValue* value = row.if_contains(key);
  if (!value || !value->is_string()) return;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBC";  // U+FFFC
  std::string_view text = value->get_string();
  if (text.find(kReplacement) == std::string_view::npos) return;
  std::string cleaned;
  for (size_t at = 0;;) {
    const size_t next = text.find(kReplacement, at);
    cleaned.append(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kReplacement.size();
  }
  *value = cleaned;
}

}  // namespace

size_t keepVisibleRows(JsonArray& rows, bool dropEmptyContainers, int64_t maxDepth, bool cut) {
  // Walk from the last row back: a row's descendants come after it and start with its path
  // and a dot, so what is kept below each row is known when the row is reached.
  std::vector<bool> keep(rows.size(), false);
  std::vector<std::string> keptPaths;  // paths kept so far (descendants of rows still to come)
  for (size_t i = rows.size(); i-- > 0;) {
    JsonObject* row = rows[i].if_object();
    if (!row) continue;
    stripObjectReplacement(*row, "label");
    stripObjectReplacement(*row, "value");
    const std::string path(member(*row, "path"));
    const std::string prefix = path + ".";
    bool keptBelow = false;
    for (const std::string& kept : keptPaths) {
      if (kept.starts_with(prefix)) {
        keptBelow = true;
        break;
      }
    }
    const bool onScreen = number(*row, "w") > 1 && number(*row, "h") > 1;
    const auto depth = static_cast<int64_t>(std::count(path.begin(), path.end(), '.'));
    const bool mayHaveMore = depth >= maxDepth || (cut && i + 1 == rows.size());
    const bool empty = dropEmptyContainers && !mayHaveMore && isContainerRole(member(*row, "role")) &&
        member(*row, "label").empty() && member(*row, "value").empty();
    keep[i] = keptBelow || (onScreen && !empty);
    if (keep[i]) {
      // Only the nearest kept rows matter to the rows above: drop the kept descendants.
      std::erase_if(keptPaths, [&](const std::string& kept) { return kept.starts_with(prefix); });
      keptPaths.push_back(path);
    }
  }
  JsonArray visible;
  visible.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) visible.push_back(std::move(rows[i]));
  }
  const size_t hidden = rows.size() - visible.size();
  rows = std::move(visible);
  return hidden;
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
  if (isStale(r)) return call->fail(statusSentence(r, ""), std::move(*outcome.result));
  if (targetGone(r)) return call->fail(kTargetGone, std::move(*outcome.result));
  call->succeed(done + receiptSentence(r), std::move(*outcome.result));
}

void pointerClick(const CallPtr& call, int64_t pid, double x, double y, const std::string& why) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", pid}, {"kind", mouseKind(args)}, {"x", x}, {"y", y},
                    {"clickCount", integer(args, "clickCount", 1)}};
  copyIf(args, params, "windowId");
  addGuard(args, params);
  std::string done = why + "Clicked at " + formatNumber(JsonValue(x)) + "," + formatNumber(JsonValue(y)) +
      " in pid " + std::to_string(pid) + ".";
  call->method("postMouse", std::move(params), [call, done](CallOutcome outcome) {
    if (outcome.ok() && outcome.result->is_object()) outcome.result->as_object()["clickedBy"] = "pointer";
    finishInput(call, outcome, done);
  });
}

// The frame of the element at a path: asking for an action that no element has ("") changes
// nothing and answers with the element's box (or "not-found", or "stale-window").
void withElementCentre(const CallPtr& call, std::function<void(double, double)> then) {
  withElementBox(call, [then](const JsonObject& box) {
    then(number(box, "x") + number(box, "w") / 2, number(box, "y") + number(box, "h") / 2);
  });
}

void withElementBox(const CallPtr& call, std::function<void(const JsonObject&)> then) {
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
    if (!box) return call->fail(statusSentence(r, path), *outcome.result);
    if (number(*box, "w") <= 0 || number(*box, "h") <= 0) {
      return call->fail("The element at " + quote(path) + " has no frame on screen; it cannot be pointed at.");
    }
    then(*box);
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

// Posts strokes one after another; stops at the first refusal.
void postStrokes(const CallPtr& call, int64_t pid, std::shared_ptr<const std::vector<KeyStroke>> strokes, size_t next,
                 std::string done) {
  if (next == strokes->size()) return call->succeed(done, JsonObject{{"keys", strokes->size()}});
  const JsonObject& args = call->args();
  JsonObject params{{"pid", pid}, {"keyCode", (*strokes)[next].keyCode},
                    {"flags", (*strokes)[next].flags}};
  addGuard(args, params);
  call->method("postKey", std::move(params), [call, pid, strokes, next, done](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    if (isStale(r)) {
      return call->fail(statusSentence(r, "") + " " + std::to_string(next) + " of " +
                            std::to_string(strokes->size()) + " keys were posted.",
                        *outcome.result);
    }
    if (targetGone(r)) {
      return call->fail(std::string(kTargetGone) + " " + std::to_string(next) + " of " +
                            std::to_string(strokes->size()) + " keys were posted before.",
                        *outcome.result);
    }
    if (next + 1 == strokes->size()) {
      return call->succeed(done + receiptSentence(r), JsonObject{{"keys", strokes->size()}, {"lastReceipt", r}});
    }
    postStrokes(call, pid, strokes, next + 1, done);
  });
}

void elementMethod(const CallPtr& call, const std::string& method, JsonObject params) {
  const std::string path = text(call->args(), "path");
  call->method(method, std::move(params), [call, path](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    finishStatus(call, std::move(*outcome.result), path, "Done.");
  });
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

void withWindowFilter(const CallPtr& call, const JsonObject& window, std::function<void(JsonObject)> then) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::optional<int64_t> id = has(window, "windowId") ? std::optional<int64_t>(integer(window, "windowId", 0)) : std::nullopt;
  const std::string part = lower(text(window, "title"));
  call->method("windowServerWindows", appParams(call->args()), [call, id, part, lower, then](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject* chosen = nullptr;
    bool whole = false;
    std::string titles;
    for (const JsonValue& w : outcome.result->at("windows").as_array()) {
      const JsonObject& row = w.as_object();
      if (number(row, "layer") != 0) continue;
      const std::string title = lower(text(row, "title"));
      titles += (titles.empty() ? "" : ", ") + formatNumber(row.at("id")) + " " + quote(text(row, "title"));
      if (id && number(row, "id") != static_cast<double>(*id)) continue;
      if (!part.empty() && title.find(part) == std::string::npos) continue;
      if (!chosen || (!whole && title == part)) {
        whole = title == part;
        chosen = &row;
      }
    }
    if (!chosen) {
      return call->fail("No window of the application fits \"window\"" +
                        (titles.empty() ? std::string("; it has none.") : "; its windows: " + titles + "."));
    }
    then(JsonObject{{"x", chosen->at("x")}, {"y", chosen->at("y")}, {"w", chosen->at("w")}, {"h", chosen->at("h")}});
  });
}

}  // namespace deskhand::mcp
