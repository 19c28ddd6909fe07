// The X11 window list against a bare XCB read of the same requests, side by side in one run,
// on the windows of a few real applications. Runs on a desktop:
//   scripts/desktop.sh -- build/default/x11_window_list_bench

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "deskhand/platform/x11/x11_window_list.h"
#include "deskhand/platform/x11/x11_windows.h"

// POSIX leaves it to the program to declare this variable; Desktop passes it to posix_spawnp, so
// the started applications get the same DISPLAY as the benchmark.
extern char** environ;

namespace {

using namespace deskhand::x11;

// The member order matters: the workspace is built from the connection and the entries, the window
// list from the connection and the workspace. Members are destroyed in reverse, so whatever was
// built from another goes first.
struct Desktop {
  std::unique_ptr<X11Connection> x;
  DesktopEntries entries;
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<X11WindowList> windowList;
  std::vector<pid_t> apps;

  // Without DISPLAY the pointers stay null and no application starts; each benchmark tests x
  // before it touches anything else.
  Desktop() {
    if (!std::getenv("DISPLAY")) return;
    x = std::make_unique<X11Connection>();
    workspace = std::make_unique<X11Workspace>(*x, entries);
    windowList = std::make_unique<X11WindowList>(*x, *workspace);
    // A program that can't be spawned is left out of apps, so the wait below doesn't expect a
    // window from it.
    for (const char* program : {"gtk3-demo", "mousepad", "featherpad", "gnome-calculator"}) {
      pid_t pid = -1;
      char* argv[] = {const_cast<char*>(program), nullptr};
      if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) apps.push_back(pid);
    }
    // Until every application shows a window (at most 20 s).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = windowList->copyWindowInfo(deskhand::platform::kWindowListOptionOnScreenOnly, 0);
      size_t shown = 0;
      // The break counts an application once however many windows it owns: four applications, one
      // with three windows, give 4 and not 6. If none could be started, 0 equals 0 and the wait
      // ends on its first pass.
      for (pid_t pid : apps) {
        for (auto& r : *list) {
          if (deskhand::platform::windowFieldNumber(r.ownerPid) == pid) {
            ++shown;
            break;
          }
        }
      }
      if (shown == apps.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // waitpid blocks until the signalled application has exited and reaps it, so no zombie is left
  // behind.
  ~Desktop() {
    for (pid_t pid : apps) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The applications start once, on the first call, and serve all the benchmarks of the run; the
// static is torn down at normal program exit.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// What the window list asks the server, without making anything of the answers.
size_t bareRead(X11Connection& x) {
  xcb_connection_t* c = x.xcb();
  // Interning atoms costs round trips, so it happens on the first call only and later iterations
  // measure just the reads.
  static const std::vector<xcb_atom_t> props = [&] {
    auto a = x.atoms({"_NET_WM_PID", "_NET_WM_NAME", "WM_NAME", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "WM_STATE",
                      "_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS", "WM_CLIENT_MACHINE"});
    return std::vector<xcb_atom_t>(a.begin(), a.end());
  }();
  static const xcb_atom_t stacking = x.atom("_NET_CLIENT_LIST_STACKING");
  // Both requests go out before either reply is awaited, so they share one round trip. The length
  // counts 4-byte units: 1 << 18 allows up to 1 MiB of window ids.
  auto listCookie = xcb_get_property(c, 0, x.root(), stacking, XCB_ATOM_WINDOW, 0, 1 << 18);
  auto treeCookie = xcb_query_tree(c, x.root());
  Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(c, listCookie, nullptr));
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
  if (!list || !tree) return 0;
  // This points into the reply's own memory, so list must outlive each use of clients.
  const auto* clients = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  // The value length is in bytes and a window id takes 4: 40 bytes mean 10 windows.
  const int n = xcb_get_property_value_length(list.get()) / 4;
  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_query_tree_cookie_t tree;
    std::array<xcb_get_property_cookie_t, 9> props;
  };
  std::vector<Cookies> cookies(static_cast<size_t>(n));
  // Send for every window first and collect later: 13 requests each, four plus nine properties.
  // Waiting for each reply here would add a round trip per request.
  for (int i = 0; i < n; ++i) {
    xcb_window_t w = clients[i];
    cookies[i].attributes = xcb_get_window_attributes(c, w);
    cookies[i].geometry = xcb_get_geometry(c, w);
    cookies[i].origin = xcb_translate_coordinates(c, w, x.root(), 0, 0);
    cookies[i].tree = xcb_query_tree(c, w);
    // Type 0 accepts a property of any type; 1024 units cap each value at 4096 bytes.
    for (size_t p = 0; p < props.size(); ++p) cookies[i].props[p] = xcb_get_property(c, 0, w, props[p], 0, 0, 1024);
  }
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int m = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> childCookies(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) childCookies[i] = xcb_get_window_attributes(c, children[i]);
  size_t bytes = 0;
  for (auto& k : cookies) {
    // XCB replies are allocated with malloc and belong to the caller. A window that closed since
    // the list was read yields null, which free accepts.
    free(xcb_get_window_attributes_reply(c, k.attributes, nullptr));
    free(xcb_get_geometry_reply(c, k.geometry, nullptr));
    free(xcb_translate_coordinates_reply(c, k.origin, nullptr));
    free(xcb_query_tree_reply(c, k.tree, nullptr));
    for (auto& p : k.props) {
      auto* r = xcb_get_property_reply(c, p, nullptr);
      if (r) bytes += static_cast<size_t>(xcb_get_property_value_length(r));
      free(r);
    }
  }
  for (auto& k : childCookies) free(xcb_get_window_attributes_reply(c, k, nullptr));
  // The result depends on the replies, which gives DoNotOptimize a value to keep.
  return bytes + static_cast<size_t>(n);
}

void BM_BareXcbRead(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.x) {
    state.SkipWithError("no DISPLAY: run inside scripts/desktop.sh");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bareRead(*d.x));
}

void BM_X11WindowList(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.x) {
    state.SkipWithError("no DISPLAY: run inside scripts/desktop.sh");
    return;
  }
  // Holds the count of the last iteration, 0 if it gave no list, and is reported as a counter
  // beside the time, which grows with the number of windows.
  size_t windows = 0;
  for (auto _ : state) {
    auto list = d.windowList->copyWindowInfo(deskhand::platform::kWindowListOptionAll, 0);
    windows = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["windows"] = static_cast<double>(windows);
}

// The survey alone, without turning it into records.
void BM_X11Survey(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.x) {
    state.SkipWithError("no DISPLAY: run inside scripts/desktop.sh");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(surveyWindows(*d.x));
}
BENCHMARK(BM_X11Survey);

// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=12, so that
// both see the same machine load.
BENCHMARK(BM_BareXcbRead);
BENCHMARK(BM_X11WindowList);

}  // namespace

BENCHMARK_MAIN();
