#include "deskhand/platform/gnome/gnome_session_facilities.h"

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "deskhand/base/mutex.h"

namespace deskhand::gnome {

namespace {

class RefusingEvents final : public platform::Events {
 public:
  std::unique_ptr<platform::Event> createKeyboardEvent(uint16_t, bool) override { return nullptr; }
  std::unique_ptr<platform::Event> createMouseEvent(uint32_t, platform::Point, uint32_t) override { return nullptr; }
  std::unique_ptr<platform::Event> createScrollWheelEvent(platform::ScrollUnit, uint32_t, int32_t, int32_t,
                                                          int32_t) override {
    return nullptr;
  }
  std::unique_ptr<platform::Event> createEvent() override { return nullptr; }
  // Unreachable without an event.
  platform::Point location(const platform::Event&) override { return {}; }
  void setLocation(platform::Event&, platform::Point) override {}
  void setFlags(platform::Event&, uint64_t) override {}
  void setIntegerValueField(platform::Event&, uint32_t, int64_t) override {}
  void keyboardSetUnicodeString(platform::Event&, const std::u16string&) override {}
  void setWindowLocation(const platform::PrivateSymbol&, platform::Event&, platform::Point) override {}
  void postToPid(int32_t, const platform::Event&) override {}
  void postToHidTap(const platform::Event&) override {}
};

// The interface has no "cannot read" (no item list reads as empty): reading or clearing throws,
// which the request answers as its error, so that nobody takes an unread clipboard for an empty
// one.
class RefusingPasteboards final : public platform::Pasteboards {
 public:
  platform::PasteboardRef generalPasteboard() override { return {"general"}; }
  platform::PasteboardRef pasteboardWithName(const std::string& name) override { return {name}; }
  std::optional<std::vector<platform::PasteboardItemRef>> pasteboardItems(const platform::PasteboardRef&) override {
    throw std::runtime_error(kRefusal);
  }
  void clearContents(const platform::PasteboardRef&) override { throw std::runtime_error(kRefusal); }
  bool writeObjects(const platform::PasteboardRef&, const std::vector<platform::NewPasteboardItem>&) override {
    return false;
  }
  void releaseGlobally(const platform::PasteboardRef&) override {}

 private:
  static constexpr const char* kRefusal = "The clipboard is not available on the GNOME desktop";
};

class RefusingInputMonitors final : public platform::InputMonitors {
 public:
  std::unique_ptr<platform::InputMonitor> addGlobalMonitor(uint64_t, platform::InputMonitorHandler) override {
    return nullptr;
  }
};

// Completions run on a thread of the facility's own, never the caller's.
class RefusingCapture final : public platform::Capture {
 public:
  RefusingCapture() : worker_([this] { run(); }) {}
  ~RefusingCapture() override {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  // Available, so that a capture reaches this facility and gets its own words back.
  bool windowCaptureAvailable() override { return true; }
  void captureWindow(uint32_t, platform::CaptureSizing, std::function<void(platform::WindowImageResult)> completion) override {
    post([completion = std::move(completion)] { completion(refusal()); });
  }

 private:
  static platform::CaptureError refusal() {
    return platform::CaptureError{kGnomeCaptureErrorDomain, 1, "Window capture is not available on the GNOME desktop"};
  }
  void post(std::function<void()> job) {
    {
      MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  void run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && jobs_.empty()) lock.wait(wake_);
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace

GnomeSessionFacilities makeGnomeSessionFacilities(GnomeShell&, asio::io_context&) {
  GnomeSessionFacilities facilities;
  facilities.events = std::make_unique<RefusingEvents>();
  facilities.pasteboards = std::make_unique<RefusingPasteboards>();
  facilities.inputMonitors = std::make_unique<RefusingInputMonitors>();
  facilities.capture = std::make_unique<RefusingCapture>();
  return facilities;
}

}  // namespace deskhand::gnome
