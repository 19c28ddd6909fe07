// How deskhand --desktop x11 ends, driven over pipes as a host drives it: whatever input it
// held is let go of on the X server at every ending (end of input, SIGTERM, SIGINT, SIGHUP;
// MCP ends through the same path but has no tool that holds input across calls), and when
// its X display dies it answers what is in flight with an error, says so on standard error
// and exits with status 3 (both fronts).
//
// The lost release was a race (about a third of the runs): each ending is repeated. The
// number of runs is DESKHAND_ENDING_RUNS (default 12).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskhand/platform/x11/x11_connection.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs a program and returns its standard output; nullopt when it cannot run or fails.
std::optional<std::string> output(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (started && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  if (!started) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

int runsPerEnding() {
  const char* runs = std::getenv("DESKHAND_ENDING_RUNS");
  return runs && std::atoi(runs) > 0 ? std::atoi(runs) : 12;
}

class X11EndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    x_ = std::make_unique<x11::X11Connection>();
  }

  // What is held down on the server, as other clients see it: the XTest devices' state as
  // xinput reads it (when it is installed), and the core keyboard and pointer state.
  std::vector<std::string> heldOnServer() {
    std::vector<std::string> held;
    for (const char* device : {"Virtual core XTEST keyboard", "Virtual core XTEST pointer"}) {
      std::optional<std::string> state = output({"xinput", "query-state", device});
      if (!state) continue;
      std::istringstream lines(*state);
      for (std::string line; std::getline(lines, line);) {
        if (line.size() > 5 && line.compare(line.size() - 5, 5, "=down") == 0) {
          held.push_back(std::string(device) + ": " + line.substr(line.find_first_not_of(" \t")));
        }
      }
    }
    xcb_connection_t* c = x_->xcb();
    x11::Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    for (int i = 0; keymap && i < 32 * 8; ++i) {
      if (keymap->keys[i / 8] & (1 << (i % 8))) held.push_back("core keycode " + std::to_string(i));
    }
    x11::Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr));
    if (pointer && (pointer->mask & 0x1f00)) held.push_back("core buttons " + std::to_string(pointer->mask >> 8));
    return held;
  }

  // Lets go of what a failed run left down, so that the next run starts clean.
  void releaseEverything() {
    output({"xdotool", "keyup", "Shift_L", "a", "b", "mouseup", "1"});
    waitUntil([&] { return heldOnServer().empty(); }, 5s);
  }

  std::unique_ptr<x11::X11Connection> x_;
};

// Ends a service in one of the ways a host can: closing its input, or a signal.
struct Ending {
  const char* name;
  int signal;  // 0: end of input
};
constexpr Ending kEndings[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

// Shift and "a" held through remote input, the left button held over an application's
// window; then the service ends. Nothing may stay down once it has exited.
TEST_F(X11EndingTest, HeldRemoteInputIsReleasedOnTheServerAtEveryEnding) {
  DesktopApp demo({"gtk3-demo"});
  std::optional<x11::RootRect> frame;
  ASSERT_TRUE(waitUntil([&] {
    std::optional<x11::Property> clients = x_->property(x_->root(), x_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    for (uint32_t window : clients ? clients->items32() : std::vector<uint32_t>{}) {
      if (x_->netWmPid(window) == demo.pid()) frame = x_->rootGeometry(window);
    }
    return frame.has_value();
  }, 60s));
  const double x = frame->x + frame->width / 2.0;
  const double y = frame->y + frame->height / 2.0;
  ASSERT_TRUE(heldOnServer().empty());

  const int runs = runsPerEnding();
  for (const Ending& ending : kEndings) {
    int leftDown = 0;
    std::string example;
    for (int run = 0; run < runs; ++run) {
      ServiceOptions options;
      options.control = false;
      options.extraArgs = {"--desktop", "x11"};
      ServiceProcess service(options);
      for (json::object params : {json::object{{"type", "key"}, {"keyCode", 56}, {"down", true}},
                                  json::object{{"type", "key"}, {"keyCode", 0}, {"down", true}},
                                  json::object{{"type", "pointer"}, {"phase", "down"}, {"button", 0}, {"x", x}, {"y", y}}}) {
        json::object response = service.call("remoteDesktopInput", params);
        ASSERT_TRUE(response["ok"].as_bool()) << json::serialize(response);
      }
      if (ending.signal == 0) {
        ASSERT_EQ(service.closeAndWait(20s), 0) << ending.name;
      } else {
        ASSERT_EQ(service.signalAndWait(ending.signal, 20s), ending.signal) << ending.name;
      }
      std::vector<std::string> held = heldOnServer();
      if (!held.empty()) {
        ++leftDown;
        example = held.front();
        releaseEverything();
      }
    }
    EXPECT_EQ(leftDown, 0) << ending.name << ": input left down after " << leftDown << " of " << runs
                           << " runs (" << example << ")";
  }
}

// A private X server of the test's own, on a display it picks, stopped when the object goes.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", "640x480x24", "-nolisten", "tcp",
                                     "-noreset", "-auth", "/dev/null"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // kept open across exec
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return;
    // The display is named before the server takes connections.
    const bool ready = waitUntil([&] {
      xcb_connection_t* c = xcb_connect((":" + number).c_str(), nullptr);
      const bool ok = xcb_connection_has_error(c) == 0;
      xcb_disconnect(c);
      return ok;
    }, 10s);
    if (ready) display_ = ":" + number;
  }
  ~PrivateXServer() { kill(SIGTERM); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", or "" when it did not start.
  const std::string& display() const { return display_; }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs f with DISPLAY set to display (programs started inside inherit it).
template <class F>
auto onDisplay(const std::string& display, F f) {
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", display.c_str(), 1);
  auto result = f();
  ::setenv("DISPLAY", saved.c_str(), 1);
  return result;
}

// The X server dies under a running service: the wait in flight is answered with an error,
// one line goes to standard error, and the service exits with status 3 (not answering "ok"
// for ever).
TEST_F(X11EndingTest, ServiceWhoseDisplayDiesSaysSoAndExits) {
  for (bool mcp : {false, true}) {
    SCOPED_TRACE(mcp ? "mcp" : "JSON lines");
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    // A window manager lists the application's window, as on a real desktop.
    auto wm = onDisplay(server.display(), [] {
      return std::make_unique<DesktopApp>(std::vector<std::string>{"openbox", "--sm-disable"});
    });
    auto app = onDisplay(server.display(), [] { return std::make_unique<DesktopApp>(std::vector<std::string>{"gtk3-demo"}); });
    auto service = onDisplay(server.display(), [mcp] {
      ServiceOptions options;
      options.control = false;
      if (mcp) options.subcommand = "mcp";
      options.extraArgs = {"--desktop", "x11"};
      return std::make_unique<ServiceProcess>(options);
    });
    // A wait that would run 30 s: in flight when the server goes.
    const json::object wait{{"pid", app->pid()}, {"until", "windowOpen"}, {"window", {{"title", "never shown"}}},
                            {"timeout", 30}};
    if (mcp) {
      service->send(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                 {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object{}},
                                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
      ASSERT_TRUE(service->readLine(20s));
      service->send(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      // The app's window is up once the service lists it.
      std::string last;
      ASSERT_TRUE(waitUntil([&] {
        service->send(json::object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                   {"params", {{"name", "list_windows"}, {"arguments", {{"pid", app->pid()}}}}}});
        std::optional<json::object> line;
        while ((line = service->readLine(10s)) && (*line)["id"] != json::value(2)) {
        }
        if (!line) return false;
        last = json::serialize(*line);
        return last.find("\"windows\":[{") != std::string::npos;
      }, 60s)) << last;
      service->send(json::object{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                                 {"params", {{"name", "wait_for"}, {"arguments", wait}}}});
    } else {
      ASSERT_TRUE(waitUntil([&] { return service->call("appWindows", {{"pid", app->pid()}})["ok"].as_bool(); }, 60s));
      service->send(json::object{{"id", "wait"}, {"version", 1}, {"method", "waitFor"}, {"params", wait}});
    }
    std::this_thread::sleep_for(300ms);  // the wait is under way
    const auto killed = std::chrono::steady_clock::now();
    server.kill(SIGKILL);

    // The wait's answer: an error that says why.
    std::optional<json::object> answer;
    while (std::optional<json::object> line = service->readLine(15s)) {
      if (mcp ? (*line)["id"] == json::value(3) : (*line)["id"] == json::value("wait")) {
        answer = line;
        break;
      }
    }
    ASSERT_TRUE(answer) << "the wait in flight was not answered";
    const std::string text = json::serialize(*answer);
    EXPECT_NE(text.find("The desktop is gone"), std::string::npos) << text;
    if (mcp) {
      EXPECT_EQ((*answer)["result"].as_object()["isError"], json::value(true)) << text;
    } else {
      EXPECT_EQ((*answer)["ok"], json::value(false)) << text;
    }
    EXPECT_EQ(service->closeAndWait(20s), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
    const std::string err = service->stderrText();
    EXPECT_NE(err.find("deskhand: the desktop is gone"), std::string::npos) << err;
    EXPECT_NE(err.find(server.display()), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

}  // namespace
}  // namespace deskhand::testing
