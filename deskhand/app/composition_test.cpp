#include "deskhand/app/composition.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>

#include "deskhand/guard/window_guard.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {
namespace {

// The composed service on a small simulated desktop, with its main loop running on a thread
// of its own.
class CompositionTest : public ::testing::Test {
 protected:
  CompositionTest() {
    sim::World world;
    sim::SimWindow window;
    window.id = 42;
    window.pid = 300;
    window.bounds = boost::json::object{{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}};
    world.windows.push_back(window);
    platform_.emplace(std::move(world), loop_);
    composition_.emplace(platform_->platform(), loop_, devNull_);
    std::promise<void> adopted;
    main_ = std::thread([&] {
      composition_->service().mainThread().adoptCurrentThread();
      adopted.set_value();
      loop_.run();
    });
    adopted.get_future().wait();
  }
  ~CompositionTest() override {
    work_.reset();
    loop_.stop();
    main_.join();
    composition_.reset();
    platform_.reset();
    ::close(devNull_);
  }

  JsonValue call(const std::string& method, const char* params) {
    bool ok = false;
    JsonValue p = parseJsonLine(params, ok);
    EXPECT_TRUE(ok);
    return composition_->service().handle(JsonObject{{"method", method}, {"params", p}});
  }

  int devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::optional<sim::SimPlatform> platform_;
  std::optional<Composition> composition_;
  std::thread main_;
};

TEST_F(CompositionTest, TableListsEveryMethodOnceWithItsGuardAndQueue) {
  std::set<std::string_view> names;
  std::set<std::string_view> guardedNames;
  std::set<std::string_view> mainThreadNames;
  std::set<std::string_view> serialNames;
  for (const MethodRow& row : composition_->methods().rows()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.guarded) guardedNames.insert(row.name);
    if (row.runsOn == RunsOn::mainThread) {
      mainThreadNames.insert(row.name);
      EXPECT_TRUE(row.onMain) << row.name;
    } else {
      EXPECT_TRUE(row.handler || row.onAsync) << row.name;
    }
    if (row.runsOn == RunsOn::serialQueue) serialNames.insert(row.name);
  }
  EXPECT_EQ(names, (std::set<std::string_view>{
                       "ping",          "remoteDisplayStatus", "remoteDisplayEnsure", "remoteDisplayRelease",
                       "remoteDesktopInput", "interactionSnapshot", "startRecording", "stopRecording",
                       "appIdentity",   "listRunningApps",     "appWindows",          "restoreAppWindows",
                       "windowServerWindows", "windowCatalog", "watchApp",            "captureWindow",
                       "axTree",        "performAXAction",     "setAXValue",          "selectAXText",
                       "frontmostApp",  "pasteboardSnapshot",  "pasteboardRestore",   "bringToFront",
                       "restoreFront",  "postKey",             "postScroll",          "postMouse",
                       "findElements",  "waitFor",             "pasteboardRead",      "pasteboardWrite",
                       "launchApplication", "manageWindow"}));
  EXPECT_EQ(guardedNames,
            (std::set<std::string_view>{"postKey", "postScroll", "postMouse", "performAXAction", "setAXValue",
                                        "manageWindow"}));
  EXPECT_EQ(mainThreadNames, (std::set<std::string_view>{"remoteDisplayStatus", "remoteDisplayEnsure",
                                                         "remoteDisplayRelease", "startRecording", "stopRecording",
                                                         "watchApp"}));
  EXPECT_EQ(serialNames, std::set<std::string_view>{"remoteDesktopInput"});
}

TEST_F(CompositionTest, EveryFailureTheFeaturesDeclareIsRegisteredUnderItsOwnCode) {
  // The features' declarations as the composed table holds them: no code is declared twice
  // (registration refuses that), and the failures hosts match keep their codes and texts.
  std::map<std::pair<std::string_view, int64_t>, std::string_view> declared;
  for (const ErrorCode* error : composition_->methods().errors()) declared[{error->domain, error->code}] = error->message;
  const std::pair<std::pair<std::string_view, int64_t>, std::string_view> kept[] = {
      {{"ComputerUse", 0}, ""},
      {{"ComputerUse", 2}, "Missing pasteboard name"},
      {{"ComputerUse", 11}, "No matching running app"},
      {{"ComputerUse", 19}, "Missing window id"},
      {{"ComputerUse", 25}, "Missing recording id"},
      {{"ComputerUse", 41}, ""},
      {{"ComputerUse", 404}, ""},
      {{"RemoteDisplay", 1}, ""},
  };
  for (const auto& [key, message] : kept) {
    ASSERT_TRUE(declared.count(key)) << key.first << " " << key.second;
    EXPECT_EQ(declared[key], message) << key.first << " " << key.second;
  }
  // Every code of the protocol's "ComputerUse" domain has its declaration.
  for (int64_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19, 20, 21, 22, 23, 24, 25, 28, 40, 41, 42,
                       43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 404}) {
    EXPECT_TRUE(declared.count({"ComputerUse", code})) << code;
  }
}

TEST_F(CompositionTest, GuardedMethodsAnswerStaleBeforeAnythingElseRuns) {
  // Every guarded method answers the stale-window result when its window moved, whatever
  // else its params lack.
  for (const MethodRow& row : composition_->methods().rows()) {
    if (!row.guarded) continue;
    JsonValue result = call(row.name, R"({"expectedWindow":{"windowId":42,"pid":300,"x":11,"y":20,"w":300,"h":200}})");
    EXPECT_EQ(result, staleWindowResult()) << row.name;
  }
}

}  // namespace
}  // namespace deskhand
