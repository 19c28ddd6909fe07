#include "deskhand/recording/action_recording.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/core/params.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/platform/events.h"
#include "deskhand/recording/recording_errors.h"

#ifndef DESKHAND_HOST_BUNDLE_ID
#error "DESKHAND_HOST_BUNDLE_ID names the host application; the build defines it"
#endif

namespace deskhand {

namespace {

constexpr size_t kLabelCharacters = 240;

constexpr uint64_t kCommandFlag = 0x100000;
constexpr uint64_t kControlFlag = 0x40000;
constexpr uint64_t kOptionFlag = 0x80000;
constexpr uint64_t kShiftFlag = 0x20000;

constexpr std::pair<uint16_t, const char*> kKeyNames[] = {
    {0, "a"},       {1, "s"},      {2, "d"},       {3, "f"},       {4, "h"},      {5, "g"},
    {6, "z"},       {7, "x"},      {8, "c"},       {9, "v"},       {11, "b"},     {12, "q"},
    {13, "w"},      {14, "e"},     {15, "r"},      {16, "y"},      {17, "t"},     {31, "o"},
    {32, "u"},      {34, "i"},     {35, "p"},      {36, "return"}, {37, "l"},     {38, "j"},
    {40, "k"},      {45, "n"},     {46, "m"},      {48, "tab"},    {49, "space"}, {51, "delete"},
    {53, "escape"}, {123, "left"}, {124, "right"}, {125, "down"},  {126, "up"},
};

// The pointer's current position; (0, 0) when it cannot be read.
platform::Point currentPointer(platform::Events& events) {
  return platform::pointerLocation(events).value_or(platform::Point{0, 0});
}

bool isKeyEvent(const platform::InputEvent& event) { return event.type == platform::kInputKeyDown; }

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

const std::vector<std::string>& recordingIgnoredAppIds() {
  static const std::vector<std::string> ids = {
      DESKHAND_HOST_BUNDLE_ID,   "com.apple.Terminal",           "com.googlecode.iterm2",
      "com.apple.SecurityAgent", "com.apple.CoreServicesUIAgent",
  };
  return ids;
}

const std::vector<std::string>& recordingActionKeyNames() {
  static const std::vector<std::string> names = {"return", "tab",   "space", "delete", "escape",
                                                 "left",   "right", "up",    "down"};
  return names;
}

std::string safeKeyName(uint16_t code) {
  for (const auto& [c, name] : kKeyNames) {
    if (c == code) return name;
  }
  return "key-" + std::to_string(code);
}

std::vector<std::string> recordingModifierNames(uint64_t modifierFlags) {
  std::vector<std::string> names;
  if (modifierFlags & kCommandFlag) names.push_back("cmd");
  if (modifierFlags & kControlFlag) names.push_back("ctrl");
  if (modifierFlags & kOptionFlag) names.push_back("alt");
  if (modifierFlags & kShiftFlag) names.push_back("shift");
  return names;
}

JsonObject summarizedElement(platform::Accessibility& ax, const platform::Element& element) {
  if (!element) return {};
  std::string role = axString(ax, element, ax::kRole);
  std::string subrole = axString(ax, element, ax::kSubrole);
  std::string label;
  for (const char* attribute : {ax::kTitle, ax::kDescription, ax::kHelp}) {
    std::string text = axString(ax, element, attribute);
    if (!unicodeTrimmed(text).empty()) {
      label = std::move(text);
      break;
    }
  }
  // The whole label decides; only its beginning is reported. A field that redaction protects
  // (a secure role or subrole, or a label naming a secret) is sensitive here too.
  bool sensitive = isSensitiveElementSummary(sensitiveFieldWords(), role, subrole, label);
  return JsonObject{{"role", role}, {"label", graphemePrefix(label, kLabelCharacters)}, {"sensitive", sensitive}};
}

JsonObject elementAtRecordingEvent(platform::Platform& platform, const platform::InputEvent& event,
                                   const platform::RunningApplication& application) {
  platform::Accessibility& ax = platform.accessibility;
  if (isKeyEvent(event)) {
    platform::Element focused;
    std::optional<platform::AttributeValue> value =
        axAttribute(ax, ax.applicationElement(application.pid), ax::kFocusedUIElement);
    if (value) {
      if (const auto* element = std::get_if<platform::Element>(&*value)) focused = *element;
    }
    return summarizedElement(ax, focused);
  }
  platform::Point pointer = currentPointer(platform.events);
  platform::HitTestResult hit =
      ax.elementAtPosition(ax.systemWideElement(), static_cast<float>(pointer.x), static_cast<float>(pointer.y));
  if (hit.error != platform::kAXErrorSuccess || !hit.element) return {};
  return summarizedElement(ax, hit.element);
}

void RecordingSession::emitRecordingEvent(const platform::InputEvent& event) {
  std::string id;
  int64_t sequence = 0;
  {
    MutexLock lock(recordingLock);
    if (recordingId.empty()) return;
    sequence = ++recordingSequence;
    id = recordingId;
  }

  std::optional<platform::RunningApplication> front = platform_.workspace.frontmostApplication();
  if (!front || front->terminated) return;
  std::string appId = front->bundleIdentifier ? *front->bundleIdentifier
                      : front->localizedName  ? *front->localizedName
                                              : std::to_string(front->pid);
  if (contains(recordingIgnoredAppIds(), appId)) return;
  std::string appName = front->localizedName ? *front->localizedName : appId;

  platform::Point pointer = currentPointer(platform_.events);
  JsonObject summary = elementAtRecordingEvent(platform_, event, *front);
  std::vector<std::string> modifiers = recordingModifierNames(event.modifierFlags);

  std::string kind;
  std::string key;
  double deltaX = 0;
  double deltaY = 0;
  switch (event.type) {
    case platform::kInputLeftMouseDown: kind = "click"; break;
    case platform::kInputRightMouseDown: kind = "right-click"; break;
    case platform::kInputOtherMouseDown: kind = "middle-click"; break;
    case platform::kInputScrollWheel:
      kind = "scroll";
      deltaX = event.scrollingDeltaX;
      deltaY = event.scrollingDeltaY;
      break;
    case platform::kInputKeyDown:
      key = safeKeyName(event.keyCode);
      kind = contains(modifiers, "cmd") || contains(modifiers, "ctrl") || contains(modifiers, "alt") ||
                     contains(recordingActionKeyNames(), key)
                 ? "key"
                 : "text-input";
      break;
    default: return;
  }

  // Keys typed into a field for secrets are never recorded: their key name is "[protected]",
  // and they keep only the modifiers that make a key a shortcut (cmd, ctrl, alt). Shift (and
  // any other modifier) would tell which characters were capitals or symbols.
  const JsonValue* sensitive = summary.if_contains("sensitive");
  const bool protectedKey = isKeyEvent(event) && sensitive && sensitive->is_bool() && sensitive->get_bool();
  JsonArray modifierArray;
  for (std::string& m : modifiers) {
    if (protectedKey && m != "cmd" && m != "ctrl" && m != "alt") continue;
    modifierArray.emplace_back(std::move(m));
  }
  JsonObject line{
      {"version", protocolVersion},
      {"event", "recordingAction"},
      {"recordingId", id},
      {"sequence", sequence},
      {"at", static_cast<int64_t>(std::trunc(platform_.system.nowMilliseconds()))},
      {"kind", kind},
      {"appId", appId},
      {"appName", appName},
      {"pid", front->pid},
      {"x", pointer.x},
      {"y", pointer.y},
      {"key", key},
      {"modifiers", std::move(modifierArray)},
      {"deltaX", deltaX},
      {"deltaY", deltaY},
  };
  for (const auto& entry : summary) line[entry.key()] = entry.value();
  if (protectedKey) line["key"] = kProtectedPlaceholder;
  output_.writeProtocolValue(line);
}

MainBody RecordingSession::startRecording(const JsonObject& params) {
  std::optional<std::string> id = stringParam(params, "recordingId");
  if (!id || id->empty()) throw ServiceError(kMissingRecordingId);
  return [this, id = std::move(*id)]() -> JsonValue {
    recordingMonitors.clear();
    {
      MutexLock lock(recordingLock);
      recordingId = id;
      recordingSequence = 0;
    }
    std::unique_ptr<platform::InputMonitor> monitor =
        platform_.inputMonitors.addGlobalMonitor(kRecordingEventMask, [this](const platform::InputEvent& event) {
          try {
            emitRecordingEvent(event);
          } catch (...) {
            // A monitor handler has nobody to report to; the event is dropped.
          }
        });
    if (monitor) recordingMonitors.push_back(std::move(monitor));
    return JsonObject{{"recordingId", id}, {"recording", !recordingMonitors.empty()}};
  };
}

MainBody RecordingSession::stopRecording(const JsonObject&) {
  return [this]() -> JsonValue {
    recordingMonitors.clear();
    std::string id;
    int64_t count = 0;
    {
      MutexLock lock(recordingLock);
      id = std::exchange(recordingId, std::string());
      count = std::exchange(recordingSequence, 0);
    }
    return JsonObject{{"recordingId", id}, {"recording", false}, {"eventCount", count}};
  };
}

void registerRecordingMethods(MethodRegistry& methods, RecordingSession& recording) {
  methods.addErrors(kRecordingErrors);
  methods.addOnMain("startRecording", kUnguarded, [&recording](const JsonObject& p) { return recording.startRecording(p); });
  methods.addOnMain("stopRecording", kUnguarded, [&recording](const JsonObject& p) { return recording.stopRecording(p); });
}

}  // namespace deskhand
