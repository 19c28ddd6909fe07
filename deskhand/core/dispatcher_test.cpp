#include "deskhand/core/dispatcher.h"

#include <memory>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "deskhand/core/service_error.h"

namespace deskhand {
namespace {

// A method table of test rows, with the main loop running on a thread of its own.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registerPingMethod(methods_);
    methods_.add("act", RunsOn::callingWorker, kGuarded, [this](const JsonObject& params) -> JsonValue {
      ++acted_;
      return params;
    });
    methods_.addOnMain("onMain", kUnguarded, [this](const JsonObject&) -> MainBody {
      checkedOn_ = std::this_thread::get_id();
      return [this]() -> JsonValue {
        ranOn_ = std::this_thread::get_id();
        return "body";
      };
    });
    methods_.setWindowGuard([](const JsonObject& params) -> std::optional<JsonValue> {
      if (params.contains("stale")) return JsonValue("refused");
      return std::nullopt;
    });
    std::promise<void> adopted;
    main_ = std::thread([&] {
      mainThread_.adoptCurrentThread();
      adopted.set_value();
      loop_.run();
    });
    adopted.get_future().wait();
  }
  ~DispatcherTest() override {
    work_.reset();
    loop_.stop();
    main_.join();
  }

  JsonValue call(const std::string& method, const char* params = "{}") {
    bool ok = false;
    JsonValue p = parseJsonLine(params, ok);
    EXPECT_TRUE(ok);
    return handle(methods_, mainThread_, JsonObject{{"method", method}, {"params", p}});
  }

  MethodRegistry methods_;
  int acted_ = 0;
  std::thread::id checkedOn_;
  std::thread::id ranOn_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  MainThread mainThread_{loop_};
  std::thread main_;
};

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
  // A request without "method" or with a non-object "params".
  EXPECT_THROW(handle(methods_, mainThread_, JsonObject{{"params", 5}}), ServiceError);
  EXPECT_EQ(handle(methods_, mainThread_, JsonObject{{"method", "act"}, {"params", 5}}), JsonObject{});
}

TEST_F(DispatcherTest, GuardedRowsAnswerTheGuardsRefusalBeforeAnythingElseRuns) {
  EXPECT_EQ(call("act", R"({"stale": true})"), "refused");
  EXPECT_EQ(acted_, 0);
  EXPECT_EQ(call("act", R"({"fresh": true})"), (JsonObject{{"fresh", true}}));
  EXPECT_EQ(acted_, 1);
}

TEST_F(DispatcherTest, MainThreadRowsCheckOnTheWorkerAndRunTheirBodyOnTheMainThread) {
  EXPECT_EQ(call("onMain"), "body");
  EXPECT_EQ(checkedOn_, std::this_thread::get_id());
  EXPECT_EQ(ranOn_, main_.get_id());
}

TEST_F(DispatcherTest, PingIgnoresParams) {
  EXPECT_EQ(call("ping", R"({"expectedWindow":{}})"),
            (JsonObject{{"service", "Deskhand"}, {"protocolVersion", 1}, {"windowGuardVersion", 1},
                        {"remoteDesktopInputVersion", 1}, {"remoteDisplayVersion", 1}}));
}

TEST(MethodRegistry, RefusesTwiceTheSameNameAndFindsNamesExactly) {
  MethodRegistry methods;
  auto nothing = [](const JsonObject&) -> JsonValue { return nullptr; };
  methods.add("b", RunsOn::callingWorker, kUnguarded, nothing);
  methods.add("c", RunsOn::serialQueue, kUnguarded, nothing);
  methods.add("a", RunsOn::callingWorker, kGuarded, nothing);
  EXPECT_THROW(methods.add("a", RunsOn::callingWorker, kUnguarded, nothing), std::logic_error);
  EXPECT_THROW(methods.add("d", RunsOn::mainThread, kUnguarded, nothing), std::logic_error);
  ASSERT_EQ(methods.rows().size(), 3u);
  EXPECT_EQ(methods.find("c")->runsOn, RunsOn::serialQueue);
  EXPECT_EQ(methods.find("C"), nullptr);
  // Every name finds its own row after the rows moved, in the table and in a copy of it (and
  // once the original is gone), also with many rows added after the first were found.
  for (int i = 0; i < 200; ++i) methods.add("m" + std::to_string(i), RunsOn::callingWorker, kUnguarded, nothing);
  auto copy = std::make_unique<MethodRegistry>(methods);
  MethodRegistry assigned;
  assigned = *copy;
  copy.reset();
  for (const MethodRegistry* table : {&methods, &assigned}) {
    for (const MethodRow& row : table->rows()) EXPECT_EQ(table->find(row.name), &row) << row.name;
  }
}

TEST(MethodRegistry, RefusesASecondFailureWithAnotherFailuresCode) {
  static constexpr ErrorCode kFirst{kComputerUseDomain, 60, "First"};
  static constexpr ErrorCode kSameCode{kComputerUseDomain, 60, "Second"};
  static constexpr ErrorCode kOtherDomain{"RemoteDisplay", 60, "Third"};
  MethodRegistry methods;
  const ErrorCode* const mine[] = {&kFirst, &kOtherDomain};
  methods.addErrors(mine);
  methods.addErrors(mine);  // a failure two features share
  EXPECT_EQ(methods.errors().size(), std::size(kKernelErrors) + 2);
  const ErrorCode* const clash[] = {&kSameCode};
  EXPECT_THROW(methods.addErrors(clash), std::logic_error);
  // Two features may share a code only when both declarations say so.
  static constexpr ErrorCode kSharedOne{kComputerUseDomain, 61, "One", kSharedCode};
  static constexpr ErrorCode kSharedTwo{kComputerUseDomain, 61, "Two", kSharedCode};
  static constexpr ErrorCode kUnshared{kComputerUseDomain, 61, "Three"};
  const ErrorCode* const sharing[] = {&kSharedOne, &kSharedTwo};
  methods.addErrors(sharing);
  const ErrorCode* const notSharing[] = {&kUnshared};
  EXPECT_THROW(methods.addErrors(notSharing), std::logic_error);
}

TEST(ServiceErrorText, WithoutAMessageNamesDomainAndCode) {
  static constexpr ErrorCode kSilent{kComputerUseDomain, 41, ""};
  static constexpr ErrorCode kTelling{kComputerUseDomain, 25, "Missing recording id"};
  EXPECT_EQ(ServiceError(kSilent).message(), "The operation couldn\u2019t be completed. (ComputerUse error 41.)");
  EXPECT_FALSE(ServiceError(kSilent).ownMessage());
  EXPECT_EQ(ServiceError(kTelling).message(), "Missing recording id");
  EXPECT_EQ(ServiceError(kTelling, "Missing recording id: x").message(), "Missing recording id: x");
  EXPECT_TRUE(ServiceError(kTelling).is(kTelling));
  EXPECT_FALSE(ServiceError("RemoteDisplay", 25).is(kTelling));
}

}  // namespace
}  // namespace deskhand
