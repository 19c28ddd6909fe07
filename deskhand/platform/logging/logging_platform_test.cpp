#include "deskhand/platform/logging/logging_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand::logging {
namespace {

namespace json = boost::json;
using namespace deskhand::platform;

class MemorySink final : public LogSink {
 public:
  void write(const json::object& entry) override { entries.push_back(entry); }
  json::array entries;
};

// The simulated desktop keeps its own log of the same calls: the wrapper must write exactly
// what the simulator saw, entry for entry, for every kind it knows.
TEST(LoggingPlatformTest, WritesWhatTheSimulatedDesktopRecords) {
  asio::io_context loop;
  char simLog[] = "/tmp/deskhand-simlog-XXXXXX";
  int fd = ::mkstemp(simLog);
  ASSERT_GE(fd, 0);
  ::close(fd);
  sim::SimOptions options;
  options.logFile = simLog;  // keeps the simulator's own log
  sim::SimPlatform sim(sim::parseWorld(json::parse(R"({
    "pointer": {"x": 5, "y": 6},
    "apps": [{"pid": 101, "name": "Editor", "hidden": true, "ax": {"role": "AXApplication", "windows": [
      {"id": "win", "role": "AXWindow", "title": "Doc", "children": [
        {"id": "field", "role": "AXTextField", "value": "x", "settable": ["AXValue"], "actions": ["AXPress"]},
        {"role": "AXButton"}]}]}}],
    "windows": [{"id": 7, "pid": 101, "bounds": {"x": 0, "y": 0, "w": 100, "h": 100}}]
  })"), "test world"), loop, options);
  MemorySink sink;
  LoggingPlatform logged(sim.platform(), sink);
  Platform& p = logged.platform();

  Element app = p.accessibility.applicationElement(101);
  auto windows = p.accessibility.copyAttributeValue(app, "AXWindows");
  ASSERT_EQ(windows.error, 0);
  Element window = std::get<std::vector<Element>>(windows.value).at(0);
  auto children = p.accessibility.copyAttributeValue(window, "AXChildren");
  const auto& kids = std::get<std::vector<Element>>(children.value);
  p.accessibility.setAttributeValue(kids.at(0), "AXValue", std::string("typed"));
  p.accessibility.setAttributeValue(kids.at(0), "AXFocused", true);
  p.accessibility.setAttributeValue(window, "AXPosition", Point{1.5, 2});
  p.accessibility.setAttributeValue(kids.at(0), "AXSelectedTextRange", TextRange{1, 2});
  p.accessibility.performAction(kids.at(0), "AXPress");
  p.accessibility.copyAttributeValue(kids.at(1), "AXTitle");  // an element without an id
  p.workspace.unhideApplication(101);

  auto key = p.events.createKeyboardEvent(0, true);
  p.events.setFlags(*key, 0x100000);
  p.events.keyboardSetUnicodeString(*key, u"é😀");
  p.events.postToPid(101, *key);
  auto click = p.events.createMouseEvent(kEventLeftMouseDown, Point{10, 20}, kMouseButtonLeft);
  p.events.setIntegerValueField(*click, kEventFieldMouseClickState, 2);
  p.events.setIntegerValueField(*click, kEventFieldWindowNumber, 7);
  p.events.postToHidTap(*click);
  auto scroll = p.events.createScrollWheelEvent(kScrollUnitLine, 2, -3, 4, 9);
  p.events.postToPid(101, *scroll);

  {
    auto monitor = p.inputMonitors.addGlobalMonitor(1 << 10, [](const InputEvent&) {});
    ASSERT_TRUE(monitor);
  }
  auto skyLight = p.privateFunctions.loadLibrary("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight");
  auto services =
      p.privateFunctions.loadLibrary("/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices");
  ASSERT_TRUE(skyLight && services);
  auto getPsn = p.privateFunctions.lookupSymbol(*services, "GetProcessForPID");
  auto front = p.privateFunctions.lookupSymbol(*skyLight, "_SLPSSetFrontProcessWithOptions");
  auto post = p.privateFunctions.lookupSymbol(*skyLight, "SLPSPostEventRecordTo");
  ASSERT_TRUE(getPsn && front && post);
  ProcessSerialNumber psn;
  ASSERT_EQ(p.privateFunctions.getProcessForPID(*getPsn, 101, psn), 0);
  p.privateFunctions.setFrontProcessWithOptions(*front, psn, 7, 0x200);
  const uint8_t record[] = {0x01, 0xAB};
  p.privateFunctions.postEventRecordTo(*post, psn, record);

  VirtualDisplayDescriptor descriptor;
  descriptor.name = "Display";
  descriptor.maxPixelsWide = 1280;
  descriptor.serialNumber = 5;
  auto display = p.displays.createVirtualDisplay(descriptor);
  ASSERT_TRUE(display);
  ASSERT_TRUE(p.displays.applySettings(*display, {{{1280, 720, 60.0}}, 0}));
  p.displays.releaseVirtualDisplay(*display);

  json::array expected = sim.desktop().logEntries(false);
  ::unlink(simLog);
  ASSERT_GE(expected.size(), 17u);
  EXPECT_EQ(sink.entries, expected);
}

TEST(FileLogSinkTest, NewFileIsOwnerOnlyAndLinksAreRefused) {
  char dir[] = "/tmp/deskhand-log-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/log";
  {
    FileLogSink sink(path);
    sink.write({{"kind", "unhide"}, {"pid", 1}});
    sink.write({{"kind", "unhide"}, {"pid", 2}});
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, R"({"kind":"unhide","pid":1})");
  EXPECT_EQ(second, R"({"kind":"unhide","pid":2})");

  const std::string link = std::string(dir) + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_THROW(FileLogSink{link}, std::runtime_error);
  EXPECT_THROW(FileLogSink{dir}, std::runtime_error);
  ::unlink(link.c_str());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace deskhand::logging
