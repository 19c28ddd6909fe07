/*
 * Checks the logging wrapper and its file sink against a simulated desktop, with expected entries
 * spelled out as JSON. In the platform tests a call enters the LoggingPlatform, which writes its
 * entry to a sink and hands the call on to the simulator; the sink's entries are then compared
 * with the simulator's own log or with a literal list. The redaction rules are also tried
 * directly, with facts made by hand. The file tests read the log back from a temporary directory,
 * either after the sink has ended or after a flush, because entries may still be in memory until
 * then. Simulator and sink are declared before the wrapper, which must not outlive them.
 */
#include "deskhand/platform/logging/logging_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deskhand/base/json_writer.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/platform/trace_redaction.h"

namespace deskhand::logging {
namespace {

namespace json = boost::json;
using namespace deskhand::platform;

// Keeps a copy of each entry in call order. It does not override writeText(), so an entry handed
// over as text is parsed back by the base class and lands here as an object too, comparable with
// the rest. There is no lock: the tests that use it make their calls from one thread.
class MemorySink final : public LogSink {
 public:
  void write(const json::object& entry) override { entries.push_back(entry); }
  json::array entries;
};

// The simulated desktop keeps its own log of the same calls: the wrapper must write exactly
// what the simulator saw, entry for entry, for every kind it knows.
TEST(LoggingPlatformTest, WritesWhatTheSimulatedDesktopRecords) {
  // Declared ahead of the simulator, which is given a reference to it, so it is destroyed after
  // it.
  asio::io_context loop;
  sim::SimOptions options;
  options.keepLog = true;  // the simulator's own log
  sim::SimPlatform sim(sim::parseWorld(json::parse(R"({
    "pointer": {"x": 5, "y": 6},
    "apps": [{"pid": 101, "name": "Editor", "hidden": true, "ax": {"role": "AXApplication", "windows": [
      {"id": "win", "role": "AXWindow", "title": "Doc", "children": [
        {"id": "field", "role": "AXTextField", "value": "x", "settable": ["AXValue"], "actions": ["AXPress"]},
        {"role": "AXButton"}]}]}}],
    "windows": [{"id": 7, "pid": 101, "bounds": {"x": 0, "y": 0, "w": 100, "h": 100}}]
  })"), "test world"), loop, options);
  MemorySink sink;
  // With the null rule only the secure text role and subrole are protected. "field" is a plain
  // AXTextField, so its values and keys must appear in clear, as the simulator, which has been
  // given no rule, records them.
  LoggingPlatform logged(sim.platform(), sink, nullptr);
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
  // With no id to go by, the name comes from the backend's describeElement, and the wrapper's
  // entry must carry the same name as the simulator's.
  p.accessibility.copyAttributeValue(kids.at(1), "AXTitle");  // an element without an id
  p.workspace.unhideApplication(101);

  auto key = p.events.createKeyboardEvent(0, true);
  p.events.setFlags(*key, 0x100000);
  // Three UTF-16 units for two characters: the emoji is a surrogate pair, which has to come out of
  // the conversion to JSON text as one character.
  p.events.keyboardSetUnicodeString(*key, u"é😀");
  p.events.postToPid(101, *key);
  auto click = p.events.createMouseEvent(kEventLeftMouseDown, Point{10, 20}, kMouseButtonLeft);
  p.events.setIntegerValueField(*click, kEventFieldMouseClickState, 2);
  p.events.setIntegerValueField(*click, kEventFieldWindowNumber, 7);
  p.events.postToHidTap(*click);
  auto scroll = p.events.createScrollWheelEvent(kScrollUnitLine, 2, -3, 4, 9);
  p.events.postToPid(101, *scroll);

  {
    // The mask is the bit of event type 10, a key press. The handle lives in its own block so that
    // the monitor is removed here, which puts both the "install" and the "remove" entry ahead of
    // the front switch below.
    auto monitor = p.inputMonitors.addGlobalMonitor(1 << 10, [](const InputEvent&) {});
    ASSERT_TRUE(monitor);
  }
  auto skyLight = p.privateFunctions.loadLibrary("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight");
  // Each private function is called through a symbol looked up in its library, so the libraries
  // come first, then the symbols, then the calls.
  auto services =
      p.privateFunctions.loadLibrary("/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices");
  ASSERT_TRUE(skyLight && services);
  auto getPsn = p.privateFunctions.lookupSymbol(*services, "GetProcessForPID");
  auto front = p.privateFunctions.lookupSymbol(*skyLight, "_SLPSSetFrontProcessWithOptions");
  auto post = p.privateFunctions.lookupSymbol(*skyLight, "SLPSPostEventRecordTo");
  ASSERT_TRUE(getPsn && front && post);
  ProcessSerialNumber psn;
  // Fills psn, which the next two calls take in place of a pid. Their entries nevertheless name
  // the pid, so the serial number has to lead back to 101 in both logs.
  ASSERT_EQ(p.privateFunctions.getProcessForPID(*getPsn, 101, psn), 0);
  p.privateFunctions.setFrontProcessWithOptions(*front, psn, 7, 0x200);
  // One byte below 0x10 and one with letter digits: the hex text needs the leading zero of 01, and
  // both logs must agree on the case of AB.
  const uint8_t record[] = {0x01, 0xAB};
  p.privateFunctions.postEventRecordTo(*post, psn, record);

  VirtualDisplayDescriptor descriptor;
  descriptor.name = "Display";
  descriptor.maxPixelsWide = 1280;
  descriptor.serialNumber = 5;
  auto display = p.displays.createVirtualDisplay(descriptor);
  ASSERT_TRUE(display);
  // The "create" entry holds the descriptor and the settings, which arrive in two separate calls,
  // so the settings are applied before the display is released.
  ASSERT_TRUE(p.displays.applySettings(*display, {{{1280, 720, 60.0}}, 0}));
  p.displays.releaseVirtualDisplay(*display);

  json::array expected = sim.desktop().logEntries(false);
  // Guards against two logs that agree because both are short. The calls above make 3 reads, 4
  // sets, 1 action, 1 unhide, 3 posts, 2 monitor entries, 1 front switch, 1 event record and 2
  // display entries: 17.
  ASSERT_GE(expected.size(), 17u);
  // Arrays compare element by element, so the order of the entries counts; objects compare by key
  // and value, so the order of the keys within an entry does not.
  EXPECT_EQ(sink.entries, expected);
}

// A stand-in for the service's rules: the secure role or subrole, or a label with "password".
bool testRule(const RedactionFacts& f) {
  // The comparisons are case-sensitive: a label holding "Password" is protected, one holding
  // "password" is not.
  return f.role == "AXSecureTextField" || f.subrole == "AXSecureTextField" ||
         f.title.find("Password") != std::string::npos || f.description.find("Password") != std::string::npos;
}

// Secrets set into a protected element, or typed while the focus is in one, are in neither log:
// the wrapper's and the simulated desktop's own say the same "[protected]" with the counts.
TEST(LoggingPlatformTest, SecretsSetOrTypedIntoProtectedElementsAreNotLogged) {
  asio::io_context loop;
  sim::SimOptions options;
  options.keepLog = true;
  // The simulator redacts its own log, so it needs the same rule as the wrapper; with different
  // rules the two logs could not both match the one expected list.
  options.protectedRule = testRule;
  sim::SimPlatform sim(sim::parseWorld(json::parse(R"({
    "frontmost": 101,
    "apps": [{"pid": 101, "name": "Login", "ax": {"role": "AXApplication", "focusedElement": "secret", "windows": [
      {"id": "win", "role": "AXWindow", "title": "Sign in", "children": [
        {"id": "secret", "role": "AXTextField", "subrole": "AXSecureTextField", "settable": ["AXValue", "AXFocused"]},
        {"id": "labelled", "role": "AXTextField", "description": "Password", "settable": ["AXValue"]},
        {"id": "name", "role": "AXTextField", "title": "Name", "settable": ["AXValue", "AXFocused"]}]}]}}],
    "windows": [{"id": 7, "pid": 101, "bounds": {"x": 0, "y": 0, "w": 100, "h": 100}}]
  })"), "test world"), loop, options);
  MemorySink sink;
  LoggingPlatform logged(sim.platform(), sink, testRule);
  Platform& p = logged.platform();

  Element window =
      std::get<std::vector<Element>>(p.accessibility.copyAttributeValue(p.accessibility.applicationElement(101), "AXWindows").value)
          .at(0);
  auto fields = std::get<std::vector<Element>>(p.accessibility.copyAttributeValue(window, "AXChildren").value);
  // The order is that of "children" in the world above. Copies are taken, so the elements do not
  // depend on the vector.
  const Element secret = fields.at(0), labelled = fields.at(1), name = fields.at(2);
  // Looking up the window and the fields has already logged two reads. Both logs are emptied at
  // the same point, so that the expected list starts with the first set.
  sink.entries.clear();
  sim.desktop().logEntries(true);

  p.accessibility.setAttributeValue(secret, "AXValue", std::string("SetSecret99"));
  // The count is of characters, not of bytes or UTF-16 units: this text has 6 characters, but 7
  // units and 11 bytes in UTF-8.
  p.accessibility.setAttributeValue(labelled, "AXValue", std::string("Grüße😀"));
  p.accessibility.setAttributeValue(secret, "AXFocused", true);  // a flag is no secret
  p.accessibility.setAttributeValue(name, "AXValue", std::string("Sam"));
  // The focus is in "secret": every key, to the process or to the HID tap, is protected.
  for (char16_t c : std::u16string(u"Pw9")) {
    auto down = p.events.createKeyboardEvent(35, true);
    // Shift and caps lock say something about the text typed, so neither may be in the entry:
    // 0x30000 goes in and "flags": 0 is expected.
    p.events.setFlags(*down, 0x20000 | 0x10000);  // shift, caps lock
    // One unit per event, hence "characters": 1 in each of the three entries.
    p.events.keyboardSetUnicodeString(*down, std::u16string(1, c));
    p.events.postToHidTap(*down);
  }
  // A release with no text set: its entry has type 11 and neither "unicode" nor "characters". No
  // press of key 1 came before it whose verdict it could take, so the focus decides.
  auto coded = p.events.createKeyboardEvent(1, false);
  // Of 0x120000 only the command bit, 0x100000 = 1048576, is left in the entry.
  p.events.setFlags(*coded, 0x100000 | 0x20000);  // command stays: it makes a shortcut
  p.events.postToPid(101, *coded);
  // Once the focus is in a plain field, keys are logged as they are.
  p.accessibility.setAttributeValue(name, "AXFocused", true);
  // Setting AXFocused drops the focus answer kept for up to 100 ms. If the earlier answer were
  // still used, this key would be judged as typed into "secret" and logged as protected.
  auto plain = p.events.createKeyboardEvent(0, true);
  p.events.keyboardSetUnicodeString(*plain, u"a");
  p.events.postToPid(101, *plain);

  const json::array expected = json::parse(R"([
    {"kind": "set", "element": "secret", "attribute": "AXValue", "value": "[protected]", "characters": 11},
    {"kind": "set", "element": "labelled", "attribute": "AXValue", "value": "[protected]", "characters": 6},
    {"kind": "set", "element": "secret", "attribute": "AXFocused", "value": true},
    {"kind": "set", "element": "name", "attribute": "AXValue", "value": "Sam"},
    {"kind": "post", "to": "hid", "type": 10, "keyCode": "[protected]", "keyDown": true, "flags": 0,
     "unicode": "[protected]", "characters": 1},
    {"kind": "post", "to": "hid", "type": 10, "keyCode": "[protected]", "keyDown": true, "flags": 0,
     "unicode": "[protected]", "characters": 1},
    {"kind": "post", "to": "hid", "type": 10, "keyCode": "[protected]", "keyDown": true, "flags": 0,
     "unicode": "[protected]", "characters": 1},
    {"kind": "post", "to": 101, "type": 11, "keyCode": "[protected]", "keyDown": false, "flags": 1048576},
    {"kind": "set", "element": "name", "attribute": "AXFocused", "value": true},
    {"kind": "post", "to": 101, "type": 10, "keyCode": 0, "keyDown": true, "flags": 0, "unicode": "a"}
  ])").as_array();
  json::array simEntries = sim.desktop().logEntries(false);
  EXPECT_EQ(sink.entries, expected);
  EXPECT_EQ(simEntries, expected) << "the simulated desktop's own log";
  // Searches the serialized text as well, so a secret would be found under whatever key it had
  // been written. Boost.JSON leaves non-ASCII characters as UTF-8, so "Grüße" would appear as it
  // stands.
  const std::string text = json::serialize(sink.entries) + json::serialize(simEntries);
  // The typed characters are looked for with their JSON quotes, as whole string values: a bare w
  // is also in "keyDown". 131072 is the shift flag in decimal.
  for (const char* secretText : {"SetSecret99", "Grüße", "\"P\"", "\"w\"", "\"9\"", "131072"}) {
    EXPECT_EQ(text.find(secretText), std::string::npos) << secretText;
  }
}

// Facts that cannot be read count as protected; no focus at all does not.
TEST(TraceRedactionTest, UnreadableFactsAreProtectedNoFocusIsNot) {
  RedactionFacts facts;
  // The element exists but could not be asked, so whether it is protected is unknown, and the
  // trace takes the careful side.
  facts.error = kAXErrorCannotComplete;
  EXPECT_TRUE(tracedAsProtected(facts, testRule));
  facts.error = kAXErrorNoValue;
  EXPECT_FALSE(tracedAsProtected(facts, testRule));
  // The role is in lower case on purpose: the built-in check must recognize it whatever its case,
  // unlike testRule, which compares exactly.
  facts = {kAXErrorSuccess, "axsecuretextfield", "", "", "", ""};
  EXPECT_TRUE(tracedAsProtected(facts, nullptr)) << "the null rule still protects the secure role";
  facts = {kAXErrorSuccess, "AXTextField", "", "Password", "", ""};
  EXPECT_FALSE(tracedAsProtected(facts, nullptr));
  EXPECT_TRUE(tracedAsProtected(facts, testRule));
  // A number counts as well as a text, since a value typed as digits may be a PIN. The attribute
  // matters too: a selected range tells a position and a length, not content.
  EXPECT_TRUE(setCarriesSecret("AXValue", int64_t{1234}));
  EXPECT_TRUE(setCarriesSecret("AXSelectedText", std::string("x")));
  EXPECT_FALSE(setCarriesSecret("AXSelectedTextRange", TextRange{0, 3}));
  json::object entry{{"value", 5}};
  // Works on an entry already filled in and replaces its "value". A number gets no "characters",
  // so the whole entry shrinks to the one marker.
  redactSetEntry(entry, int64_t{1234});
  EXPECT_EQ(entry, (json::object{{"value", "[protected]"}}));
}

// Clipboard writes are logged without their content.
TEST(LoggingPlatformTest, PasteboardWritesAreLoggedWithoutTheirContent) {
  asio::io_context loop;
  sim::SimPlatform sim(sim::parseWorld(json::parse(R"({"pasteboards": {"general": []}})"), "test world"), loop);
  MemorySink sink;
  LoggingPlatform logged(sim.platform(), sink, nullptr);
  Pasteboards& boards = logged.platform().pasteboards;
  PasteboardRef general = boards.generalPasteboard();
  NewPasteboardItem first, second;
  first.setDataForType("SECRETCLIP", "public.utf8-plain-text");
  // In memory this is 18 bytes: 7 for the opening {\rtf1 and its space, 10 for the word and 1 for
  // the closing brace. That is the 18 in "bytes" below.
  first.setDataForType("{\\rtf1 SECRETCLIP}", "public.rtf");
  // The byte 0x89 cannot stand alone in UTF-8, so this is data that could not be put into JSON
  // text as it is; the entry needs just its size, 4.
  second.setDataForType(std::string("\x89PNG", 4), "public.png");
  boards.clearContents(general);
  EXPECT_TRUE(boards.writeObjects(general, {first, second}));
  boards.releaseGlobally(boards.pasteboardWithName("saved"));
  // Reading the clipboard is not among the logged operations, so this check adds no entry to the
  // expected three.
  ASSERT_EQ(boards.pasteboardItems(general)->size(), 2u) << "the write reached the clipboard";

  const json::array expected = json::parse(R"([
    {"kind": "pasteboard", "op": "clear", "pasteboard": "general"},
    {"kind": "pasteboard", "op": "write", "pasteboard": "general", "items": 2,
     "types": [["public.utf8-plain-text", "public.rtf"], ["public.png"]], "bytes": [[10, 18], [4]]},
    {"kind": "pasteboard", "op": "release", "pasteboard": "saved"}
  ])").as_array();
  EXPECT_EQ(sink.entries, expected);
  EXPECT_EQ(json::serialize(sink.entries).find("SECRETCLIP"), std::string::npos);
}

TEST(FileLogSinkTest, NewFileIsOwnerOnlyAndLinksAreRefused) {
  // A writable array, because mkdtemp replaces the six X in place.
  char dir[] = "/tmp/deskhand-log-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/log";
  {
    FileLogSink sink(path);
    sink.write({{"kind", "unhide"}, {"pid", 1}});
    sink.write({{"kind", "unhide"}, {"pid", 2}});
  }
  // The sink has ended with the block above, and its destructor has written what was gathered, so
  // the file is complete without a flush().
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
  // The link leads to a regular file of our own that was accepted a moment ago, so what is refused
  // is the link itself. The braces matter: with parentheses the statement would declare a variable
  // named link.
  EXPECT_THROW(FileLogSink{link}, std::runtime_error);
  EXPECT_THROW(FileLogSink{dir}, std::runtime_error);
  ::unlink(link.c_str());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// A temporary directory with a log file in it, and what the file holds.
struct LogDir {
  // A member array cannot take its size from its initializer. The template needs 25 bytes with its
  // terminator, so 32 hold it.
  char dir[32] = "/tmp/deskhand-log-XXXXXX";
  std::string path;
  LogDir() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which Google
    // Test does not support in a constructor.
    EXPECT_TRUE(::mkdtemp(dir));
    path = std::string(dir) + "/log";
  }
  // The file goes first, since rmdir removes only an empty directory. A LogDir is declared before
  // the sink that writes into it, so the sink has ended by the time this runs.
  ~LogDir() {
    ::unlink(path.c_str());
    ::rmdir(dir);
  }
  std::string text() const {
    // Opens the file anew on each call, so a caller that polls sees what has been written up to
    // then.
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    // The line feed that ends the last entry does not yield an extra empty line, so the size is
    // the number of entries.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Threads logging at once, some entries as objects and some as text, while another flushes:
// every entry is in the file once, whole, each thread's in the order it logged them.
TEST(FileLogSinkTest, EntriesFromManyThreadsArriveWholeOnceAndInOrder) {
  LogDir log;
  // Together 160,000 entries with 140 bytes of padding on average, over 22 MB: several times
  // kMostGathered, so they cannot all be gathered in memory and written in one go.
  constexpr int kThreads = 8, kEntries = 20000;
  {
    FileLogSink sink(log.path);
    std::atomic<bool> done{false};
    // Flushes without pause, so that the logging threads, the sink's own writer and an outside
    // flush compete for the file throughout.
    std::thread flusher([&] {
      while (!done) sink.flush();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run. The rest is
      // captured by reference and outlives them, as they are joined below.
      threads.emplace_back([&, t] {
        const std::string padding(t * 40, 'x');  // lines of different lengths
        for (int i = 0; i < kEntries; ++i) {
          // Odd entries go in as objects and even ones as text, so each thread's order must hold
          // across both ways in.
          if (i % 2) {
            sink.write({{"kind", "read"}, {"thread", t}, {"n", i}, {"pad", padding}});
          } else {
            std::string text;
            appendJson(text, json::object{{"kind", "read"}, {"thread", t}, {"n", i}, {"pad", padding}});
            sink.writeText(text);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Set after the logging threads have ended, and the flusher is joined before the block closes,
    // so no thread still uses the sink when it is destroyed.
    done = true;
    flusher.join();
  }
  // For each thread, the number its next line must have. A lost, repeated or overtaken entry
  // breaks the sequence at once, while lines of different threads may mix freely.
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const std::string& line : log.lines()) {
    boost::system::error_code ec;
    json::value entry = json::parse(line, ec);
    ASSERT_FALSE(ec) << "a broken line: " << line;
    const int t = static_cast<int>(entry.at("thread").as_int64());
    ASSERT_EQ(entry.at("n").as_int64(), next[t]) << "thread " << t;
    ++next[t];
    ++count;
  }
  // Needed besides the sequence check, which would not notice entries missing from the end of a
  // thread's run.
  EXPECT_EQ(count, size_t{kThreads} * kEntries);
}

// flush() returns with every entry handed in before it in the file; without one, the sink's
// own writer puts them there soon after (within kLatency, waited for here with a deadline).
TEST(FileLogSinkTest, FlushWritesEverythingAndTheWriterWritesWithoutOne) {
  LogDir log;
  FileLogSink sink(log.path);
  for (int i = 0; i < 200; ++i) {
    sink.write({{"kind", "unhide"}, {"pid", i}});
    sink.flush();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), size_t(i) + 1);
    ASSERT_EQ(lines.back(), R"({"kind":"unhide","pid":)" + std::to_string(i) + "}");
  }
  // No flush() follows and the sink is still alive, so neither that nor the destructor can put
  // this entry into the file: the sink's writer thread has to.
  sink.write({{"kind", "unhide"}, {"pid", 1000}});
  // Far longer than the 2 ms of kLatency, so a busy machine does not fail the test; the loop ends
  // as soon as the 201st line is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.lines().size() < 201 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(log.lines().size(), 201u) << "the entry never reached the file";
  EXPECT_EQ(log.lines().back(), R"({"kind":"unhide","pid":1000})");
}

// A sink ended at any moment of its writer's round (waiting to be armed, waiting for more,
// writing) writes what has gathered and ends.
TEST(FileLogSinkTest, EndingWritesWhatHasGatheredWhateverTheWriterIsDoing) {
  LogDir log;
  // Three endings in turn: for i % 3 == 0 right after a write, for 1 after an empty flush and a
  // write, for 2 with everything already flushed. All the sinks append to the same file, so it
  // ends up with one line per round, in order.
  for (int i = 0; i < 300; ++i) {
    FileLogSink sink(log.path);
    if (i % 3 == 1) sink.flush();  // nothing gathered yet
    sink.write({{"kind", "unhide"}, {"pid", i}});
    if (i % 3 == 2) sink.flush();
  }
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(lines[i], R"({"kind":"unhide","pid":)" + std::to_string(i) + "}");
}

// The read entry, written straight into text, is the text of the object it stands for, byte for
// byte, whatever the element's name and the attribute hold.
TEST(FileLogSinkTest, ReadEntriesAreTheTextOfTheirObject) {
  // Covers what the direct text writer must treat as the JSON serializer does: quotes and
  // backslashes, control characters with and without a short escape, characters of two to four
  // bytes, and a byte that is not valid UTF-8.
  const std::vector<std::string> names = {"plain", "q\"uote", "back\\slash", "new\nline", "tab\tand\x01",
                                          "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "bad \xFF byte"};
  json::array elements;
  // The world is built from objects instead of parsed from text, because the parser would reject
  // the invalid byte in the last name.
  for (const std::string& name : names) elements.push_back(json::object{{"id", name}, {"role", "AXButton"}});
  asio::io_context loop;
  sim::SimPlatform sim(sim::parseWorld(json::object{{"apps", json::array{json::object{
                                           {"pid", 101},
                                           {"name", "Editor"},
                                           {"ax", json::object{{"windows", json::array{json::object{
                                                                  {"id", "win"}, {"role", "AXWindow"},
                                                                  {"children", elements}}}}}}}}}},
                                       "test world"),
                       loop);
  LogDir log;
  std::vector<std::string> expected;
  {
    FileLogSink sink(log.path);
    LoggingPlatform logged(sim.platform(), sink, nullptr);
    Accessibility& ax = logged.platform().accessibility;
    auto windows = ax.copyAttributeValue(ax.applicationElement(101), "AXWindows");
    ASSERT_EQ(windows.error, 0);
    const Element window = std::get<std::vector<Element>>(windows.value).at(0);
    auto children = ax.copyAttributeValue(window, "AXChildren");
    ASSERT_EQ(children.error, 0);
    auto expect = [&](const Element& e, const std::string& attribute) {
      std::string text;
      // Asks the inner platform for the name, not the wrapper, so that building the expectation
      // stays apart from what is being logged.
      appendJson(text, json::object{{"kind", "read"}, {"element", sim.platform().accessibility.describeElement(e)},
                                    {"attribute", attribute}});
      expected.push_back(text);
    };
    // These two reads were made above, before the lambda existed; they are listed in the order
    // they were made, ahead of those of the children.
    expect(ax.applicationElement(101), "AXWindows");
    expect(window, "AXChildren");
    for (const Element& child : std::get<std::vector<Element>>(children.value)) {
      for (const std::string attribute : {"AXTitle", "AX\"Odd\\"}) {
        // The result is ignored: the entry is written before the call is handed on, so a read of
        // an attribute the element lacks is logged too. The odd attribute name needs escaping as
        // well.
        ax.copyAttributeValue(child, attribute);
        expect(child, attribute);
      }
    }
  }
  EXPECT_EQ(log.lines(), expected);
  // Both sides take the names from describeElement and would agree even if it gave something else,
  // so this makes sure that the awkward names were really put to the test.
  EXPECT_NE(log.text().find("q\\\"uote"), std::string::npos) << "the names reached the entries";
}

// An existing log that others may read or write: ours is made owner-only, another user's is
// refused with a line that says why, its mode left alone.
TEST(FileLogSinkTest, AnExistingLogOthersCanReadIsMadeOwnerOnlyOrRefused) {
  char dir[] = "/tmp/deskhand-log-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string ours = std::string(dir) + "/ours";
  {
    int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old\n", 4), 4);
    // Set with fchmod because the mode given to open is reduced by the umask, which would usually
    // take away the write permission of others.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
  }
  {
    FileLogSink sink(ours);
    sink.write({{"kind", "unhide"}, {"pid", 1}});
  }
  struct stat st{};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 4 bytes of "old" and its line feed, then the 25 characters of the entry and its line feed.
  EXPECT_EQ(st.st_size, 4 + 26) << "appended to, not truncated";

  // Giving a file to another user takes root. Root can also open any such file, so the refusal
  // below has to come from the sink's own check and not from a failed open.
  if (::geteuid() == 0) {
    const std::string theirs = std::string(dir) + "/theirs";
    int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    try {
      FileLogSink sink(theirs);
      ADD_FAILURE() << "another user's world-readable log was taken";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("world-readable"), std::string::npos) << message;
      EXPECT_NE(message.find("owned by uid 65534, not by this user"), std::string::npos) << message;
      // The description must be a single line, as the constructor promises.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // The refusal must come before any change of mode: the file still has its 0644.
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "not ours to change";
    // Another user's owner-only file is not exposed: it is taken as it is.
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    EXPECT_NO_THROW(FileLogSink{theirs});
    ::unlink(theirs.c_str());
  }
  ::unlink(ours.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace deskhand::logging
