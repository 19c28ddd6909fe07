#include "deskhand/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace deskhand::mcp {
namespace {

// A service that answers methods when the test says so, and keeps every line written.
class FakePort final : public ServicePort {
 public:
  // One call held open. The test finishes it by invoking done, and can look at cancel to see
  // whether the server has asked for the work to stop.
  struct Pending {
    std::string method;
    JsonObject params;
    std::shared_ptr<CancelSignal> cancel;
    std::function<void(CallOutcome)> done;
  };

  // Records the call and returns without running done, so a call stays in flight for as long as
  // the test needs.
  void call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
            std::function<void(CallOutcome)> done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({method, std::move(params), std::move(cancel), std::move(done)});
    changed_.notify_all();
  }
  void writeMessage(JsonObject message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(message));
    changed_.notify_all();
  }
  asio::io_context& mainLoop() override { return loop_; }

  Pending nextCall() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !pending_.empty(); }));
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    return p;
  }
  // Waits up to five seconds. On a timeout the failure is recorded and an empty object returned,
  // so a following at() throws instead of reading a missing message.
  JsonObject nextLine() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !lines_.empty(); }));
    if (lines_.empty()) return {};
    JsonObject line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Does not wait: a zero says only that nothing unread is queued at this moment.
  size_t lineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  asio::io_context loop_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> pending_;
  std::deque<JsonObject> lines_;
};

class McpServerTest : public ::testing::Test {
 protected:
  // Completes the handshake and takes its answer off the queue, so the first nextLine() of a test
  // belongs to that test.
  McpServerTest() {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(port.nextLine().at("result").at("protocolVersion"), "2025-06-18");
  }
  // Dropping the work guard lets run() return once no handlers or timers are left. The join has to
  // come after it, or it could block forever, and before the members go, since destroying a
  // joinable std::thread ends the process.
  ~McpServerTest() override {
    work.reset();
    if (loopThread.joinable()) loopThread.join();
  }
  void send(const std::string& line) { server.acceptLine(line); }
  void runLoop() {
    loopThread = std::thread([this] { port.loop_.run(); });
  }

  // Declared before the server, which keeps a reference to it, and so destroyed after it.
  FakePort port;
  McpServer server{port};
  // Keeps run() from returning while no timer is pending, as when the loop starts before the first
  // call is sent.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(port.loop_);
  std::thread loopThread;
};

TEST_F(McpServerTest, ACancelledCallStopsItsWorkAndIsNotAnswered) {
  send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait_for",
          "arguments":{"pid":101,"until":"focusChanged","timeout":30}}})");
  FakePort::Pending wait = port.nextCall();
  EXPECT_EQ(wait.method, "waitFor");
  EXPECT_EQ(wait.params.at("timeout"), 30);
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"enough"}})");
  // Checked without waiting: the signal must already be set when acceptLine returns from the
  // notification.
  EXPECT_TRUE(wait.cancel->cancelled());
  // The service still reports an outcome for the cancelled wait, and the server has to drop it.
  wait.done(CallOutcome{JsonValue(JsonObject{{"until", "focusChanged"}, {"matched", false}, {"cancelled", true},
                                             {"elapsedMs", 20}, {"checks", 1}}),
                        ""});
  EXPECT_EQ(server.callsInFlight(), 0u);
  send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(port.nextLine().at("id"), 1);  // the ping's answer comes next: the wait got none
}

TEST_F(McpServerTest, ProgressComesBeforeTheAnswerAndStopsAfterIt) {
  // The test thread blocks in nextLine(), so the progress timer needs another thread to run the
  // loop.
  runLoop();
  send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait_for","_meta":{"progressToken":"t"},
          "arguments":{"pid":101,"until":"focusChanged","timeout":2}}})");
  FakePort::Pending wait = port.nextCall();
  JsonObject progress = port.nextLine();  // after about half a second
  EXPECT_EQ(progress.at("method"), "notifications/progress");
  EXPECT_EQ(progress.at("params").at("progressToken"), "t");
  // The total is the call's own timeout of 2 seconds, sent as a floating-point number.
  EXPECT_EQ(progress.at("params").at("total"), 2.0);
  wait.done(CallOutcome{JsonValue(JsonObject{{"until", "focusChanged"}, {"matched", true}, {"elapsedMs", 600},
                                             {"focused", nullptr}}),
                        ""});
  JsonObject answer = port.nextLine();
  EXPECT_EQ(answer.at("id"), 7);
  EXPECT_FALSE(answer.at("result").as_object().contains("isError"));
  // 1000 + 200 = 1200 ms, longer than one progress interval, so a timer left running would have
  // written a line by the check.
  std::this_thread::sleep_for(McpServer::kProgressInterval + std::chrono::milliseconds(200));
  EXPECT_EQ(port.lineCount(), 0u);  // no progress after the answer
}

TEST_F(McpServerTest, EventsBecomeLogMessagesAndUpdatesOfSubscribedResources) {
  send(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"deskhand://apps/101/windows"}})");
  FakePort::Pending look = port.nextCall();  // only a resource that can be read is subscribed to
  EXPECT_EQ(look.method, "appWindows");
  look.done(CallOutcome{JsonValue(JsonObject{{"pid", 101}, {"windows", JsonArray{}}}), ""});
  EXPECT_EQ(port.nextLine().at("id"), 1);
  const JsonObject event{{"version", 1}, {"event", "windowLifecycle"}, {"pid", 101}, {"notification", "AXMoved"}};
  // One event gives two messages, the log entry first and then the resource update.
  server.deliverEvent(event);
  JsonObject log = port.nextLine();
  EXPECT_EQ(log.at("method"), "notifications/message");
  EXPECT_EQ(log.at("params").at("logger"), "windows");
  EXPECT_EQ(log.at("params").at("data"), event);
  EXPECT_EQ(port.nextLine().at("params").at("uri"), "deskhand://apps/101/windows");

  // Raising the level to error silences the log message; the other pid below rules out the
  // resource update. Both are needed for the event to write nothing.
  send(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"error"}})");
  EXPECT_EQ(port.nextLine().at("id"), 2);
  JsonObject other = event;
  other["pid"] = 202;  // not subscribed
  server.deliverEvent(other);
  EXPECT_EQ(port.lineCount(), 0u);
}

TEST_F(McpServerTest, ServiceErrorsAndBadArgumentsAreToolErrors) {
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_tree","arguments":{"app":"Nope"}}})");
  // No value plus an error text is how the service reports a failure; the server then makes a
  // second call before it answers.
  port.nextCall().done(CallOutcome{std::nullopt, "No matching running app"});
  // The running applications are looked up to name the closest.
  FakePort::Pending apps = port.nextCall();
  EXPECT_EQ(apps.method, "listRunningApps");
  // Nautilus is listed first here, yet the expected text puts Nope Editor first: the suggestions
  // are ordered by closeness to "Nope", not by their place in the list.
  apps.done(CallOutcome{JsonValue(JsonArray{JsonObject{{"pid", 7}, {"name", "Nautilus"}, {"id", "org.gnome.Nautilus"}},
                                            JsonObject{{"pid", 8}, {"name", "Nope Editor"}, {"id", "org.nope"}}}),
                        ""});
  JsonObject failed = port.nextLine();
  EXPECT_EQ(failed.at("result").at("isError"), true);
  EXPECT_EQ(failed.at("result").at("content").at(0).at("text"),
            "No matching running app. Running applications that come closest: Nope Editor (pid 8), Nautilus (pid 7). "
            "Pass one's name or pid (list_apps lists them all).");

  // Zero is just under the minimum of 1. The refusal is a tool result, not a JSON-RPC error, and
  // the test completes no service call to get it.
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_tree","arguments":{"maxElements":0}}})");
  JsonObject invalid = port.nextLine();
  EXPECT_EQ(invalid.at("result").at("content").at(0).at("text"),
            "Invalid arguments for read_tree: \"maxElements\" must be at least 1.");

  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_tree","arguments":{}}})");
  EXPECT_EQ(port.nextLine().at("result").at("isError"), true);  // no app named: said before any call
  EXPECT_EQ(server.callsInFlight(), 0u);
}

}  // namespace
}  // namespace deskhand::mcp
