// Every operation of every facility, called through the --log wrapper, reaches the facility it
// wraps, with its arguments, and its answer comes back. The doubles below count what reaches
// them; an operation the wrapper answered itself (the way a default body once answered every
// front switch with "false" under --log) shows as a count of 0 or as a wrong answer.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "deskhand/platform/logging/logging_platform.h"

namespace deskhand::logging {
namespace {

namespace json = boost::json;
using namespace deskhand::platform;

// Tally of the operations that reached the doubles, keyed by "Facility.operation". One instance is
// shared by reference among all doubles of a platform, and the mutex lets hits come from more than
// one thread.
class Counts {
 public:
  void hit(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[operation];
  }
  // Returns a copy and clears nothing, so counts keep growing and a test can compare two
  // snapshots.
  std::map<std::string, int> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// Keeps each log entry in order, despite its name. The focus test reads the newest one to see how
// a key was logged.
class NullSink final : public LogSink {
 public:
  void write(const json::object& entry) override { entries.push_back(entry); }
  std::vector<json::object> entries;
};

// An element whose whole identity is the number n. Two separate handles with the same n are the
// same element and hash alike, while a handle of another type is never equal, because the cast
// yields null.
struct Handle final : ElementHandle {
  explicit Handle(int n) : n(n) {}
  bool sameAs(const ElementHandle& other) const override {
    auto* o = dynamic_cast<const Handle*>(&other);
    return o && o->n == n;
  }
  size_t hashValue() const override { return static_cast<size_t>(n); }
  int n;
};
// Makes a new handle on each call, so comparing two results has to go through sameAs() and not
// through the pointer. That lets a test write element(101) to name what a double returned.
Element element(int n) { return Element(std::make_shared<Handle>(n)); }

// Like the other doubles, it counts the call and then gives a fixed answer that the test knows.
// The answers differ between operations, so a wrapper that forwards to the wrong one is caught by
// the value as well as by the count.
class CountingSystem final : public System {
 public:
  explicit CountingSystem(Counts& c) : c_(c) {}
  // The comma operator runs hit(), which returns nothing, and then yields 11 as the result.
  double nowMilliseconds() override { return c_.hit("System.nowMilliseconds"), 11; }
  double uptimeSeconds() override { return c_.hit("System.uptimeSeconds"), 12; }
  void sleepMicroseconds(int64_t) override { c_.hit("System.sleepMicroseconds"); }
  double doubleClickInterval() override { return c_.hit("System.doubleClickInterval"), 0.25; }
  int32_t ownPid() override { return c_.hit("System.ownPid"), 4242; }

 private:
  Counts& c_;
};

class CountingWindowList final : public WindowList {
 public:
  explicit CountingWindowList(Counts& c) : c_(c) {}
  std::optional<std::vector<WindowRecord>> copyWindowInfo(uint32_t, uint32_t) override {
    c_.hit("WindowList.copyWindowInfo");
    // Three default records: only their number is checked, which is enough to tell this answer
    // from an empty list.
    return std::vector<WindowRecord>(3);
  }

 private:
  Counts& c_;
};

// Covers three ways an answer travels: return value, status code and output parameter. The wrapper
// has to carry each of them back.
class CountingPrivateFunctions final : public PrivateFunctions {
 public:
  explicit CountingPrivateFunctions(Counts& c) : c_(c) {}
  std::optional<LibraryHandle> loadLibrary(const std::string&) override {
    return c_.hit("PrivateFunctions.loadLibrary"), LibraryHandle{7};
  }
  std::optional<PrivateSymbol> lookupSymbol(LibraryHandle library, const std::string& symbol) override {
    c_.hit("PrivateFunctions.lookupSymbol");
    // The id is computed from the library handle, so it also proves the argument arrived:
    // loadLibrary gives 7, and a lookup with that handle gives 70.
    return PrivateSymbol{library.id * 10, symbol};
  }
  int32_t axUIElementGetWindow(const PrivateSymbol&, const Element&, uint32_t& windowId) override {
    c_.hit("PrivateFunctions.axUIElementGetWindow");
    windowId = 77;
    return 0;
  }
  int32_t getProcessForPID(const PrivateSymbol&, int32_t pid, ProcessSerialNumber& psn) override {
    c_.hit("PrivateFunctions.getProcessForPID");
    // Puts the pid in the second field, so asking for 101 gives back 101 and shows that the
    // argument came through.
    psn = {1, static_cast<uint32_t>(pid)};
    return 0;
  }
  int32_t setFrontProcessWithOptions(const PrivateSymbol&, const ProcessSerialNumber&, uint32_t, uint32_t) override {
    // A negative status, different from the -4 of postEventRecordTo, so neither a made-up success
    // nor a mix-up of the two would pass.
    return c_.hit("PrivateFunctions.setFrontProcessWithOptions"), -3;
  }
  int32_t postEventRecordTo(const PrivateSymbol&, const ProcessSerialNumber&, std::span<const uint8_t>) override {
    return c_.hit("PrivateFunctions.postEventRecordTo"), -4;
  }

 private:
  Counts& c_;
};

// Created by CountingAccessibility::createObserver() and given the same tally. Its calls are
// counted under the name "Observer", separately from the facility that made it.
class CountingObserver final : public Observer {
 public:
  explicit CountingObserver(Counts& c) : c_(c) {}
  int32_t addNotification(const Element&, const std::string&) override {
    return c_.hit("Observer.addNotification"), 0;
  }
  int32_t removeNotification(const Element&, const std::string&) override {
    return c_.hit("Observer.removeNotification"), 0;
  }

 private:
  Counts& c_;
};

// Where it can, the double builds its answer from the arguments, as with the pid or the candidate
// filter, so that a wrapper that drops or changes one is noticed. The other answers are constants.
class CountingAccessibility final : public Accessibility {
 public:
  explicit CountingAccessibility(Counts& c) : c_(c) {}
  bool isProcessTrusted() override { return c_.hit("Accessibility.isProcessTrusted"), true; }
  // The pid becomes the element's number, so element(101) is the expected result for pid 101. The
  // system-wide element is number 0.
  Element applicationElement(int32_t pid) override { return c_.hit("Accessibility.applicationElement"), element(pid); }
  Element systemWideElement() override { return c_.hit("Accessibility.systemWideElement"), element(0); }
  PidResult elementPid(const Element&) override { return c_.hit("Accessibility.elementPid"), PidResult{0, 101}; }
  AttributeResult copyAttributeValue(const Element&, const std::string&) override {
    return c_.hit("Accessibility.copyAttributeValue"), AttributeResult{0, std::string("read")};
  }
  SettableResult isAttributeSettable(const Element&, const std::string&) override {
    return c_.hit("Accessibility.isAttributeSettable"), SettableResult{0, true};
  }
  int32_t setAttributeValue(const Element&, const std::string&, const AttributeValue&) override {
    // Differs from the status of performAction (-25206), so the two failures cannot be taken for
    // each other.
    return c_.hit("Accessibility.setAttributeValue"), -25205;
  }
  ActionNamesResult copyActionNames(const Element&) override {
    return c_.hit("Accessibility.copyActionNames"), ActionNamesResult{0, {"AXPress"}};
  }
  int32_t performAction(const Element&, const std::string&) override {
    return c_.hit("Accessibility.performAction"), -25206;
  }
  HitTestResult elementAtPosition(const Element&, float, float) override {
    return c_.hit("Accessibility.elementAtPosition"), HitTestResult{0, element(9)};
  }
  ObserverResult createObserver(int32_t, ObserverCallback) override {
    c_.hit("Accessibility.createObserver");
    // The callback is dropped, so no notification is ever delivered here; the test covers only the
    // creation and the two calls on the observer.
    return {0, std::make_unique<CountingObserver>(c_)};
  }
  std::string describeElement(const Element& e) override {
    c_.hit("Accessibility.describeElement");
    // The static_cast holds only for elements made by element(), whose handle is a Handle. The
    // wrapper therefore has to pass on the element it was given. An empty element gives an empty
    // text.
    return e ? "element " + std::to_string(static_cast<const Handle*>(e.handle())->n) : "";
  }
  RedactionFacts redactionFacts(const Element&) override {
    c_.hit("Accessibility.redactionFacts");
    // The aggregate is filled by position; the test reads "AXTextField" back as the role and
    // "Name" as the title.
    return {0, "AXTextField", "", "Name", "", ""};
  }
  // Same facts as redactionFacts(), describing an ordinary text field. The focus test counts calls
  // of this operation to learn how often the wrapper asks where the focus is.
  RedactionFacts focusedRedactionFacts(int32_t) override {
    c_.hit("Accessibility.focusedRedactionFacts");
    return {0, "AXTextField", "", "Name", "", ""};
  }
  // Returns nothing, so the count is the only evidence that it was forwarded.
  void prefetchAttributes(std::span<const Element>, std::span<const std::string_view>, bool, PrefetchReach) override {
    c_.hit("Accessibility.prefetchAttributes");
  }
  CandidateList matchCandidates(const Element& e, const CandidateFilter& filter) override {
    c_.hit("Accessibility.matchCandidates");
    CandidateList list;
    list.status = CandidateList::Status::listed;
    list.elements = {e};
    // The list gets as many entries as the filter allows, so a limit of 7 comes back as 7
    // descendants and proves that the filter arrived intact.
    list.descendants.assign(filter.maxDescendants, e);
    return list;
  }

 private:
  Counts& c_;
};

// The yes-or-no operations answer true here, so a wrapper that returned false on its own would
// fail the test.
class CountingWorkspace final : public Workspace {
 public:
  explicit CountingWorkspace(Counts& c) : c_(c) {}
  std::vector<RunningApplication> runningApplications() override {
    return c_.hit("Workspace.runningApplications"), std::vector<RunningApplication>(2);
  }
  std::optional<RunningApplication> frontmostApplication() override {
    c_.hit("Workspace.frontmostApplication");
    RunningApplication app;
    app.pid = 101;
    return app;
  }
  std::optional<RunningApplication> applicationWithPid(int32_t pid) override {
    c_.hit("Workspace.applicationWithPid");
    RunningApplication app;
    // Repeats the requested pid, unlike frontmostApplication(), which gives 101 whatever happens.
    // Asking for 202 tells the two apart.
    app.pid = pid;
    return app;
  }
  std::string executablePath(int32_t) override { return c_.hit("Workspace.executablePath"), "/bin/app"; }
  bool unhideApplication(int32_t) override { return c_.hit("Workspace.unhideApplication"), true; }
  bool activateApplication(int32_t, uint32_t) override { return c_.hit("Workspace.activateApplication"), true; }
  bool changeWindow(uint32_t, WindowChange, const Rect&) override { return c_.hit("Workspace.changeWindow"), true; }
  LaunchedApplication launchApplication(const std::string&) override {
    c_.hit("Workspace.launchApplication");
    return LaunchedApplication{4242, "org.example.app", "App", ""};
  }

 private:
  Counts& c_;
};

// A clipboard item with one type. dataForType() ignores the type it is asked for and returns the
// same text.
class Item final : public PasteboardItem {
 public:
  std::vector<std::string> types() const override { return {"public.utf8-plain-text"}; }
  std::optional<std::string> dataForType(const std::string&) const override { return "clip"; }
};

class CountingPasteboards final : public Pasteboards {
 public:
  explicit CountingPasteboards(Counts& c) : c_(c) {}
  PasteboardRef generalPasteboard() override { return c_.hit("Pasteboards.generalPasteboard"), PasteboardRef{"general"}; }
  PasteboardRef pasteboardWithName(const std::string& name) override {
    return c_.hit("Pasteboards.pasteboardWithName"), PasteboardRef{name};
  }
  std::optional<std::vector<PasteboardItemRef>> pasteboardItems(const PasteboardRef&) override {
    c_.hit("Pasteboards.pasteboardItems");
    return std::vector<PasteboardItemRef>{std::make_shared<Item>()};
  }
  void clearContents(const PasteboardRef&) override { c_.hit("Pasteboards.clearContents"); }
  bool writeObjects(const PasteboardRef&, const std::vector<NewPasteboardItem>&) override {
    // Answers false on purpose: a wrapper that reported success without asking would be noticed.
    return c_.hit("Pasteboards.writeObjects"), false;
  }
  void releaseGlobally(const PasteboardRef&) override { c_.hit("Pasteboards.releaseGlobally"); }

 private:
  Counts& c_;
};

// The count and the list come back through reference parameters next to a status of 0, so the
// wrapper must pass on the caller's variable or copy the result into it.
class CountingDisplays final : public Displays {
 public:
  explicit CountingDisplays(Counts& c) : c_(c) {}
  int32_t onlineDisplayCount(uint32_t& count) override {
    c_.hit("Displays.onlineDisplayCount");
    count = 2;
    return 0;
  }
  int32_t onlineDisplayList(uint32_t, std::vector<uint32_t>& ids) override {
    c_.hit("Displays.onlineDisplayList");
    ids = {1, 5};
    return 0;
  }
  uint32_t modelNumber(uint32_t) override { return c_.hit("Displays.modelNumber"), 33; }
  bool virtualDisplayInterfaceAvailable() override { return c_.hit("Displays.virtualDisplayInterfaceAvailable"), true; }
  std::optional<VirtualDisplayHandle> createVirtualDisplay(const VirtualDisplayDescriptor&) override {
    return c_.hit("Displays.createVirtualDisplay"), VirtualDisplayHandle{9};
  }
  bool applySettings(VirtualDisplayHandle, const VirtualDisplaySettings&) override {
    return c_.hit("Displays.applySettings"), true;
  }
  uint32_t displayId(VirtualDisplayHandle) override { return c_.hit("Displays.displayId"), 100; }
  void releaseVirtualDisplay(VirtualDisplayHandle) override { c_.hit("Displays.releaseVirtualDisplay"); }

 private:
  Counts& c_;
};

// Its only operation is its own destruction, which counts as "InputMonitor.remove". The tally must
// therefore outlive every monitor.
class CountingMonitor final : public InputMonitor {
 public:
  explicit CountingMonitor(Counts& c) : c_(c) {}
  ~CountingMonitor() override { c_.hit("InputMonitor.remove"); }

 private:
  Counts& c_;
};

class CountingInputMonitors final : public InputMonitors {
 public:
  explicit CountingInputMonitors(Counts& c) : c_(c) {}
  // The mask and the handler are ignored, so no input event is ever delivered through this double.
  std::unique_ptr<InputMonitor> addGlobalMonitor(uint64_t, InputMonitorHandler) override {
    c_.hit("InputMonitors.addGlobalMonitor");
    return std::make_unique<CountingMonitor>(c_);
  }

 private:
  Counts& c_;
};

// The double's own event: an operation that reaches it with any other event is not counted.
class OwnEvent final : public Event {};

// Hands out its own event type and counts later operations only on that type. A wrapper that puts
// its own event around the double's has to take it off again before forwarding.
class CountingEvents final : public Events {
 public:
  explicit CountingEvents(Counts& c) : c_(c) {}
  std::unique_ptr<Event> createKeyboardEvent(uint16_t, bool) override {
    return c_.hit("Events.createKeyboardEvent"), std::make_unique<OwnEvent>();
  }
  std::unique_ptr<Event> createMouseEvent(uint32_t, Point, uint32_t) override {
    return c_.hit("Events.createMouseEvent"), std::make_unique<OwnEvent>();
  }
  std::unique_ptr<Event> createScrollWheelEvent(ScrollUnit, uint32_t, int32_t, int32_t, int32_t) override {
    return c_.hit("Events.createScrollWheelEvent"), std::make_unique<OwnEvent>();
  }
  std::unique_ptr<Event> createEvent() override { return c_.hit("Events.createEvent"), std::make_unique<OwnEvent>(); }
  // The point is returned even when the event is foreign; only the count is withheld. A foreign
  // event therefore shows up in the final comparison and not in this value.
  Point location(const Event& e) override { return own(e, "Events.location"), Point{3, 4}; }
  void setLocation(Event& e, Point) override { own(e, "Events.setLocation"); }
  void setFlags(Event& e, uint64_t) override { own(e, "Events.setFlags"); }
  void setIntegerValueField(Event& e, uint32_t, int64_t) override { own(e, "Events.setIntegerValueField"); }
  void keyboardSetUnicodeString(Event& e, const std::u16string&) override { own(e, "Events.keyboardSetUnicodeString"); }
  void setWindowLocation(const PrivateSymbol&, Event& e, Point) override { own(e, "Events.setWindowLocation"); }
  void postToPid(int32_t, const Event& e) override { own(e, "Events.postToPid"); }
  void postToHidTap(const Event& e) override { own(e, "Events.postToHidTap"); }

 private:
  // The cast gives null for any event that is not an OwnEvent, and the operation then stays
  // uncounted. No failure is raised here: the test finds the count of 0 at its end.
  void own(const Event& e, const std::string& operation) {
    if (dynamic_cast<const OwnEvent*>(&e)) c_.hit(operation);
  }
  Counts& c_;
};

class CountingCapture final : public Capture {
 public:
  explicit CountingCapture(Counts& c) : c_(c) {}
  bool windowCaptureAvailable() override { return c_.hit("Capture.windowCaptureAvailable"), true; }
  // Runs both callbacks before it returns, first sizing and then completion, so a test can check
  // their effects on the next line. The size that sizing returns is not used.
  void captureWindow(uint32_t, CaptureSizing sizing, std::function<void(WindowImageResult)> completion) override {
    c_.hit("Capture.captureWindow");
    sizing(CapturableWindow{{}, 2});
    // An error is the simplest result to build without an image, and the test recognises it by its
    // type in the variant.
    completion(CaptureError{"d", 1, "m"});
  }

 private:
  Counts& c_;
};

// Every facility as a counting double, and the logging layer around them.
struct CountedPlatform {
  // Declared first because every double below keeps a reference to it. Members are built in this
  // order and destroyed in reverse, so the tally exists before the first double and is still there
  // for hits made while the others are destroyed.
  Counts counts;
  CountingSystem system{counts};
  CountingWindowList windowList{counts};
  CountingPrivateFunctions privateFunctions{counts};
  CountingAccessibility accessibility{counts};
  CountingWorkspace workspace{counts};
  CountingPasteboards pasteboards{counts};
  CountingDisplays displays{counts};
  CountingInputMonitors inputMonitors{counts};
  CountingEvents events{counts};
  CountingCapture capture{counts};
  // Filled by position, so the order here has to match the order of the facilities in Platform.
  Platform inner{system,  windowList,    privateFunctions, accessibility, workspace, pasteboards,
                 displays, inputMonitors, events,           capture};
  // Stands before the logging layer, which refers to it, and so outlives that layer.
  NullSink sink;
  LoggingPlatform logged{inner, sink, nullptr};
};

// Every operation of every facility, as the doubles name them.
const std::set<std::string> kEveryOperation = {
    "System.nowMilliseconds", "System.uptimeSeconds", "System.sleepMicroseconds", "System.doubleClickInterval",
    "System.ownPid",
    "WindowList.copyWindowInfo",
    "PrivateFunctions.loadLibrary", "PrivateFunctions.lookupSymbol", "PrivateFunctions.axUIElementGetWindow",
    "PrivateFunctions.getProcessForPID", "PrivateFunctions.setFrontProcessWithOptions",
    "PrivateFunctions.postEventRecordTo",
    "Accessibility.isProcessTrusted", "Accessibility.applicationElement", "Accessibility.systemWideElement",
    "Accessibility.elementPid", "Accessibility.copyAttributeValue", "Accessibility.isAttributeSettable",
    "Accessibility.setAttributeValue", "Accessibility.copyActionNames", "Accessibility.performAction",
    "Accessibility.elementAtPosition", "Accessibility.createObserver", "Accessibility.describeElement",
    "Accessibility.redactionFacts", "Accessibility.focusedRedactionFacts", "Accessibility.prefetchAttributes",
    "Accessibility.matchCandidates",
    "Observer.addNotification", "Observer.removeNotification",
    "Workspace.runningApplications", "Workspace.frontmostApplication", "Workspace.applicationWithPid",
    "Workspace.executablePath", "Workspace.unhideApplication", "Workspace.activateApplication",
    "Workspace.launchApplication", "Workspace.changeWindow",
    "Pasteboards.generalPasteboard", "Pasteboards.pasteboardWithName", "Pasteboards.pasteboardItems",
    "Pasteboards.clearContents", "Pasteboards.writeObjects", "Pasteboards.releaseGlobally",
    "Displays.onlineDisplayCount", "Displays.onlineDisplayList", "Displays.modelNumber",
    "Displays.virtualDisplayInterfaceAvailable", "Displays.createVirtualDisplay", "Displays.applySettings",
    "Displays.displayId", "Displays.releaseVirtualDisplay",
    "InputMonitors.addGlobalMonitor", "InputMonitor.remove",
    "Events.createKeyboardEvent", "Events.createMouseEvent", "Events.createScrollWheelEvent", "Events.createEvent",
    "Events.location", "Events.setLocation", "Events.setFlags", "Events.setIntegerValueField",
    "Events.keyboardSetUnicodeString", "Events.setWindowLocation", "Events.postToPid", "Events.postToHidTap",
    "Capture.windowCaptureAvailable", "Capture.captureWindow",
};

// Calls each operation through the wrapper and checks the answer on the spot, then compares the
// tally with the list of operations in both directions. ASSERT is used where a later line
// dereferences or indexes the value, because going on with an empty one would be undefined
// behaviour.
TEST(LoggingForwarding, EveryOperationOfEveryFacilityReachesTheWrappedFacility) {
  CountedPlatform counted;
  Counts& counts = counted.counts;
  NullSink& sink = counted.sink;
  // The wrapper's own platform. Calling counted.inner would reach the doubles directly and test
  // nothing.
  Platform& p = counted.logged.platform();

  // System, window list.
  EXPECT_EQ(p.system.nowMilliseconds(), 11);
  EXPECT_EQ(p.system.uptimeSeconds(), 12);
  p.system.sleepMicroseconds(1);
  EXPECT_EQ(p.system.doubleClickInterval(), 0.25);
  EXPECT_EQ(p.system.ownPid(), 4242);
  EXPECT_EQ(p.windowList.copyWindowInfo(0, 0)->size(), 3u);

  // Private functions.
  auto library = p.privateFunctions.loadLibrary("lib");
  ASSERT_TRUE(library);
  auto symbol = p.privateFunctions.lookupSymbol(*library, "fn");
  ASSERT_TRUE(symbol);
  // 7 from loadLibrary times 10: the handle passed through the wrapper unchanged both ways.
  EXPECT_EQ(symbol->id, 70u);
  uint32_t windowId = 0;
  EXPECT_EQ(p.privateFunctions.axUIElementGetWindow(*symbol, element(1), windowId), 0);
  // The variable started at 0, so 77 can only have come through the output parameter.
  EXPECT_EQ(windowId, 77u);
  ProcessSerialNumber psn;
  EXPECT_EQ(p.privateFunctions.getProcessForPID(*symbol, 101, psn), 0);
  EXPECT_EQ(psn.lowLongOfPSN, 101u);
  EXPECT_EQ(p.privateFunctions.setFrontProcessWithOptions(*symbol, psn, 1, 0x200), -3);
  const uint8_t record[] = {1, 2};
  EXPECT_EQ(p.privateFunctions.postEventRecordTo(*symbol, psn, record), -4);

  // Accessibility.
  EXPECT_TRUE(p.accessibility.isProcessTrusted());
  Element app = p.accessibility.applicationElement(101);
  // The right-hand side is a new handle with the same number, so this compares elements by what
  // they stand for.
  EXPECT_EQ(app, element(101));
  EXPECT_EQ(p.accessibility.systemWideElement(), element(0));
  EXPECT_EQ(p.accessibility.elementPid(app).pid, 101);
  EXPECT_EQ(std::get<std::string>(p.accessibility.copyAttributeValue(app, "AXTitle").value), "read");
  EXPECT_TRUE(p.accessibility.isAttributeSettable(app, "AXValue").settable);
  EXPECT_EQ(p.accessibility.setAttributeValue(app, "AXValue", std::string("x")), -25205);
  EXPECT_EQ(p.accessibility.copyActionNames(app).names, std::vector<std::string>{"AXPress"});
  EXPECT_EQ(p.accessibility.performAction(app, "AXPress"), -25206);
  EXPECT_EQ(p.accessibility.elementAtPosition(element(0), 1, 2).element, element(9));
  ObserverResult observer = p.accessibility.createObserver(101, [](const Element&, const std::string&) {});
  ASSERT_TRUE(observer.observer);
  // Called on the observer that the wrapper returned, so that object has to forward as well. The
  // status is not looked at; the tally at the end shows whether both calls arrived.
  observer.observer->addNotification(app, "AXMoved");
  observer.observer->removeNotification(app, "AXMoved");
  EXPECT_EQ(p.accessibility.describeElement(app), "element 101");
  EXPECT_EQ(p.accessibility.redactionFacts(app).title, "Name");
  EXPECT_EQ(p.accessibility.focusedRedactionFacts(101).role, "AXTextField");
  const Element elements[] = {app};
  const std::string_view attributes[] = {"AXRole"};
  // Nothing comes back from a prefetch, so it is checked only by its count at the end.
  p.accessibility.prefetchAttributes(elements, attributes, true, {1, 10});
  CandidateFilter filter;
  filter.maxDescendants = 7;
  const CandidateList candidates = p.accessibility.matchCandidates(app, filter);
  EXPECT_EQ(candidates.status, CandidateList::Status::listed);
  // The filter's limit of 7, sent in and returned as a length.
  EXPECT_EQ(candidates.descendants.size(), 7u);
  ASSERT_EQ(candidates.elements.size(), 1u);
  EXPECT_EQ(candidates.elements[0], app);

  // Workspace.
  EXPECT_EQ(p.workspace.runningApplications().size(), 2u);
  EXPECT_EQ(p.workspace.frontmostApplication()->pid, 101);
  // 202 and not 101, since 101 is also the frontmost application's pid and would hide a mix-up.
  EXPECT_EQ(p.workspace.applicationWithPid(202)->pid, 202);
  EXPECT_EQ(p.workspace.executablePath(101), "/bin/app");
  EXPECT_TRUE(p.workspace.unhideApplication(101));
  EXPECT_TRUE(p.workspace.activateApplication(101, 5)) << "the front switch is the wrapped facility's answer";
  EXPECT_EQ(p.workspace.launchApplication("App").pid, 4242);
  EXPECT_TRUE(p.workspace.changeWindow(5, WindowChange::close, {}));

  // Pasteboards.
  PasteboardRef general = p.pasteboards.generalPasteboard();
  EXPECT_EQ(general.name, "general");
  EXPECT_EQ(p.pasteboards.pasteboardWithName("saved").name, "saved");
  EXPECT_EQ(p.pasteboards.pasteboardItems(general)->size(), 1u);
  p.pasteboards.clearContents(general);
  EXPECT_FALSE(p.pasteboards.writeObjects(general, {}));
  p.pasteboards.releaseGlobally(general);

  // Displays.
  uint32_t count = 0;
  EXPECT_EQ(p.displays.onlineDisplayCount(count), 0);
  EXPECT_EQ(count, 2u);
  std::vector<uint32_t> ids;
  EXPECT_EQ(p.displays.onlineDisplayList(8, ids), 0);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(p.displays.modelNumber(1), 33u);
  EXPECT_TRUE(p.displays.virtualDisplayInterfaceAvailable());
  auto display = p.displays.createVirtualDisplay({});
  ASSERT_TRUE(display);
  EXPECT_TRUE(p.displays.applySettings(*display, {}));
  EXPECT_EQ(p.displays.displayId(*display), 100u);
  p.displays.releaseVirtualDisplay(*display);

  // Input monitors.
  auto monitor = p.inputMonitors.addGlobalMonitor(1 << 10, [](const InputEvent&) {});
  // The mask 1 << 10 is 1024, with only bit 10 set, which by the rule of bit n for type n asks for
  // kInputKeyDown.
  ASSERT_TRUE(monitor);
  // Destroying the wrapper's monitor has to destroy the double's monitor too. It happens here,
  // before the tally is read, because a removal at the end of the test would come too late to be
  // counted.
  monitor.reset();

  // Events: every one reaches the double as the double's own event.
  auto key = p.events.createKeyboardEvent(0, true);
  auto mouse = p.events.createMouseEvent(kEventLeftMouseDown, {1, 2}, 0);
  auto scroll = p.events.createScrollWheelEvent(kScrollUnitLine, 1, 1, 0, 0);
  auto plain = p.events.createEvent();
  // The four events are used below without further checks, so a null one has to end the test here.
  ASSERT_TRUE(key && mouse && scroll && plain);
  // The double's point is (3, 4), so y is 4.
  EXPECT_EQ(p.events.location(*plain).y, 4);
  p.events.setLocation(*mouse, {5, 6});
  p.events.setFlags(*key, 0x20000);
  p.events.setIntegerValueField(*mouse, kEventFieldMouseClickState, 1);
  p.events.keyboardSetUnicodeString(*key, u"a");
  // Uses the symbol looked up at the start of the test, one more reason why that lookup had to
  // succeed.
  p.events.setWindowLocation(*symbol, *mouse, {1, 1});
  p.events.postToPid(101, *key);
  p.events.postToHidTap(*mouse);

  // Capture.
  int completions = 0;
  EXPECT_TRUE(p.capture.windowCaptureAvailable());
  double scale = 0;
  // The first callback notes the scale it is shown and returns a size of 1 by 1. The second adds 1
  // only when the result is a CaptureError, since the bool counts as 0 or 1.
  p.capture.captureWindow(
      5, [&](const CapturableWindow& window) { return scale = window.pointPixelScale, ImageSize{1, 1}; },
      [&](WindowImageResult result) { completions += std::holds_alternative<CaptureError>(result); });
  EXPECT_EQ(scale, 2);
  // Exactly 1 covers two things: a completion called twice would give 2, and one with another kind
  // of result would give 0.
  EXPECT_EQ(completions, 1);

  // Not const, because operator[] in the next loop inserts a 0 for an operation that never
  // arrived. Those names come from the list itself, so they cannot upset the second loop.
  std::map<std::string, int> reached = counts.taken();
  for (const std::string& operation : kEveryOperation) {
    // At least once and not exactly once, because the wrapper may call an operation for its own
    // log entries as well.
    EXPECT_GE(reached[operation], 1) << operation << " never reached the wrapped facility";
  }
  // The other direction: an operation that a double counts but the list lacks fails here, so a new
  // one cannot be added to the doubles and called without being listed.
  for (const auto& [operation, n] : reached) {
    EXPECT_TRUE(kEveryOperation.count(operation)) << operation << " is missing from the list of operations";
  }
  // Shows only that the layer did log while forwarding; what the entries say is not checked here.
  EXPECT_FALSE(sink.entries.empty());
}

// Where the focus is is asked once for a burst of keys, asked again after a change the service
// made, and not trusted right after a key or click that may move it.
TEST(LoggingFocus, OneAnswerServesABurstAndAFocusMovingKeyProtectsWhatFollows) {
  CountedPlatform counted;  // the focus is in a plain field
  Counts& counts = counted.counts;
  NullSink& sink = counted.sink;
  Platform& p = counted.logged.platform();
  // Presses one key with its text and returns what the log shows as that text. It reads the newest
  // entry, so posting has to be the last thing logged. The result is a copy and stays valid as the
  // sink grows.
  auto type = [&](uint16_t keyCode, const std::u16string& text) {
    auto down = p.events.createKeyboardEvent(keyCode, true);
    p.events.keyboardSetUnicodeString(*down, text);
    p.events.postToHidTap(*down);
    return sink.entries.back().at("unicode");
  };
  // Works on a fresh copy of the tally, where a missing key reads as 0, so it can be called before
  // the first question was asked.
  auto asked = [&] { return counts.taken()["Accessibility.focusedRedactionFacts"]; };

  // Asking for each key would give 50 questions. The limit of 5 leaves room for an answer that is
  // renewed during the burst and does not tie the test to an exact number.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(type(0, u"a"), "a");
  EXPECT_LE(asked(), 5) << "one answer serves a burst";

  EXPECT_EQ(type(48, u"\t"), "\t") << "the Tab itself goes to the plain field";
  // The double still reports a plain field, so the masking cannot come from its answer: it comes
  // from how soon the key follows the Tab.
  EXPECT_EQ(type(1, u"s"), "[protected]") << "the key right behind a Tab may land in the next field";
  // Only created here and posted further down. Creating a click must not count as a click, or the
  // clear text expected before it is posted would be masked.
  auto click = p.events.createMouseEvent(kEventLeftMouseDown, {1, 1}, 0);
  // Has to be longer than the time during which the layer distrusts the focus after a Tab or
  // click; the clear text expected below depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // The release of key 1, whose press was masked above. The wait is over by now, yet its key code
  // stays hidden, since showing it would reveal the masked press.
  auto release = p.events.createKeyboardEvent(1, false);
  p.events.postToHidTap(*release);
  EXPECT_EQ(sink.entries.back().at("keyCode"), "[protected]") << "a release tells what its press told";
  EXPECT_EQ(type(1, u"s"), "s") << "once the target has had time, the focus is asked again";
  // Starts a new period of distrust, this time from a click and not from a key.
  p.events.postToHidTap(*click);
  auto shiftUp = p.events.createKeyboardEvent(56, false);
  p.events.postToHidTap(*shiftUp);
  EXPECT_EQ(sink.entries.back().at("keyCode"), 56) << "a modifier types nothing: it follows the answer";
  // The modifier release in between has not ended the distrust that the click began.
  EXPECT_EQ(type(1, u"s"), "[protected]") << "likewise right behind a click";
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(type(1, u"s"), "s");

  // Taken after the last key, so the difference below counts only what the set and the next key
  // cause.
  const int before = asked();
  // The double answers this with an error status, and the layer is still expected to ask again, so
  // the new question does not depend on the set having succeeded.
  p.accessibility.setAttributeValue(element(1), "AXFocused", true);
  // No wait is needed here: unlike a Tab or click, a set made by the service leads to a new
  // question and not to masking.
  EXPECT_EQ(type(1, u"s"), "s");
  EXPECT_EQ(asked(), before + 1) << "a set may have moved the focus: it is asked again";
}

}  // namespace
}  // namespace deskhand::logging
