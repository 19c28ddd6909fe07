#include "deskhand/windows/window_management.h"

#include <cmath>
#include <memory>
#include <optional>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/windows/window_errors.h"

namespace deskhand {

namespace {

using Clock = std::chrono::steady_clock;
using platform::WindowChange;

constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr double kTolerance = 2;

struct WindowNow {
  platform::Rect frame;
  bool onScreen = false;
  JsonObject row;
};

std::optional<WindowNow> windowNow(platform::Platform& platform, uint32_t windowId) {
  auto records = platform.windowList.copyWindowInfo(platform::kWindowListOptionIncludingWindow, windowId);
  if (!records || records->empty()) return std::nullopt;
  const platform::WindowRecord& record = records->front();
  if (platform::windowFieldNumber(record.number) != static_cast<double>(windowId)) return std::nullopt;
  WindowNow now;
  now.frame = platform::windowFieldRect(record.bounds).value_or(platform::Rect{});
  now.onScreen = platform::windowFieldBool(record.onScreen).value_or(false);
  now.row = JsonObject{{"id", windowId},
                       {"pid", platform::windowFieldNumber(record.ownerPid).value_or(0)},
                       {"title", platform::windowFieldString(record.name).value_or("")},
                       {"x", now.frame.origin.x},
                       {"y", now.frame.origin.y},
                       {"w", now.frame.size.width},
                       {"h", now.frame.size.height},
                       {"onScreen", now.onScreen}};
  return now;
}

bool near(double a, double b) { return std::abs(a - b) <= kTolerance; }

bool sameFrame(const platform::Rect& a, const platform::Rect& b) {
  return near(a.origin.x, b.origin.x) && near(a.origin.y, b.origin.y) && near(a.size.width, b.size.width) &&
      near(a.size.height, b.size.height);
}

std::string frameText(const platform::Rect& r) {
  const auto n = [](double v) { return std::to_string(static_cast<int64_t>(std::llround(v))); };
  return n(r.origin.x) + "," + n(r.origin.y) + " " + n(r.size.width) + "x" + n(r.size.height);
}

struct Change {
  platform::Platform& platform;
  uint32_t windowId;
  std::string action;
  WindowChange change;
  platform::Rect target;  // setFrame
  WindowNow before;
  Clock::time_point deadline;
  Reply reply;
};

// Whether the list shows the change done; why not, when the time is up.
bool done(const Change& c, const std::optional<WindowNow>& now) {
  switch (c.change) {
    case WindowChange::close:
      return !now;
    case WindowChange::setFrame:
      return now && sameFrame(now->frame, c.target);
    case WindowChange::minimize:
      return now && !now->onScreen;
    case WindowChange::maximize:
      return now && now->onScreen &&
          now->frame.size.width * now->frame.size.height > c.before.frame.size.width * c.before.frame.size.height + 1;
    case WindowChange::restore:
      // Back on screen, and out of the maximised frame when it was on screen already.
      return now && now->onScreen && (!c.before.onScreen || !sameFrame(now->frame, c.before.frame));
  }
  return false;
}

void look(const std::shared_ptr<Change>& c) {
  if (c->reply.answered()) return;
  try {
    std::optional<WindowNow> now = windowNow(c->platform, c->windowId);
    if (done(*c, now)) {
      return c->reply.succeed(JsonObject{
          {"windowId", c->windowId}, {"action", c->action}, {"window", now ? JsonValue(now->row) : JsonValue(nullptr)}});
    }
    const bool restoredInPlace = c->change == WindowChange::restore && now && now->onScreen && c->before.onScreen;
    if (Clock::now() >= c->deadline) {
      if (restoredInPlace) {  // neither minimised nor moved by a maximise: nothing to undo
        return c->reply.succeed(JsonObject{{"windowId", c->windowId}, {"action", c->action}, {"window", now->row}});
      }
      std::string state = !now ? "it is gone"
          : "it is " + std::string(now->onScreen ? "on screen" : "not on screen") + " at " + frameText(now->frame);
      if (c->change == WindowChange::close) state = "it is still open (its application may be asking first: look at its windows)";
      if (c->change == WindowChange::maximize && now && sameFrame(now->frame, c->before.frame)) {
        state += ", unchanged (maximised already, or the window manager keeps it so)";
      }
      throw ServiceError(kWindowChangeNotDone, "The window manager did not " + c->action + " window " +
                                                                   std::to_string(c->windowId) + ": " + state);
    }
    c->reply.scheduler().runAfter(kLookEvery, [c] { look(c); });
  } catch (...) {
    c->reply.fail(std::current_exception());
  }
}

[[noreturn]] void invalid(const std::string& why) {
  throw ServiceError(kInvalidWindowChange, "Invalid window change: " + why);
}

}  // namespace

void manageWindow(platform::Platform& platform, const JsonObject& params, const Reply& reply) {
  const uint32_t windowId = integerParam<uint32_t>(params, "windowId").value_or(0);
  if (windowId == 0) invalid("\"windowId\" must name a window");
  const std::string action = stringParam(params, "action").value_or("");
  static const std::pair<std::string_view, WindowChange> kActions[] = {
      {"move", WindowChange::setFrame},     {"resize", WindowChange::setFrame}, {"minimize", WindowChange::minimize},
      {"maximize", WindowChange::maximize}, {"restore", WindowChange::restore}, {"close", WindowChange::close}};
  std::optional<WindowChange> change;
  for (const auto& [name, value] : kActions) {
    if (name == action) change = value;
  }
  if (!change) invalid("\"action\" must be move, resize, minimize, maximize, restore or close");

  std::optional<WindowNow> before = windowNow(platform, windowId);
  if (!before) throw ServiceError(kNoSuchWindow, "No window " + std::to_string(windowId));
  platform::Rect target = before->frame;
  const auto coordinate = [&](const char* key) {
    std::optional<double> v = numberParam(params, key);
    if (!v || !std::isfinite(*v) || std::abs(*v) > 1e6) invalid("\"" + std::string(key) + "\" must be a number of points");
    return *v;
  };
  if (action == "move") {
    target.origin = {coordinate("x"), coordinate("y")};
  } else if (action == "resize") {
    target.size = {coordinate("w"), coordinate("h")};
    if (target.size.width < 1 || target.size.height < 1) invalid("\"w\" and \"h\" must be at least 1");
  }
  if (!platform.workspace.changeWindow(windowId, *change, target)) {
    throw ServiceError(kNoSuchWindow, "No window " + std::to_string(windowId));
  }
  auto c = std::make_shared<Change>(
      Change{platform, windowId, action, *change, target, std::move(*before), Clock::now() + kWindowChangePatience, reply});
  look(c);
}

void registerWindowManagement(MethodRegistry& methods, platform::Platform& platform) {
  methods.addAsync("manageWindow", kGuarded,
                   [&platform](const JsonObject& params, Reply reply) { manageWindow(platform, params, reply); });
}

}  // namespace deskhand
