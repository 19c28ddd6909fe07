// A GNOME session on Wayland: the shell extension's windows, AT-SPI, and the session's facilities.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

#include "deskhand/app/desktop.h"
#include "deskhand/base/mutex.h"
#include "deskhand/platform/gnome/gnome_platform.h"

namespace deskhand {

namespace {

// Asks twice a second whether the session's connections still hold; lost runs once, on the
// watch's thread, when one broke.
class SessionWatch {
 public:
  SessionWatch(std::function<bool()> healthy, std::function<void(const std::string&)> lost)
      : healthy_(std::move(healthy)), lost_(std::move(lost)), thread_([this] { run(); }) {}
  ~SessionWatch() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
      lock.waitFor(wake_, std::chrono::milliseconds(500));
      if (stopping_) return;
      lock.unlock();
      const bool healthy = healthy_();
      if (!healthy) lost_("the GNOME session ended: its shell left the session bus, or the connection to the bus broke");
      lock.lock();
      if (!healthy) return;
    }
  }

  std::function<bool()> healthy_;
  std::function<void(const std::string&)> lost_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

class GnomeDesktop : public Desktop {
 public:
  explicit GnomeDesktop(asio::io_context& mainLoop) : platform_(std::make_unique<gnome::GnomePlatform>(mainLoop)) {}
  platform::Platform& platform() override { return platform_->platform(); }
  void shutDown() override { platform_->finish(); }
  void watchForLoss(std::function<void(const std::string& why)> lost) override {
    watch_ = std::make_unique<SessionWatch>([platform = platform_.get()] { return platform->healthy(); },
                                            std::move(lost));
  }

 private:
  std::unique_ptr<gnome::GnomePlatform> platform_;
  std::unique_ptr<SessionWatch> watch_;  // stopped before the platform goes
};

}  // namespace

std::unique_ptr<Desktop> openGnomeDesktop(const DesktopOptions& options, asio::io_context& mainLoop) {
  if (options.worldFile || options.controlSocket) {
    throw DesktopError("deskhand: --world and --control belong to the simulated desktop (--desktop sim)");
  }
  try {
    return std::make_unique<GnomeDesktop>(mainLoop);
  } catch (const gnome::ShellError& e) {
    throw DesktopError(std::string("deskhand: the GNOME desktop cannot start: ") + e.what());
  } catch (const std::exception& e) {
    throw DesktopError(std::string("deskhand: the GNOME desktop cannot start: ") + e.what());
  }
}

}  // namespace deskhand
