#pragma once

// The tools the MCP front offers: shaped for a model (look, find, wait, act, give back), each
// made of calls to the service's own methods, never of logic of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "deskhand/core/cancellation.h"
#include "deskhand/core/json.h"
#include "deskhand/mcp/service_port.h"

namespace deskhand::mcp {

class StopSwitch;

// What differs between the desktops the tools may run on, in the tools' own words.
struct PlatformWords {
  // The modifier flag of "primary" in press_keys: the one shortcuts use (Command on macOS and
  // the simulated desktop, which imitates it; Control on Linux desktops).
  uint64_t primaryModifier = 0x40000;
};

// One running tool call. Steps run one after another, each in the completion of the method
// before it, on whatever thread that completion comes.
class ToolCall : public std::enable_shared_from_this<ToolCall> {
 public:
  using Finish = std::function<void(JsonObject result)>;
  using Watching = std::function<void(int64_t pid)>;

  ToolCall(ServicePort& port, JsonObject arguments, std::shared_ptr<CancelSignal> cancel, Finish finish,
           Watching watching = {}, PlatformWords words = {}, std::shared_ptr<const StopSwitch> stopSwitch = nullptr);

  const JsonObject& args() const { return args_; }
  const PlatformWords& words() const { return words_; }
  // The person's stop switch, when the desktop has one: its chord is never posted by a tool.
  const StopSwitch* stopSwitch() const { return stopSwitch_.get(); }
  bool cancelled() const { return cancel_->cancelled(); }

  // Runs a service method; then gets its outcome. Once the call is cancelled no further method
  // starts and the call finishes as cancelled.
  void method(const std::string& name, JsonObject params, std::function<void(CallOutcome)> then);

  // Runs then after delay on the service's main loop (a wait between looks holds no thread);
  // a call cancelled meanwhile finishes as cancelled instead.
  void after(std::chrono::milliseconds delay, std::function<void()> then);

  // A call of another tool inside this one (a step of a list): the same service, cancellation,
  // watching and words; its answer goes to finish instead of the client.
  std::shared_ptr<ToolCall> inner(JsonObject arguments, Finish finish) const;

  // The answer (a CallToolResult); only the first one counts.
  void finish(JsonObject result);
  // A tool error: isError with one text and, when given, the service's answer as structured
  // content (what the agent may want to look at: a status, a receipt).
  void fail(const std::string& text, JsonValue structured = nullptr);
  // A result with one text and, when given, structured content.
  void succeed(const std::string& text, JsonValue structured = nullptr);

  // An application is now watched (its window events follow).
  void watching(int64_t pid) {
    if (watching_) watching_(pid);
  }

 private:
  ServicePort& port_;
  JsonObject args_;
  std::shared_ptr<CancelSignal> cancel_;
  Finish finish_;
  Watching watching_;
  PlatformWords words_;
  std::shared_ptr<const StopSwitch> stopSwitch_;
  std::atomic<bool> finished_{false};

  // The one CallToolResult: a text, the structured content when given, isError on failure.
  void answer(const std::string& message, JsonValue structured, bool isError);

  // A service error in the tools' words; "No matching running app" also names the running
  // applications that come closest (one more call), then goes on to then.
  void explainError(const std::string& method, CallOutcome outcome, std::function<void(CallOutcome)> then);
};

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view inputSchema;   // JSON Schema text; "$name" stands for a limit of the service (tools.cpp)
  std::string_view outputSchema;  // JSON Schema text of its structured result
  bool readOnly;
  bool destructive;
  bool idempotent;
  void (*run)(const std::shared_ptr<ToolCall>& call);
  // It only saves or gives back the person's own clipboard: the stop switch lets it run.
  bool keepsPersonsCopy = false;
};
inline constexpr bool kKeepsPersonsCopy = true;

// The tools, in the order tools/list gives them.
std::span<const Tool* const> toolTable();
const Tool* findTool(std::string_view name);
// The tool's input schema, parsed once.
const JsonObject& toolInputSchema(const Tool& tool);
// Whether the tool changes what the person has (input, values, the front, the clipboard,
// applications): what the person's stop switch stops. Saving and giving back the clipboard
// are not: they keep the person's own copy safe.
bool actsOnTheDesktop(const Tool& tool);
// The "tools" array of tools/list.
JsonArray toolDescriptions();

// The compact line of one tree row: path, role, label, value, frame, actions.
std::string treeRowLine(const JsonObject& row);

}  // namespace deskhand::mcp
