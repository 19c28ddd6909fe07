#include "deskhand/platform/atspi/atspi_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace deskhand::atspi {
namespace {

using namespace std::chrono_literals;

// Points the bus addresses somewhere nothing listens, for the life of the test.
class UnreachableBus : public ::testing::Test {
 protected:
  UnreachableBus() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      setenv(name, "unix:path=/nonexistent/deskhand-bus-test", 1);
    }
  }
  ~UnreachableBus() override {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::optional<std::string>> saved_;
};

// Every call answers at once that accessibility is off, however many threads ask while the
// connection is being tried again; none waits for ever behind another's attempt.
TEST_F(UnreachableBus, EveryCallFailsAtOnceFromEveryThread) {
  int connected = 0;
  AtspiBus bus(200ms, [&](DBusConnection&) { ++connected; });
  bus.start();
  auto asks = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    std::vector<int> errors(8, 0);
    for (size_t t = 0; t < errors.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (bus.connection()) return;
          Out<uint32_t> out = bus.callOne<uint32_t>(ObjectRef{":1.1", kRootPath}, kAccessible, "GetRole", noArgs(), parseUint);
          if (out.error != platform::kAXErrorAPIDisabled) return;
          std::optional<CallFailure> failure =
              bus.callAndWait(ObjectRef{":1.1", kRootPath}, kAccessible, "GetRole", noArgs(), nullptr);
          if (!failure || failure->kind != CallFailure::Kind::disconnected) return;
          if (i % 10 == 0) std::this_thread::sleep_for(30ms);  // let a reconnection attempt come due
        }
        errors[t] = 1;
      });
    }
    for (auto& thread : threads) thread.join();
    return errors;
  });
  ASSERT_EQ(asks.wait_for(60s), std::future_status::ready) << "a caller waits behind a connection attempt";
  EXPECT_EQ(asks.get(), std::vector<int>(8, 1));
  EXPECT_FALSE(bus.isTrusted());
  EXPECT_EQ(bus.applicationPids(), std::vector<int32_t>{});
  EXPECT_EQ(connected, 0);
}

}  // namespace
}  // namespace deskhand::atspi
