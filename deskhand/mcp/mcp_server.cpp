/*
 * Answers the JSON-RPC messages of an MCP session and turns service events into notifications.
 * acceptLine validates a message and passes it to handleRequest or handleNotification; callTool
 * records a tool call in calls_ and starts the tool, and finishCall answers when the tool is done.
 * The calls, subscriptions, log level and initialized flag are guarded by mutex_. Whoever takes a
 * call out of calls_ settles it, so a call gets at most one answer. Cancel signals are fired after
 * the lock is released.
 */
#include "deskhand/mcp/mcp_server.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "deskhand/core/params.h"
#include "deskhand/accessibility/element_queries.h"
#include "deskhand/core/service.h"
#include "deskhand/mcp/json_schema.h"
#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {

namespace {

// JSON-RPC error codes.
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
// This code comes from the Model Context Protocol; the ones above are JSON-RPC's own.
constexpr int64_t kResourceNotFound = -32002;

// Ordered from least to most severe. levelRank uses the position as the rank, so the order must be
// kept.
constexpr std::string_view kLogLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert",
                                           "emergency"};

constexpr const char* kInstructions =
    "Deskhand gives you eyes and hands on a desktop. Find your target with list_apps and list_windows; "
    "read_tree and find_elements give element paths (\"w0.3.1\") for click, set_value, select_text and scroll; "
    "screenshot shows a window. Pass the window you saw (a list_windows row) as \"expectedWindow\" so that "
    "nothing happens on a window that has changed meanwhile. wait_for waits for the UI instead of sleeping. "
    "Save the clipboard before using it and restore it after; after bring_to_front, give the front back "
    "with restore_front.";

constexpr std::string_view kResourcePrefix = "deskhand://apps/";
constexpr std::string_view kResourceSuffix = "/windows";

// An unknown name gives -1, which logging/setLevel takes as the sign to refuse it.
int levelRank(std::string_view level) {
  auto it = std::find(std::begin(kLogLevels), std::end(kLogLevels), level);
  return it == std::end(kLogLevels) ? -1 : static_cast<int>(it - std::begin(kLogLevels));
}

// Null and fractional ids are refused. Progress tokens and the ids in cancellations go through the
// same test.
bool validId(const JsonValue& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

std::optional<int64_t> pidOfResource(std::string_view uri) {
  // Demands at least one character between prefix and suffix, which also keeps the length computed
  // for digits from wrapping below zero.
  if (uri.size() <= kResourcePrefix.size() + kResourceSuffix.size()) return std::nullopt;
  if (uri.substr(0, kResourcePrefix.size()) != kResourcePrefix) return std::nullopt;
  if (uri.substr(uri.size() - kResourceSuffix.size()) != kResourceSuffix) return std::nullopt;
  std::string_view digits = uri.substr(kResourcePrefix.size(), uri.size() - kResourcePrefix.size() - kResourceSuffix.size());
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars stops at the first character that is not part of the number, so the end is compared
  // as well: "101" gives 101, while "12a" is refused. An overflowing number shows in ec, and zero
  // and negative numbers fail the lower bound.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid < 1 || pid > INT32_MAX) return std::nullopt;
  return pid;
}

// Built on first use and kept; C++ makes the initialization of a local static safe when several
// threads arrive at once.
const JsonArray& toolList() {
  static const JsonArray tools = toolDescriptions();
  return tools;
}

}  // namespace

// The inverse of pidOfResource. deliverEvent looks up subscriptions by this exact text, so both
// must keep the same form.
std::string windowsResourceUri(int64_t pid) {
  return std::string(kResourcePrefix) + std::to_string(pid) + std::string(kResourceSuffix);
}

// One tools/call being answered.
struct McpServer::InFlight {
  JsonValue id;
  // Shared with the running tool, so it can still be fired after the entry has left calls_.
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  std::optional<JsonValue> progressToken;
  std::optional<double> progressTotal;  // seconds, for a wait with a known time-out
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool writingProgress = false;       // a progress line is being written: the answer waits for it
  std::optional<JsonObject> pending;  // the answer that came while the progress line was written
  bool acting = false;                // a tool that acts: stopped by the person's stop switch
};

// The listener captures this, so the destructor has to remove it before the server is gone.
// Without a stop switch neither happens and no tool is held back.
McpServer::McpServer(ServicePort& port, ServerDetails details) : port_(port), details_(std::move(details)) {
  if (details_.stopSwitch) {
    stopListener_ = details_.stopSwitch->addListener([this](bool stopped) { onStopSwitch(stopped); });
  }
}

McpServer::~McpServer() {
  if (details_.stopSwitch) details_.stopSwitch->removeListener(stopListener_);
}

void McpServer::onStopSwitch(bool stopped) {
  // Signals are collected under the lock and fired after it: if a cancelled tool finished at once,
  // finishCall would need the same mutex.
  std::vector<std::shared_ptr<CancelSignal>> acting;
  bool tell;
  {
    MutexLock lock(mutex_);
    tell = initialized_;
    if (stopped) {
      for (auto& [key, call] : calls_) {
        if (call->acting) acting.push_back(call->cancel);
      }
    }
  }
  // The entries stay in calls_, so unlike calls cancelled by the client, these still get their
  // answer. Tools that only look are not touched.
  for (auto& signal : acting) signal->cancel();
  if (stopped) {
    // Whatever the agent's input holds down goes up now.
    port_.call("remoteDesktopInput", JsonObject{{"type", "release"}}, std::make_shared<CancelSignal>(), [](CallOutcome) {});
  }
  // Stopping and releasing the input take effect without a session too; only the message needs a
  // client that has initialized.
  if (!tell) return;
  const std::string chord = details_.stopSwitch->chordName();
  notify("notifications/message",
         JsonObject{{"level", stopped ? "warning" : "notice"},
                    {"logger", "stop"},
                    {"data", JsonObject{{"event", "stopSwitch"},
                                        {"stopped", stopped},
                                        {"chord", chord},
                                        {"message", stopped ? "The person at the desktop pressed " + chord +
                                                                  ": tools that act are refused until they press it again."
                                                            : "The person at the desktop pressed " + chord +
                                                                  " again: tools may act again."}}}});
}

size_t McpServer::callsInFlight() {
  MutexLock lock(mutex_);
  return calls_.size();
}

void McpServer::acceptLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines separate nothing
  bool ok = false;
  JsonValue message = parseJsonLine(line, ok);
  // No id can be read from a broken message, so the error carries a null id, as JSON-RPC asks.
  if (!ok) return respondError(nullptr, kParseError, "Parse error");
  if (message.is_array()) return respondError(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  if (!message.is_object()) return respondError(nullptr, kInvalidRequest, "Invalid Request: not a JSON-RPC message");
  JsonObject& object = message.get_object();
  const JsonValue* id = object.if_contains("id");
  const JsonValue* method = object.if_contains("method");
  const JsonValue* version = object.if_contains("jsonrpc");
  // Worked out before the version is checked, so that no error echoes an id of a wrong type; null
  // is sent in its place.
  const bool badId = id && !validId(*id);
  if (!version || *version != "2.0") {
    return respondError(id && !badId ? *id : JsonValue(nullptr), kInvalidRequest,
                        "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  if (!method) {
    if (object.contains("result") || object.contains("error")) return;  // an answer to a request we never sent
    return respondError(id && !badId ? *id : JsonValue(nullptr), kInvalidRequest, "Invalid Request: no \"method\"");
  }
  if (badId) return respondError(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  if (!method->is_string()) {
    // Without an id the message is a notification, and from here on it gets no answer even when it
    // is malformed.
    if (!id) return;
    return respondError(*id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  // Missing or null parameters become an empty object, so the handlers need no test for them.
  // Otherwise params points into message, which callTool may move the arguments out of.
  JsonObject noParams;
  JsonObject* params = &noParams;
  if (JsonValue* p = object.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) {
      if (!id) return;
      return respondError(*id, kInvalidParams, "Invalid params: \"params\" must be an object");
    }
    params = &p->get_object();
  }
  const std::string name(method->get_string());
  if (id) {
    handleRequest(*id, name, *params);
  } else {
    handleNotification(name, *params);
  }
}

void McpServer::oversizedMessage() {
  // The message was not parsed, so its id is unknown and null is sent. The shift turns bytes into
  // MiB: a limit of 16777216 bytes would read as 16 MiB.
  respondError(nullptr, kInvalidRequest,
               "Invalid Request: the message is larger than " + std::to_string(kMaxRequestLineBytes >> 20) + " MiB");
}

void McpServer::handleRequest(const JsonValue& id, const std::string& method, JsonObject& params) {
  if (method == "initialize") {
    {
      // The session's revision is settled by its one initialization.
      MutexLock lock(mutex_);
      // Test and set happen under one lock, so of two initialize requests arriving together only
      // one can pass.
      if (initialized_) {
        return respondError(id, kInvalidRequest, "Invalid Request: the session is already initialized");
      }
      initialized_ = true;
    }
    return respond(id, initializeResult(params));
  }
  // Answered ahead of the session check, so a client may ping before it initializes.
  if (method == "ping") return respond(id, JsonObject{});
  {
    MutexLock lock(mutex_);
    if (!initialized_) {
      return respondError(id, kInvalidRequest, "Invalid Request: the session is not initialized; send initialize first");
    }
  }
  if (method == "tools/list") return respond(id, JsonObject{{"tools", toolList()}});
  if (method == "tools/call") return callTool(id, params);
  if (method == "logging/setLevel") {
    // A missing level becomes an empty string, which has no rank and so gets the same error as an
    // unknown name.
    const std::string level = stringParam(params, "level").value_or("");
    if (levelRank(level) < 0) {
      return respondError(id, kInvalidParams,
                          "Invalid params: \"level\" must be one of debug, info, notice, warning, error, critical, "
                          "alert, emergency");
    }
    {
      MutexLock lock(mutex_);
      logLevel_ = level;
    }
    return respond(id, JsonObject{});
  }
  if (method == "resources/list") return respond(id, resourceList());
  if (method == "resources/templates/list") {
    JsonArray templates;
    templates.emplace_back(JsonObject{
        {"uriTemplate", std::string(kResourcePrefix) + "{pid}" + std::string(kResourceSuffix)},
        {"name", "app-windows"},
        {"title", "An application's windows"},
        {"description", "The accessibility view of an application's windows: title, frame, focused, minimised."},
        {"mimeType", "application/json"},
    });
    return respond(id, JsonObject{{"resourceTemplates", std::move(templates)}});
  }
  if (method == "resources/read") return readResource(id, params);
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    const std::string uri = stringParam(params, "uri").value_or("");
    const std::optional<int64_t> pid = pidOfResource(uri);
    if (!pid) return respondError(id, kResourceNotFound, "Resource not found: " + uri);
    // Needs no running application, so a client can still unsubscribe after the application has
    // quit. Erasing a URI that was never subscribed does nothing and is answered as a success.
    if (method == "resources/unsubscribe") {
      {
        MutexLock lock(mutex_);
        subscriptions_.erase(uri);
      }
      return respond(id, JsonObject{});
    }
    // Only a resource that can be read can be subscribed to: its application is running.
    return port_.call("appWindows", JsonObject{{"pid", *pid}}, std::make_shared<CancelSignal>(),
                      [this, id, uri](CallOutcome outcome) {
                        if (!outcome.ok()) {
                          return respondError(id, kResourceNotFound, "Resource not found: " + uri + ": " + outcome.error);
                        }
                        {
                          MutexLock lock(mutex_);
                          // Stored before the answer is written, so an event that follows the
                          // answer already finds the subscription. The callback keeps its own
                          // copies of id and uri, since the request they came from may be gone by
                          // then.
                          subscriptions_.insert(uri);
                        }
                        respond(id, JsonObject{});
                      });
  }
  respondError(id, kMethodNotFound, "Method not found: " + method);
}

void McpServer::handleNotification(const std::string& method, const JsonObject& params) {
  if (method != "notifications/cancelled") return;  // initialized, roots changes, ...: nothing to do
  const JsonValue* requestId = params.if_contains("requestId");
  if (!requestId || !validId(*requestId)) return;
  std::shared_ptr<CancelSignal> signal;
  {
    MutexLock lock(mutex_);
    // The key is the serialized id, quotes included, so the number 1 and the string "1" name
    // different calls.
    auto it = calls_.find(serialize(*requestId));
    if (it == calls_.end()) return;  // already answered, or never known
    signal = it->second->cancel;
    // Erased before the signal is fired: however quickly the tool then finishes, finishCall finds
    // no entry and stays silent.
    calls_.erase(it);  // a cancelled request gets no answer
  }
  signal->cancel();
}

JsonObject McpServer::initializeResult(const JsonObject& params) {
  const std::string requested = stringParam(params, "protocolVersion").value_or("");
  // An unknown or missing revision is answered with the first in the list; a known one is given
  // back as requested. The view points into the constant list, not into the local string.
  std::string_view version = kProtocolRevisions[0];
  for (std::string_view known : kProtocolRevisions) {
    if (known == requested) version = known;
  }
  return JsonObject{
      {"protocolVersion", version},
      {"capabilities", JsonObject{{"tools", JsonObject{{"listChanged", false}}},
                                  {"logging", JsonObject{}},
                                  {"resources", JsonObject{{"subscribe", true}, {"listChanged", true}}}}},
      {"serverInfo", JsonObject{{"name", details_.name}, {"title", details_.title}, {"version", details_.version}}},
      {"instructions", kInstructions},
  };
}

void McpServer::callTool(const JsonValue& id, JsonObject& params) {
  const std::optional<std::string> name = stringParam(params, "name");
  if (!name) return respondError(id, kInvalidParams, "Invalid params: \"name\" must be the name of a tool");
  const Tool* tool = findTool(*name);
  if (!tool) return respondError(id, kInvalidParams, "Unknown tool: " + *name);

  JsonValue arguments = JsonObject{};
  // Moved rather than copied, since arguments can be large. Missing or null arguments become an
  // empty object, so the schema check can name what is required.
  if (JsonValue* a = params.if_contains("arguments"); a && !a->is_null()) arguments = std::move(*a);
  // Bad arguments come back as a tool result with isError, which the model gets to read and can
  // correct, while an unknown tool above is a protocol error. The get_object calls further down
  // rely on the tool's schema demanding an object.
  if (auto problem = schemaViolation(toolInputSchema(*tool), arguments)) {
    JsonArray content;
    content.emplace_back(JsonObject{{"type", "text"}, {"text", "Invalid arguments for " + *name + ": " + *problem + "."}});
    return respond(id, JsonObject{{"content", std::move(content)}, {"isError", true}});
  }

  // Refused before the call is recorded, so there is no entry in calls_ to clean up. The refusal
  // is a tool result, so the model reads the reason.
  if (actsOnTheDesktop(*tool) && details_.stopSwitch && details_.stopSwitch->stopped()) {
    JsonArray content;
    content.emplace_back(JsonObject{
        {"type", "text"},
        {"text", "Stopped by the person at the desktop: they pressed " + details_.stopSwitch->chordName() +
                     ". Tools that act are refused until they press it again; looking (list, read, find, "
                     "screenshot, wait) still works."}});
    return respond(id, JsonObject{{"content", std::move(content)}, {"isError", true}});
  }

  auto call = std::make_shared<InFlight>();
  call->id = id;
  call->acting = actsOnTheDesktop(*tool);
  if (const JsonObject* meta = objectParam(params, "_meta")) {
    // A token of another type is ignored: the call runs, but without progress messages.
    if (const JsonValue* token = meta->if_contains("progressToken"); token && validId(*token)) call->progressToken = *token;
  }
  if (tool->name == "wait_for") {
    const JsonObject& args = arguments.get_object();
    // The time-out is held between 0 and the longest wait allowed, and 5 seconds stand in when
    // none is given. progressTick reports this as the total.
    call->progressTotal = args.contains("timeout") ? std::clamp(number(args, "timeout"), 0.0, kMaxWaitSeconds) : 5.0;
  }
  const std::string key = serialize(id);
  {
    MutexLock lock(mutex_);
    // emplace leaves an existing entry alone, so the call already running under this id keeps its
    // own. Recording must come before run: a tool that finishes at once has to find its entry, or
    // its answer would be dropped.
    if (!calls_.emplace(key, call).second) {
      return respondError(id, kInvalidRequest, "Invalid Request: a call with this id is still running");
    }
  }
  if (call->progressToken) scheduleProgress(key, kFirstProgress);

  // The finishing callback holds the key and the bare address of the call, not a share in it.
  // finishCall compares the address but never follows it, so it may belong to a call already gone.
  auto toolCall = std::make_shared<ToolCall>(
      port_, std::move(arguments.get_object()), call->cancel,
      [this, key, which = call.get()](JsonObject result) { finishCall(key, which, std::move(result)); },
      [this](int64_t pid) {
        bool added;
        {
          MutexLock lock(mutex_);
          // insert tells whether the pid is new, so the client hears of a changed list once for a
          // pid, not on each watch.
          added = watched_.insert(pid).second;
        }
        if (added) notify("notifications/resources/list_changed", JsonObject{});
      },
      details_.words, details_.stopSwitch);
  tool->run(toolCall);
}

void McpServer::finishCall(const std::string& key, const InFlight* which, JsonObject result) {
  JsonValue id;
  {
    MutexLock lock(mutex_);
    auto it = calls_.find(key);
    // Cancelled: no answer. A call of an ended session never answers a new call of the same id.
    if (it == calls_.end() || it->second.get() != which) return;
    // progressTick has let go of the lock to write its line, so answering now could put the answer
    // ahead of that line. The entry stays in calls_, and progressTick takes it out and answers.
    if (it->second->writingProgress) {
      it->second->pending = std::move(result);  // written right after the progress line
      return;
    }
    id = it->second->id;
    calls_.erase(it);
  }
  respond(id, std::move(result));
}

// Arms one tick. The handler holds the timer, which would otherwise be destroyed on return and its
// wait cancelled. Finishing a call does not stop the timer; the next tick finds no entry under the
// key and the chain ends.
void McpServer::scheduleProgress(const std::string& key, std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(port_.mainLoop(), delay);
  timer->async_wait([this, key, timer](const asio::error_code& ec) {
    if (!ec) progressTick(key);
  });
}

void McpServer::progressTick(const std::string& key) {
  JsonObject params;
  {
    MutexLock lock(mutex_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return;
    InFlight& call = *it->second;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - call.started).count();
    // Cut down to tenths of a second: 12.37 becomes 12.3.
    double progress = std::floor(seconds * 10) / 10;
    params = JsonObject{{"progressToken", *call.progressToken}, {"progress", progress}};
    if (call.progressTotal) {
      // Progress may not pass the total: with a total of 5 and 5.27 seconds gone, 5.2 is capped to
      // 5.
      params["progress"] = std::min(progress, *call.progressTotal);
      params["total"] = *call.progressTotal;
      params["message"] = "waiting";
    } else {
      params["message"] = "running";
    }
    // Set before the lock is released, so a tool finishing during the write leaves its answer in
    // pending.
    call.writingProgress = true;
  }
  notify("notifications/progress", std::move(params));
  std::optional<JsonObject> pending;
  JsonValue id;
  {
    MutexLock lock(mutex_);
    // Looked up afresh, because the entry may have been erased while the lock was free and the
    // earlier reference would then dangle.
    auto it = calls_.find(key);
    if (it == calls_.end()) return;  // cancelled while the line was written
    it->second->writingProgress = false;
    if (it->second->pending) {
      pending = std::move(it->second->pending);
      id = it->second->id;
      calls_.erase(it);
    }
  }
  // The tool finished during the write. The call is out of calls_, so this is its only answer and
  // no further tick is armed.
  if (pending) return respond(id, std::move(*pending));
  // Armed only after the line is written, so slow output delays the next tick instead of letting
  // lines pile up.
  scheduleProgress(key, kProgressInterval);
}

void McpServer::endOfInput() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    MutexLock lock(mutex_);
    ending_ = true;
    // calls_ is left as it is, so finishCall still finds the entries; endSession clears them
    // instead.
    for (auto& [key, call] : calls_) signals.push_back(call->cancel);
  }
  // Calls still running end as soon as they can; what they answer is still written.
  for (auto& signal : signals) signal->cancel();
}

void McpServer::endSession() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    MutexLock lock(mutex_);
    for (auto& [key, call] : calls_) signals.push_back(call->cancel);
    calls_.clear();  // their answers find no call and are not sent
    // Lets the next initialize through on this same server. Until then, requests other than ping
    // are refused and events are dropped.
    initialized_ = false;
    logLevel_ = "info";
    subscriptions_.clear();
  }
  // Fired after calls_ was emptied, so the tools that end because of it have no entry left to
  // answer.
  for (auto& signal : signals) signal->cancel();
}

void McpServer::deliverEvent(const JsonObject& event) {
  const std::string kind = stringParam(event, "event").value_or("");
  const std::string logger = kind == "windowLifecycle" ? "windows" : kind == "recordingAction" ? "recording" : "events";
  bool log;
  bool update = false;
  std::string uri;
  {
    MutexLock lock(mutex_);
    // Without an initialized session there is nobody to tell, and the event is dropped rather than
    // kept.
    if (!initialized_) return;
    // Events count as "info", rank 1. With the level at "warning", rank 3, they are held back; at
    // "debug", rank 0, they pass.
    log = levelRank("info") >= levelRank(logLevel_);
    if (kind == "windowLifecycle") {
      uri = windowsResourceUri(static_cast<int64_t>(number(event, "pid")));
      update = subscriptions_.count(uri) > 0;
    }
  }
  if (log) notify("notifications/message", JsonObject{{"level", "info"}, {"logger", logger}, {"data", event}});
  // Independent of the log level: a subscribed client hears of the change even when log messages
  // are held back. Only the URI is sent, and the client reads the resource again for its content.
  if (update) notify("notifications/resources/updated", JsonObject{{"uri", uri}});
}

JsonObject McpServer::resourceList() {
  JsonArray resources;
  MutexLock lock(mutex_);
  // Lists only the pids that a tool reported as watched. resources/read does not consult this set,
  // so other applications can be read through the URI template.
  for (int64_t pid : watched_) {
    resources.emplace_back(JsonObject{
        {"uri", windowsResourceUri(pid)},
        {"name", "windows-" + std::to_string(pid)},
        {"title", "Windows of pid " + std::to_string(pid)},
        {"description", "The application's windows; updated on every window event while it is watched."},
        {"mimeType", "application/json"},
    });
  }
  return JsonObject{{"resources", std::move(resources)}};
}

void McpServer::readResource(const JsonValue& id, const JsonObject& params) {
  const std::string uri = stringParam(params, "uri").value_or("");
  const std::optional<int64_t> pid = pidOfResource(uri);
  if (!pid) return respondError(id, kResourceNotFound, "Resource not found: " + uri);
  port_.call("appWindows", JsonObject{{"pid", *pid}}, std::make_shared<CancelSignal>(),
             [this, id, uri, pid = *pid](CallOutcome outcome) {
               // The two calls run one after the other. A failure of this first one ends the
               // request, since there is no state to show.
               if (!outcome.ok()) return respondError(id, kResourceNotFound, "Resource not found: " + uri + ": " + outcome.error);
               // Each window also under the number the tools use for it (windowId).
               port_.call("windowServerWindows", JsonObject{{"pid", pid}}, std::make_shared<CancelSignal>(),
                          [this, id, uri, state = std::move(*outcome.result)](CallOutcome listed) mutable {
                            // A failed second call is not an error: the windows are still
                            // returned, only without "windowId".
                            if (listed.ok()) nameWindows(state, *listed.result);
                            JsonArray contents;
                            contents.emplace_back(JsonObject{
                                {"uri", uri}, {"mimeType", "application/json"}, {"text", serialize(state)}});
                            respond(id, JsonObject{{"contents", std::move(contents)}});
                          });
             });
}

// Adds a "windowId" to the rows of state by matching them with the window server's list. If either
// side lacks a "windows" array, state stays as it was.
void McpServer::nameWindows(JsonValue& state, const JsonValue& listed) {
  JsonObject* object = state.if_object();
  const JsonObject* server = listed.if_object();
  if (!object || !server || !object->contains("windows") || !server->contains("windows")) return;
  JsonArray* rows = object->at("windows").if_array();
  const JsonArray* serverRows = server->at("windows").if_array();
  if (!rows || !serverRows) return;
  // A server window is given away only once, so two windows with equal frames and titles get
  // different ids.
  std::vector<bool> taken(serverRows->size(), false);
  for (JsonValue& row : *rows) {
    if (!row.is_object()) continue;
    JsonObject& window = row.as_object();
    // The window server's window with the same frame (within 2 points), the same title first.
    std::optional<size_t> best;
    for (size_t i = 0; i < serverRows->size(); ++i) {
      const JsonObject* candidate = (*serverRows)[i].if_object();
      if (taken[i] || !candidate) continue;
      bool sameFrame = true;
      for (const char* key : {"x", "y", "w", "h"}) {
        // The difference may be up to and including 2 in each of the four values: an x of 100
        // matches 98 to 102, but not 103.
        if (std::abs(number(window, key) - number(*candidate, key)) > 2) sameFrame = false;
      }
      if (!sameFrame) continue;
      const bool sameTitle = stringParam(window, "title") == stringParam(*candidate, "title");
      // The first window with a matching frame is kept until one with the same title replaces it,
      // which ends the search. Two missing titles count as the same.
      if (!best || sameTitle) best = i;
      if (sameTitle) break;
    }
    if (best) {
      taken[*best] = true;
      window["windowId"] = (*serverRows)[*best].as_object().at("id");
    } else {
      // Null says that no match was found, while an absent member means that the list could not be
      // used.
      window["windowId"] = nullptr;
    }
  }
}

// Messages are built member by member: an initializer list would copy the result (which can
// hold a whole tree or the data of an image).
void McpServer::respond(const JsonValue& id, JsonValue result) {
  JsonObject message;
  message.reserve(3);
  message.emplace("jsonrpc", "2.0");
  message.emplace("id", id);
  message.emplace("result", std::move(result));
  port_.writeMessage(std::move(message));
}

void McpServer::respondError(const JsonValue& id, int64_t code, const std::string& message) {
  // Error messages are short, so the copies made by an initializer list do not matter here as they
  // do in respond.
  port_.writeMessage(JsonObject{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", JsonObject{{"code", code}, {"message", message}}}});
}

// Carries no id, which is what marks a notification in JSON-RPC. The callers here release mutex_
// first, so slow output does not hold up other threads.
void McpServer::notify(const std::string& method, JsonObject params) {
  JsonObject message;
  message.reserve(3);
  message.emplace("jsonrpc", "2.0");
  message.emplace("method", method);
  message.emplace("params", std::move(params));
  port_.writeMessage(std::move(message));
}

}  // namespace deskhand::mcp
