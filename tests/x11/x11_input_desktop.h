#pragma once

// What the X11 input tests share: the desktop helpers, other X clients to check against
// (xdotool, xclip), reading a text view back through the clipboard, and the service's input
// features over the X11 input facilities (the rest simulated).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "deskhand/input/input_methods.h"
#include "deskhand/input/synthetic_input.h"
#include "deskhand/remote/remote_input_state.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/platform/x11/input/x11_events.h"
#include "deskhand/platform/x11/input/x11_input_monitors.h"
#include "deskhand/platform/x11/input/x11_pasteboards.h"
#include "deskhand/platform/x11/x11_connection.h"
#include "support/desktop_support.h"

namespace deskhand::x11test {

using namespace std::chrono_literals;
using deskhand::testing::DesktopApp;
using deskhand::testing::waitUntil;

// Runs a program to its end and returns its standard output (nullopt when it cannot start,
// fails, or outlives the time-out, in which case it is killed). input goes to its standard
// input.
inline std::optional<std::string> run(std::vector<std::string> argv, const std::string& input = "",
                                      std::chrono::milliseconds timeout = 5s) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (started && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (started) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!started) return std::nullopt;
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

inline std::string hex(uint32_t window) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", window);
  return buffer;
}

// The clipboard's text as another client reads it ("" when it cannot be read).
inline std::string clipboardText(const std::string& target = "UTF8_STRING") {
  return run({"xclip", "-o", "-selection", "clipboard", "-t", target}).value_or("");
}

// A managed top-level window of a process; XCB_WINDOW_NONE when it has none.
inline xcb_window_t clientWindowOf(x11::X11Connection& x, int pid) {
  std::optional<x11::Property> clients = x.property(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (!clients) return XCB_WINDOW_NONE;
  for (uint32_t window : clients->items32()) {
    if (x.netWmPid(window) == pid) return window;
  }
  return XCB_WINDOW_NONE;
}

inline xcb_window_t activeWindow(x11::X11Connection& x) {
  std::optional<x11::Property> active = x.property(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  std::vector<uint32_t> items = active ? active->items32() : std::vector<uint32_t>{};
  return items.empty() ? xcb_window_t{XCB_WINDOW_NONE} : items.front();
}

// Makes a window active through xdotool and waits until the window manager says so.
inline bool activate(x11::X11Connection& x, xcb_window_t window) {
  run({"xdotool", "windowactivate", hex(window)});
  return waitUntil([&] { return activeWindow(x) == window; }, 20s);
}

// A real application with its window.
struct TextApp {
  std::string name;
  std::unique_ptr<DesktopApp> app;
  xcb_window_t window = XCB_WINDOW_NONE;

  int pid() const { return app->pid(); }
};

// The text of an app's text view: the app copies it all (ctrl+a, ctrl+c typed by xdotool
// into the activated window) and xclip reads the clipboard. Retried until it equals
// `expected` or the time is up; returns what was read last.
inline std::string textOf(x11::X11Connection& x, const TextApp& app, const std::string& expected,
                          std::chrono::milliseconds timeout = 15s) {
  std::string text;
  waitUntil(
      [&] {
        if (activeWindow(x) != app.window && !activate(x, app.window)) return false;
        run({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
        text = clipboardText();
        return text == expected;
      },
      timeout);
  return text;
}

// Empties an app's text view (xdotool: ctrl+a, BackSpace into the activated window).
inline void clearText(x11::X11Connection& x, const TextApp& app) {
  activate(x, app.window);
  run({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"});
}

// Viewable override-redirect windows bigger than a tooltip: the menus that are open.
inline int openMenus(x11::X11Connection& x) {
  int count = 0;
  xcb_connection_t* c = x.xcb();
  x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    x11::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
    if (!attributes || !attributes->override_redirect || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    x11::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
    if (geometry && geometry->width > 20 && geometry->height > 20) ++count;
  }
  return count;
}

// Closes the open menu (Escape goes to the menu's grab) and waits until it is gone.
inline void closeMenus(x11::X11Connection& x) {
  run({"xdotool", "key", "Escape"});
  waitUntil([&] { return openMenus(x) == 0; }, 5s);
}

// Starts an application and waits until its window takes typing (a window can show before
// its text view reads keys): xdotool types a word, it is read back, and the view is emptied.
inline TextApp startTextApp(x11::X11Connection& x, const std::string& name, std::vector<std::string> argv) {
  TextApp text{name, std::make_unique<DesktopApp>(std::move(argv))};
  if (!waitUntil([&] { return (text.window = clientWindowOf(x, text.pid())) != XCB_WINDOW_NONE; }, 60s)) return text;
  waitUntil(
      [&] {
        clearText(x, text);
        run({"xdotool", "type", "ready"});
        return textOf(x, text, "ready", 2s) == "ready";
      },
      60s);
  clearText(x, text);
  return text;
}

// The service's input, remote-input and pasteboard features over the X11 input facilities
// (events, pasteboards, input monitors), with the simulated desktop's other facilities.
// A suite whose tests share one X connection and text editors started once for the suite:
// mousepad (GTK 3) and, with WithQt, featherpad (Qt 5). A derived SetUp calls this one first and
// returns when it skipped or failed.
template <bool WithQt>
class TextAppsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DESKHAND_DESKTOP_DIR")) return;
    x_ = new x11::X11Connection();
    gtk_ = new TextApp(startTextApp(*x_, "mousepad", {"mousepad"}));
    if (WithQt) qt_ = new TextApp(startTextApp(*x_, "featherpad", {"featherpad"}));
  }
  static void TearDownTestSuite() {
    delete gtk_;
    delete qt_;
    delete x_;
    gtk_ = qt_ = nullptr;
    x_ = nullptr;
  }
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    ASSERT_NE(gtk_->window, XCB_WINDOW_NONE);
    if (WithQt) ASSERT_NE(qt_->window, XCB_WINDOW_NONE);
  }
  bool setUpStopped() { return IsSkipped() || HasFatalFailure(); }

  static inline x11::X11Connection* x_ = nullptr;
  static inline TextApp* gtk_ = nullptr;
  static inline TextApp* qt_ = nullptr;
};

class InputHarness {
 public:
  InputHarness()
      : sim_(sim::World{}, loop_),
        events_(x11::makeX11Events()),
        pasteboards_(x11::makeX11Pasteboards()),
        monitors_(x11::makeX11InputMonitors(loop_)),
        platform_{sim_.platform().system,      sim_.platform().windowList, sim_.platform().privateFunctions,
                  sim_.platform().accessibility, sim_.platform().workspace,  *pasteboards_,
                  sim_.platform().displays,    *monitors_,                 *events_,
                  sim_.platform().capture},
        lookups_(platform_.privateFunctions),
        input_{platform_, lookups_},
        remote_(platform_, loop_) {}

  platform::Platform& platform() { return platform_; }
  asio::io_context& loop() { return loop_; }
  InputContext& input() { return input_; }
  JsonValue remote(const JsonObject& params) { return remote_.remoteDesktopInput(params); }

 private:
  asio::io_context loop_;
  sim::SimPlatform sim_;
  std::unique_ptr<platform::Events> events_;
  std::unique_ptr<platform::Pasteboards> pasteboards_;
  std::unique_ptr<platform::InputMonitors> monitors_;
  platform::Platform platform_;
  PrivateLookups lookups_;
  InputContext input_;
  RemoteInput remote_;
};

// Text as UTF-16, the way the platform's keyboard events carry it.
inline std::u16string utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace deskhand::x11test
