#include "deskhand/core/dispatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "deskhand/core/service.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {
namespace {

// A service on a small simulated desktop, with its main loop running on a thread of its own.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    sim::World world;
    sim::SimWindow window;
    window.id = 42;
    window.pid = 300;
    window.bounds = boost::json::object{{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}};
    world.windows.push_back(window);
    platform_.emplace(std::move(world), loop_);
    service_.emplace(platform_->platform(), loop_, devNull_);
    std::promise<void> adopted;
    main_ = std::thread([&] {
      service_->mainThread().adoptCurrentThread();
      adopted.set_value();
      loop_.run();
    });
    adopted.get_future().wait();
  }
  ~DispatcherTest() override {
    work_.reset();
    loop_.stop();
    main_.join();
    service_.reset();
    platform_.reset();
    ::close(devNull_);
  }

  JsonValue call(const std::string& method, const char* params = "{}") {
    bool ok = false;
    JsonValue p = parseJsonLine(params, ok);
    EXPECT_TRUE(ok);
    return handle(*service_, JsonObject{{"method", method}, {"params", p}});
  }

  int devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::optional<sim::SimPlatform> platform_;
  std::optional<Service> service_;
  std::thread main_;
};

TEST_F(DispatcherTest, TableListsEveryMethodOnceWithItsGuardAndQueue) {
  std::set<std::string_view> names;
  std::set<std::string_view> guardedNames;
  for (const MethodRow& row : methodTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.guarded) guardedNames.insert(row.name);
    if (row.onMain) {
      EXPECT_EQ(row.runsOn, RunsOn::mainThread) << row.name;
    }
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(guardedNames,
            (std::set<std::string_view>{"postKey", "postScroll", "postMouse", "performAXAction", "setAXValue"}));
}

TEST_F(DispatcherTest, UnknownNamesFailWith404AndTheNameAsSent) {
  for (const char* name : {"", "Ping", "PING", "ping ", "nope"}) {
    try {
      call(name);
      ADD_FAILURE() << name;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), 404);
      EXPECT_EQ(e.message(), std::string("Unknown method ") + name);
    }
  }
}

TEST_F(DispatcherTest, GuardedMethodsAnswerStaleBeforeAnythingElseRuns) {
  // Every guarded method answers the stale-window result when its window moved, whatever
  // else its params lack.
  for (const MethodRow& row : methodTable()) {
    if (!row.guarded || (!row.onWorker && !row.onMain)) continue;
    JsonValue result = call(std::string(row.name), R"({"expectedWindow":{"windowId":42,"pid":300,"x":11,"y":20,"w":300,"h":200}})");
    EXPECT_EQ(result, staleWindowResult()) << row.name;
  }
}

TEST_F(DispatcherTest, PingIgnoresParams) {
  EXPECT_EQ(call("ping", R"({"expectedWindow":{}})"),
            (JsonObject{{"service", "Deskhand"}, {"protocolVersion", 1}, {"windowGuardVersion", 1},
                        {"remoteDesktopInputVersion", 1}, {"remoteDisplayVersion", 1}}));
}

TEST(ServiceErrorText, WithoutAMessageNamesDomainAndCode) {
  EXPECT_EQ(ServiceError("ComputerUse", 41).message(),
            "The operation couldn\u2019t be completed. (ComputerUse error 41.)");
  EXPECT_EQ(ServiceError(25, "Missing recording id").message(), "Missing recording id");
}

}  // namespace
}  // namespace deskhand
