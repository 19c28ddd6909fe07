// The AT-SPI accessibility facility against real applications (gtk3-demo, gtk4-demo, featherpad)
// on a private headless desktop, driven through the service's own accessibility logic (tree
// snapshot, paths and actions, text selection) with a platform whose accessibility is the AT-SPI
// facility and whose other facilities are an empty simulated desktop. Without an X server the
// desktop tests skip.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/atspi_apps.h"
#include "support/atspi_reader.h"
#include "deskhand/testing/forwarding_accessibility.h"
#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/element_queries.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/accessibility/text_selection.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/x11_window_system.h"
#include "deskhand/platform/atspi/atspi_vocabulary.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand::atspi {
namespace {

using namespace std::chrono_literals;
using platform::Element;
using testing::ChildProcess;
using testing::waitFor;

// --- The vocabulary (no desktop needed) ---

TEST(AtspiVocabulary, OffsetsConvertBetweenCodePointsAndUtf16Units) {
  const std::string text = "a\xF0\x9F\x98\x80" "b\xC3\xA9" "c";  // a 😀 b é c: 5 code points, 6 units
  EXPECT_EQ(utf16Length(text), 6);
  struct Case {
    int64_t codePoints, units;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{3, 4}, Case{5, 6}, Case{9, 6}}) {
    EXPECT_EQ(utf16OffsetOfCodePoint(text, c.codePoints), c.units) << c.codePoints;
  }
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{2, 2} /* inside the pair: rounds up */, Case{5, 6}}) {
    EXPECT_EQ(codePointOffsetOfUtf16(text, c.units), c.codePoints) << c.units;
  }
  EXPECT_EQ(byteOffsetOfCodePoint(text, 2), 5u);
  EXPECT_EQ(utf16Length("\xFF"), 1) << "an invalid byte is one unit";
}

TEST(AtspiVocabulary, ToolkitActionsAreOfferedUnderTheServiceNames) {
  OfferedActions offered = offeredActions({"Expand or contract", "Edit", "Activate", "click", "clipboard.copy",
                                           "menu.popup", "Increase", "Decrease"});
  EXPECT_EQ(offered.names, (std::vector<std::string>{"Expand or contract", "Edit", "AXPress", "AXShowMenu",
                                                     "AXIncrement", "AXDecrement"}));
  EXPECT_EQ(offered.indices, (std::vector<int32_t>{0, 1, 2, 5, 6, 7})) << "AXPress is the first of its kind";
}

// Firefox's GetActions lists its key bindings (";;", "<Alt>F;;") or "" where the names belong:
// such a list is read again name by name. Its own names ("check", "press") are presses.
TEST(AtspiVocabulary, ActionListsWithoutTheirNamesAreReadNameByName) {
  struct Case {
    std::vector<ActionTriple> triples;
    bool oneByOne;
  };
  const Case cases[] = {
      {{{"click", "Clicks the button", ""}}, false},
      {{{"press", "Press", "<Alt>P"}, {"Expand or contract", "", ""}}, false},
      {{{";;", ";;", ";;"}}, true},
      {{{"<Alt>F;;", "<Alt>F;;", "<Alt>F;;"}}, true},
      {{{"", "", ""}}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actionNamesNeedOneByOne(c.triples), c.oneByOne) << (c.triples.empty() ? "" : c.triples[0].name);
  }
  EXPECT_EQ(offeredActions({"check"}).names, std::vector<std::string>{"AXPress"});
  EXPECT_EQ(offeredActions({"uncheck"}).names, std::vector<std::string>{"AXPress"});
  EXPECT_EQ(offeredActions({"select"}).names, std::vector<std::string>{"AXPress"});
}

TEST(AtspiVocabulary, RolesMapOntoTheServiceRoles) {
  struct Case {
    uint32_t role;
    uint64_t states;
    uint32_t interfaces;
    const char* axRole;
    const char* axSubrole;
    bool topLevel = false;
  };
  const Case cases[] = {
      {kRolePasswordText, 0, 0, "AXTextField", "AXSecureTextField"},
      // Every top level a person sees as a window is one, whatever its toolkit calls it; the
      // same roles inside a window are groups.
      {kRoleFileChooser, 0, 0, "AXWindow", "AXDialog", true},
      {kRoleFileChooser, 0, 0, "AXGroup", ""},
      {kRoleColorChooser, 0, 0, "AXWindow", "AXDialog", true},
      {kRoleFontChooser, 0, 0, "AXWindow", "AXDialog", true},
      {kRoleFiller, 0, 0, "AXWindow", "AXStandardWindow", true},
      {kRoleFiller, 0, 0, "AXGroup", ""},
      {kRolePanel, 0, 0, "AXWindow", "AXStandardWindow", true},
      {kRoleAlert, 0, 0, "AXWindow", "AXDialog", true},
      {kRoleFrame, 0, 0, "AXWindow", "AXStandardWindow", true},
      {kRolePopupMenu, 0, 0, "AXMenu", "", true},
      {kRoleToolTip, 0, 0, "AXHelpTag", "", true},
      {kRoleText, 0, 0, "AXTextField", ""},
      {kRoleText, 1ull << kStateMultiLine, 0, "AXTextArea", ""},
      {kRoleFrame, 0, 0, "AXWindow", "AXStandardWindow"},
      {kRoleDialog, 0, 0, "AXWindow", "AXDialog"},
      {kRoleComboBox, 0, kInterfaceAction, "AXPopUpButton", ""},
      {kRoleComboBox, 0, kInterfaceEditableText, "AXComboBox", ""},
      {43, 0, 0, "AXButton", ""},
      {kRoleApplication, 0, 0, "AXApplication", ""},
      {999, 0, 0, "AXUnknown", ""},
  };
  for (const Case& c : cases) {
    AXRolePair pair = axRoleFor(c.role, StateSet{c.states}, c.interfaces, c.topLevel);
    EXPECT_EQ(pair.role, c.axRole) << c.role << (c.topLevel ? " at the top" : "");
    EXPECT_EQ(pair.subrole, c.axSubrole) << c.role << (c.topLevel ? " at the top" : "");
  }
  for (uint32_t notWindow : std::initializer_list<uint32_t>{kRoleMenu, kRolePopupMenu, kRoleToolTip,
                                                           kRoleInputMethodWindow, kRoleInvalid, 999u}) {
    EXPECT_FALSE(isTopLevelWindowRole(notWindow)) << notWindow;
  }
}

TEST(AtspiVocabulary, NoValueThatMayBeProtectedIsReadAhead) {
  // Every role pair the facility can give, in every place, with the states and interfaces that
  // refine roles: where the reader's rule would protect the value of an element labelled as a
  // secret, the value is never fetched ahead of the reader.
  const uint64_t stateSets[] = {0, 1ull << kStateMultiLine, 1ull << kStateEditable,
                                (1ull << kStateEditable) | (1ull << kStateMultiLine)};
  const uint32_t interfaceSets[] = {0, kInterfaceText, kInterfaceText | kInterfaceEditableText, kInterfaceValue,
                                    kInterfaceAction, kInterfaceAction | kInterfaceText | kInterfaceEditableText};
  int readAhead = 0;
  for (uint32_t role = 0; role <= 130; ++role) {
    for (uint64_t states : stateSets) {
      for (uint32_t interfaces : interfaceSets) {
        for (bool topLevel : {false, true}) {
          const AXRolePair pair = axRoleFor(role, StateSet{states}, interfaces, topLevel);
          const bool mayProtect = isSensitiveAXField(pair.role, pair.subrole, "Password");
          if (mayProtect) EXPECT_FALSE(valueReadAhead(role, pair)) << role << " " << pair.role << " " << pair.subrole;
          readAhead += valueReadAhead(role, pair);
        }
      }
    }
  }
  EXPECT_GT(readAhead, 0);  // labels, cells, buttons and the like are
  EXPECT_FALSE(valueReadAhead(kRolePasswordText, axRoleFor(kRolePasswordText, {}, kInterfaceText)));
}

// --- Real applications ---

// Counts what the service asks of the facility, per element and attribute.
class CountingAccessibility : public deskhand::testing::ForwardingAccessibility {
 public:
  explicit CountingAccessibility(platform::Accessibility& inner) : ForwardingAccessibility(inner) {}

  int reads(const Element& element, const std::string& attribute) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [e, a] : reads_) n += e == element && a == attribute;
    return n;
  }

  platform::AttributeResult copyAttributeValue(const Element& e, const std::string& attribute) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.emplace_back(e, attribute);
    }
    return inner_.copyAttributeValue(e, attribute);
  }
  // A hint is not a read. (The values it names are fetched ahead only where no reader withholds
  // them: AtspiVocabulary.NoValueThatMayBeProtectedIsReadAhead.)
  void prefetchAttributes(std::span<const Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, platform::PrefetchReach below) override {
    if (hints) inner_.prefetchAttributes(elements, attributes, actionNames, below);
  }
  // With candidates off, finds walk the tree as with a backend that cannot narrow them.
  platform::CandidateList matchCandidates(const Element& e, const platform::CandidateFilter& filter) override {
    if (!candidates.load()) return {};
    platform::CandidateList list = inner_.matchCandidates(e, filter);
    if (list.status == platform::CandidateList::Status::listed) ++candidatesListed;
    return list;
  }
  std::atomic<bool> candidates{true};
  std::atomic<int> candidatesListed{0};
  // Off: every read is the facility's own, one at a time (nothing fetched ahead).
  std::atomic<bool> hints{true};

 private:
  std::mutex mutex_;
  std::vector<std::pair<Element, std::string>> reads_;
};

class AtspiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::onPrivateDesktop()) {
      if (!testing::haveProgram("Xvfb")) GTEST_SKIP() << "no X server here (Xvfb is not installed)";
      FAIL() << "not on a private desktop: " << DESKHAND_DESKTOP_SCRIPT << " did not start one";
    }
    sim_ = std::make_unique<sim::SimPlatform>(sim::parseWorld(boost::json::parse("{}"), "empty world"), loop_);
    ax_ = makeAtspiAccessibility(loop_, AtspiOptions{.windowSystem = x11::makeX11WindowSystem(), .treeCache = true});
    counting_ = std::make_unique<CountingAccessibility>(*ax_);
    platform::Platform& s = sim_->platform();
    platform_ = std::make_unique<platform::Platform>(platform::Platform{
        s.system, s.windowList, s.privateFunctions, *counting_, s.workspace, s.pasteboards, s.displays,
        s.inputMonitors, s.events, s.capture});
    loopThread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    apps_.clear();
    platform_.reset();
    counting_.reset();
    ax_.reset();
    work_.reset();
    if (loopThread_.joinable()) loopThread_.join();
    sim_.reset();
  }

  platform::Accessibility& ax() { return *ax_; }
  platform::Platform& platform() { return *platform_; }
  JsonObject select(int32_t pid, const JsonObject& params) {
    return awaitAnswer(timers_, [&](Reply reply) { selectNativeAXText(platform(), pid, params, reply); }).as_object();
  }
  TimerThread timers_;  // the pauses of the selection's read-back

  // Starts an application and waits until it shows a window whose title contains title.
  ChildProcess& launch(std::vector<std::string> argv, const std::string& title) {
    apps_.push_back(std::make_unique<ChildProcess>(std::move(argv)));
    ChildProcess& app = *apps_.back();
    const bool shown = waitFor([&] { return !windowTitled(app.pid(), title).empty(); }, 30s);
    EXPECT_TRUE(shown) << "no window titled " << title;
    return app;
  }

  std::string windowTitled(int32_t pid, const std::string& title) {
    platform::AttributeResult windows = ax().copyAttributeValue(ax().applicationElement(pid), "AXWindows");
    if (windows.error) return "";
    for (const Element& w : std::get<std::vector<Element>>(windows.value)) {
      platform::AttributeResult t = ax().copyAttributeValue(w, "AXTitle");
      if (t.error == 0 && std::get<std::string>(t.value).find(title) != std::string::npos) return std::get<std::string>(t.value);
    }
    return "";
  }

  size_t windowCount(int32_t pid) {
    platform::AttributeResult windows = ax().copyAttributeValue(ax().applicationElement(pid), "AXWindows");
    return windows.error ? 0 : std::get<std::vector<Element>>(windows.value).size();
  }

  JsonObject tree(int32_t pid, JsonObject params = {}) {
    if (!params.contains("maxElements")) params["maxElements"] = 2000;
    if (!params.contains("maxDepth")) params["maxDepth"] = 30;
    platform::RunningApplication app;
    app.pid = pid;
    return nativeAXTree(platform(), app, params);
  }

  // The first row with the role whose label contains label.
  static std::optional<JsonObject> row(const JsonObject& snapshot, std::string_view role, std::string_view label) {
    for (const auto& value : snapshot.at("elements").as_array()) {
      const JsonObject& r = value.as_object();
      if (r.at("role").as_string() == role && std::string_view(r.at("label").as_string()).find(label) != std::string_view::npos) {
        return r;
      }
    }
    return std::nullopt;
  }
  static std::vector<JsonObject> rows(const JsonObject& snapshot, std::string_view role) {
    std::vector<JsonObject> found;
    for (const auto& value : snapshot.at("elements").as_array()) {
      if (value.as_object().at("role").as_string() == role) found.push_back(value.as_object());
    }
    return found;
  }
  Element elementAt(int32_t pid, const JsonObject& r) {
    std::optional<Element> e = axElement(platform(), pid, std::string_view(r.at("path").as_string()));
    return e ? *e : Element();
  }
  std::string stringOf(const Element& e, const std::string& attribute) {
    platform::AttributeResult r = ax().copyAttributeValue(e, attribute);
    auto* s = r.error ? nullptr : std::get_if<std::string>(&r.value);
    return s ? *s : "";
  }
  static int64_t num(const JsonObject& r, const char* key) { return r.at(key).as_int64(); }

  // findElements for the application, with the application's help or by the walk.
  JsonObject find(int32_t pid, JsonObject params, bool candidates) {
    counting_->candidates = candidates;
    platform::RunningApplication app;
    app.pid = pid;
    JsonObject result = nativeFindElements(platform(), app, params, kInvalidElementQuery);
    counting_->candidates = true;
    return result;
  }
  int candidatesListed() { return counting_->candidatesListed.load(); }

  // Every listed element with a place on screen starts inside the window's frame.
  static void expectInside(const JsonObject& snapshot, const JsonObject& window) {
    const int64_t wx = num(window, "x"), wy = num(window, "y"), ww = num(window, "w"), wh = num(window, "h");
    ASSERT_GT(ww, 0);
    int checked = 0;
    for (const auto& value : snapshot.at("elements").as_array()) {
      const JsonObject& r = value.as_object();
      if (num(r, "w") <= 0 || num(r, "h") <= 0 || (num(r, "x") == 0 && num(r, "y") == 0)) continue;
      ++checked;
      EXPECT_GE(num(r, "x"), wx - 2) << r.at("path").as_string();
      EXPECT_GE(num(r, "y"), wy - 2) << r.at("path").as_string();
      EXPECT_LE(num(r, "x"), wx + ww) << r.at("path").as_string();
      EXPECT_LE(num(r, "y"), wy + wh) << r.at("path").as_string();
    }
    EXPECT_GT(checked, 3);
  }

  // The element at the centre of a row's box, as hit-testing finds it.
  Element hitCentre(const JsonObject& r) {
    platform::HitTestResult hit = ax().elementAtPosition(ax().systemWideElement(), num(r, "x") + num(r, "w") / 2.0f,
                                                         num(r, "y") + num(r, "h") / 2.0f);
    return hit.error ? Element() : hit.element;
  }

  JsonObject act(int32_t pid, const JsonObject& r, const char* action) {
    return performNativeAXAction(platform(), pid, JsonObject{{"path", r.at("path")}, {"action", action}});
  }
  JsonObject setValue(int32_t pid, const JsonObject& r, const std::string& value) {
    return setNativeAXValue(platform(), pid, JsonObject{{"path", r.at("path")}, {"value", value}});
  }

  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::thread loopThread_;
  std::unique_ptr<sim::SimPlatform> sim_;
  std::unique_ptr<platform::Accessibility> ax_;
  std::unique_ptr<CountingAccessibility> counting_;
  std::unique_ptr<platform::Platform> platform_;
  std::vector<std::unique_ptr<ChildProcess>> apps_;
};

TEST_F(AtspiDesktop, Gtk3TreeHasRolesTitlesAndBoundsInsideTheWindow) {
  ChildProcess& app = launch({"gtk3-demo"}, "");
  const JsonObject snapshot = tree(app.pid());
  EXPECT_TRUE(snapshot.at("trusted").as_bool());
  std::optional<JsonObject> window = row(snapshot, "AXWindow", "");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->at("path"), "w0");
  EXPECT_EQ(window->at("subrole"), "AXStandardWindow");
  EXPECT_GT(snapshot.at("elements").as_array().size(), 100u);
  std::optional<JsonObject> run = row(snapshot, "AXButton", "Run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->at("actions"), (boost::json::array{"AXPress"}));
  std::optional<JsonObject> builder = row(snapshot, "AXCell", "Builder");
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->at("value"), "Builder") << "a cell's text is its value";
  expectInside(snapshot, *window);
  EXPECT_EQ(stringOf(hitCentre(*run), "AXTitle"), "Run");
}

TEST_F(AtspiDesktop, Gtk4TreeIsPlacedOnScreenWhereClicksHit) {
  ChildProcess& app = launch({"gtk4-demo"}, "GTK Demo");
  const JsonObject snapshot = tree(app.pid());
  std::optional<JsonObject> window = row(snapshot, "AXWindow", "GTK Demo");
  ASSERT_TRUE(window);
  std::optional<JsonObject> run = row(snapshot, "AXButton", "Run");
  ASSERT_TRUE(run);
  // GTK 4 reports window-relative positions; the rows carry screen positions inside the X
  // window that the window system reports.
  std::shared_ptr<WindowSystem> windows = x11::makeX11WindowSystem();
  ASSERT_TRUE(windows);
  std::optional<WindowSystem::TopLevel> x11;
  for (const auto& top : windows->topLevels()) {
    if (top.pid == app.pid() && top.title == "GTK Demo") x11 = top;
  }
  ASSERT_TRUE(x11);
  EXPECT_GE(num(*window, "x"), x11->frame.origin.x);
  EXPECT_LE(num(*window, "x") + num(*window, "w"), x11->frame.origin.x + x11->frame.size.width);
  EXPECT_GE(num(*window, "y"), x11->frame.origin.y);
  expectInside(snapshot, *window);
  EXPECT_EQ(stringOf(hitCentre(*run), "AXTitle"), "Run");
}

TEST_F(AtspiDesktop, QtTreeHasRolesTitlesAndBoundsInsideTheWindow) {
  ChildProcess& app = launch({"featherpad"}, "");
  const JsonObject snapshot = tree(app.pid());
  std::optional<JsonObject> window = row(snapshot, "AXWindow", "");
  ASSERT_TRUE(window);
  EXPECT_TRUE(row(snapshot, "AXMenuBar", ""));
  EXPECT_TRUE(row(snapshot, "AXMenuItem", "File"));
  std::optional<JsonObject> text = row(snapshot, "AXTextArea", "");
  ASSERT_TRUE(text);
  expectInside(snapshot, *window);
  // The deepest element there is the text area's viewport (a group), inside the text area.
  Element hit = hitCentre(*text);
  for (int up = 0; up < 3 && hit && stringOf(hit, "AXRole") != "AXTextArea"; ++up) {
    platform::AttributeResult parent = ax().copyAttributeValue(hit, "AXParent");
    hit = parent.error ? Element() : std::get<Element>(parent.value);
  }
  EXPECT_EQ(hit, elementAt(app.pid(), *text));
}

// Finds the application does in its own tree (Collection) answer what the walk answers: the
// same rows, in the same order, cut at the same limits. Where a toolkit cannot search (Qt),
// the walk answers.
TEST_F(AtspiDesktop, FindsWithTheApplicationsHelpAnswerWhatTheWalkAnswers) {
  ChildProcess& gtk = launch({"gtk3-demo"}, "");
  ChildProcess& qt = launch({"featherpad"}, "");
  struct Case {
    const char* query;
    bool gtkSearches;  // gtk3-demo narrows it (a role, subrole or focus it can name)
  };
  const Case cases[] = {
      {R"({"role": "AXCell"})", true},  // more than 50: cut at maxResults
      {R"({"role": "cell", "text": "button", "maxResults": 2000})", true},
      {R"({"role": "AXCell", "maxDepth": 6, "maxResults": 2000})", true},  // deeper cells left out
      {R"({"role": "AXButton"})", true},
      {R"({"role": "axbutton", "title": "run"})", true},
      {R"({"role": "AXTextArea", "value": "gtk"})", true},
      {R"({"role": "AXScrollBar", "enabled": true})", true},
      {R"({"subrole": "AXStandardWindow"})", true},
      {R"({"role": "AXWindow"})", true},
      {R"({"role": "AXStaticText", "maxResults": 3})", true},
      {R"({"role": "AXMenuItem"})", true},
      {R"({"role": "AXRadioButton", "subrole": "AXTabButton"})", true},
      {R"({"focused": true})", true},
      // Roles from 128 on are not asked for (the suggestion role is a group, the push button
      // menu a menu button): walked.
      {R"({"role": "AXGroup"})", false},
      {R"({"role": "AXMenuButton"})", false},
      {R"({"role": "AXNoSuchRole"})", false},
      {R"({"role": "AXUnknown"})", false},  // also every role number past the table
      {R"({"text": "run"})", false},
  };
  for (int32_t pid : {gtk.pid(), qt.pid()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pid == gtk.pid() ? "gtk3-demo " : "featherpad ") + c.query);
      const JsonObject params = boost::json::parse(c.query).as_object();
      // The two are read one after the other from a live application: a layout still settling
      // (FeatherPad's bars) moves frames in between, so a pair that differs is read again.
      JsonObject helped, walked;
      bool searched = false;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const int listedBefore = candidatesListed();
        helped = find(pid, params, true);
        searched = candidatesListed() > listedBefore;
        walked = find(pid, params, false);
        if (helped.at("elements") == walked.at("elements")) break;
      }
      EXPECT_EQ(helped.at("elements"), walked.at("elements"));
      EXPECT_EQ(helped.at("truncated"), walked.at("truncated"));
      EXPECT_EQ(helped.if_contains("truncatedReason") != nullptr, walked.if_contains("truncatedReason") != nullptr);
      if (walked.if_contains("truncatedReason")) EXPECT_EQ(helped.at("truncatedReason"), walked.at("truncatedReason"));
      EXPECT_EQ(helped.at("scopeMatched"), walked.at("scopeMatched"));
      // Both count what they looked at until they stopped (no element here is deeper than 30).
      if (searched) EXPECT_EQ(helped.at("visited"), walked.at("visited"));
      // Qt 5 has no Collection: the walk is all it gets.
      EXPECT_EQ(searched, pid == gtk.pid() && c.gtkSearches);
    }
  }
  // A walk that tells the facility ahead what it will read answers what a walk reading one
  // attribute at a time answers: the same rows, counts and cuts.
  for (int32_t pid : {gtk.pid(), qt.pid()}) {
    for (const char* query : {R"({"text": "run"})", R"({"text": "e", "maxResults": 7})",
                              R"({"text": "e", "maxDepth": 5, "maxResults": 2000})", R"({"value": "", "maxResults": 2000})",  // every value read
                              R"({"enabled": true, "maxResults": 2000})"}) {
      SCOPED_TRACE(std::string(pid == gtk.pid() ? "gtk3-demo " : "featherpad ") + query);
      const JsonObject params = boost::json::parse(query).as_object();
      const JsonObject hinted = find(pid, params, false);
      counting_->hints = false;
      const JsonObject unhinted = find(pid, params, false);
      counting_->hints = true;
      EXPECT_EQ(hinted.at("elements"), unhinted.at("elements"));
      EXPECT_EQ(hinted.at("visited"), unhinted.at("visited"));
      EXPECT_EQ(hinted.at("truncated"), unhinted.at("truncated"));
      EXPECT_EQ(hinted.if_contains("truncatedReason") != nullptr, unhinted.if_contains("truncatedReason") != nullptr);
      EXPECT_GT(unhinted.at("elements").as_array().size(), 0u);
    }
  }
  // What the application found is what an independent reader sees: its push buttons.
  const JsonObject buttons = find(gtk.pid(), JsonObject{{"role", "AXButton"}, {"maxResults", 2000}}, true);
  std::vector<std::string> labels;
  for (const auto& r : buttons.at("elements").as_array()) labels.emplace_back(r.as_object().at("label").as_string());
  int readerButtons = 0;
  for (const JsonObject& top : deskhand::testing::atspiReaderLines(gtk.pid(), "--windows")) {
    for (const auto& name : top.at("buttons").as_array()) {
      ++readerButtons;
      EXPECT_NE(std::find(labels.begin(), labels.end(), std::string(name.as_string())), labels.end()) << name;
    }
  }
  EXPECT_GT(readerButtons, 0);
}

TEST_F(AtspiDesktop, PressingRealButtonsShowsInTheTree) {
  {
    // GTK 3: the title bar's "Maximize" makes the window bigger; activating a demo's row opens
    // the demo's window.
    ChildProcess& gtk3 = launch({"gtk3-demo"}, "");
    const JsonObject snapshot = tree(gtk3.pid());
    const int64_t width = num(*row(snapshot, "AXWindow", ""), "w");
    std::optional<JsonObject> maximize = row(snapshot, "AXButton", "Maximize");
    ASSERT_TRUE(maximize);
    JsonObject result = act(gtk3.pid(), *maximize, "AXPress");
    EXPECT_EQ(result.at("status"), "ok") << boost::json::serialize(result);
    EXPECT_TRUE(waitFor([&] { return num(*row(tree(gtk3.pid(), {{"maxElements", 1}}), "AXWindow", ""), "w") > width; }, 10s));
    const size_t before = windowCount(gtk3.pid());
    std::optional<JsonObject> builder = row(snapshot, "AXCell", "Builder");
    ASSERT_TRUE(builder);
    EXPECT_EQ(act(gtk3.pid(), *builder, "AXPress").at("status"), "ok");
    EXPECT_TRUE(waitFor([&] { return windowCount(gtk3.pid()) == before + 1; }, 10s));
  }
  {
    // Qt 5: a check box toggles.
    ChildProcess& qt = launch({"featherpad"}, "");
    std::optional<JsonObject> matchCase = row(tree(qt.pid()), "AXCheckBox", "Match Case");
    ASSERT_TRUE(matchCase);
    EXPECT_EQ(matchCase->at("value"), "0");
    EXPECT_EQ(act(qt.pid(), *matchCase, "AXPress").at("status"), "ok");
    EXPECT_TRUE(waitFor([&] { return row(tree(qt.pid()), "AXCheckBox", "Match Case")->at("value") == "1"; }, 10s));
  }
}

TEST_F(AtspiDesktop, SetValuesAreReadBack) {
  ChildProcess& gtk3 = launch({"gtk3-demo", "--run=entry_buffer"}, "Entry Buffer");
  std::optional<JsonObject> entry = row(tree(gtk3.pid()), "AXTextField", "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(setValue(gtk3.pid(), *entry, "typed by the service").at("status"), "ok");
  EXPECT_EQ(stringOf(elementAt(gtk3.pid(), *entry), "AXValue"), "typed by the service");

  ChildProcess& qt = launch({"featherpad"}, "");
  std::optional<JsonObject> text = row(tree(qt.pid()), "AXTextArea", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(setValue(qt.pid(), *text, "line one\nline two \xF0\x9F\x98\x80").at("status"), "ok");
  EXPECT_EQ(stringOf(elementAt(qt.pid(), *text), "AXValue"), "line one\nline two \xF0\x9F\x98\x80");
}

TEST_F(AtspiDesktop, TextSelectionCountsUtf16Units) {
  // "😀 pay the bill, then 😀 pay again": the second "pay" starts at UTF-16 offset 25 (each
  // emoji counts 2), at code point 23.
  const std::string value = "\xF0\x9F\x98\x80 pay the bill, then \xF0\x9F\x98\x80 pay again";
  auto check = [&](int32_t pid, const JsonObject& r) {
    ASSERT_EQ(setValue(pid, r, value).at("status"), "ok");
    JsonObject params{{"path", r.at("path")}, {"text", "pay"}, {"prefix", "then \xF0\x9F\x98\x80 "}};
    JsonObject selected = select(pid, params);
    EXPECT_EQ(selected.at("status"), "ok") << boost::json::serialize(selected);
    platform::AttributeResult range = ax().copyAttributeValue(elementAt(pid, r), "AXSelectedTextRange");
    ASSERT_EQ(range.error, 0);
    EXPECT_EQ(std::get<platform::TextRange>(range.value), (platform::TextRange{25, 3}));
    EXPECT_EQ(stringOf(elementAt(pid, r), "AXSelectedText"), "pay");
    params["selectionType"] = "cursor_after";
    EXPECT_EQ(select(pid, params).at("status"), "ok");
    range = ax().copyAttributeValue(elementAt(pid, r), "AXSelectedTextRange");
    EXPECT_EQ(std::get<platform::TextRange>(range.value), (platform::TextRange{28, 0}));
  };
  ChildProcess& gtk3 = launch({"gtk3-demo", "--run=entry_buffer"}, "Entry Buffer");
  std::optional<JsonObject> entry = row(tree(gtk3.pid()), "AXTextField", "");
  ASSERT_TRUE(entry);
  check(gtk3.pid(), *entry);
  ChildProcess& qt = launch({"featherpad"}, "");
  std::optional<JsonObject> text = row(tree(qt.pid()), "AXTextArea", "");
  ASSERT_TRUE(text);
  check(qt.pid(), *text);
}

TEST_F(AtspiDesktop, TreesFetchedAheadAreTheTreesReadOneByOne) {
  // What is fetched ahead (the rows' values, the children fetched before the walk reaches
  // them, as far as the limits go) gives the rows that reads one at a time give: the same
  // rows in the same order, with the same roles, labels, values, frames and actions, cut at
  // the same place for the same reason.
  ChildProcess& gtk = launch({"gtk3-demo"}, "");
  ChildProcess& qt = launch({"featherpad"}, "");
  struct Case {
    int maxElements;
    int maxDepth;
  };
  const Case cases[] = {{2000, 30}, {40, 30}, {2000, 4}, {1, 30}};
  for (ChildProcess* app : {&gtk, &qt}) {
    for (const Case& c : cases) {
      const JsonObject params{{"maxElements", c.maxElements}, {"maxDepth", c.maxDepth}};
      counting_->hints = true;
      JsonObject ahead = tree(app->pid(), params);
      counting_->hints = false;
      JsonObject oneByOne = tree(app->pid(), params);
      counting_->hints = true;
      // A tree read while the application changed (a clock, a cursor) differs once; it is read
      // again then.
      if (ahead != oneByOne) ahead = tree(app->pid(), params);
      EXPECT_EQ(ahead.at("elements").as_array().size(), oneByOne.at("elements").as_array().size())
          << app->pid() << " limits " << c.maxElements << "/" << c.maxDepth;
      EXPECT_EQ(boost::json::serialize(ahead), boost::json::serialize(oneByOne))
          << app->pid() << " limits " << c.maxElements << "/" << c.maxDepth;
    }
  }
}

TEST_F(AtspiDesktop, Gtk3PasswordValueIsNeverRequested) {
  ChildProcess& app = launch({"gtk3-demo", "--run=entry_buffer"}, "Entry Buffer");
  const JsonObject before = tree(app.pid());
  std::optional<JsonObject> secure;
  for (const JsonObject& r : rows(before, "AXTextField")) {
    if (r.at("subrole") == "AXSecureTextField") secure = r;
  }
  ASSERT_TRUE(secure);
  EXPECT_EQ(setValue(app.pid(), *secure, "gtk3-s3cret").at("status"), "ok");
  const JsonObject after = tree(app.pid());
  const Element field = elementAt(app.pid(), *secure);
  for (const JsonObject& r : rows(after, "AXTextField")) {
    if (r.at("subrole") != "AXSecureTextField") continue;
    EXPECT_TRUE(r.at("valueRedacted").as_bool());
    EXPECT_EQ(r.at("value"), "[protected]");
  }
  EXPECT_EQ(counting_->reads(field, "AXValue"), 0) << "the secure field's value was asked for";
  // The demo shows the same buffer in a plain entry next to it; that entry's row is the only
  // place the text appears.
  int shown = 0;
  for (const auto& v : after.at("elements").as_array()) {
    shown += std::string_view(v.as_object().at("value").as_string()).find("gtk3-s3cret") != std::string_view::npos;
  }
  EXPECT_EQ(shown, 1);
  // Read directly, the facility gives what the field shows: bullets.
  EXPECT_EQ(stringOf(field, "AXValue"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST_F(AtspiDesktop, Gtk4PasswordNeverLeavesTheApplication) {
  // GTK 4 hands out a password entry's text in plain; neither the snapshot nor a direct read
  // asks for it.
  ChildProcess& app = launch({"gtk4-demo", "--run=password_entry"}, "Choose a Password");
  const JsonObject before = tree(app.pid());
  std::vector<JsonObject> secure;
  for (const JsonObject& r : rows(before, "AXTextField")) {
    if (r.at("subrole") == "AXSecureTextField") secure.push_back(r);
  }
  ASSERT_EQ(secure.size(), 2u);
  std::optional<JsonObject> done = row(before, "AXButton", "Done");
  ASSERT_TRUE(done);
  EXPECT_FALSE(std::get<bool>(ax().copyAttributeValue(elementAt(app.pid(), *done), "AXEnabled").value));
  for (const JsonObject& r : secure) EXPECT_EQ(setValue(app.pid(), r, "gtk4-s3cret").at("status"), "ok");
  // The entries match: the demo enables "Done".
  EXPECT_TRUE(waitFor([&] {
    return std::get<bool>(ax().copyAttributeValue(elementAt(app.pid(), *done), "AXEnabled").value);
  }, 10s));
  const JsonObject after = tree(app.pid());
  EXPECT_EQ(boost::json::serialize(after).find("gtk4-s3cret"), std::string::npos);
  for (const JsonObject& r : secure) {
    const Element field = elementAt(app.pid(), r);
    EXPECT_EQ(counting_->reads(field, "AXValue"), 0);
    EXPECT_EQ(stringOf(field, "AXValue").find("s3cret"), std::string::npos);
  }
  // Pressing "Done" closes the demo.
  EXPECT_EQ(act(app.pid(), *done, "AXPress").at("status"), "ok");
  EXPECT_TRUE(waitFor([&] { return windowTitled(app.pid(), "Choose a Password").empty(); }, 10s));
}

TEST_F(AtspiDesktop, WatchingReportsWindowsOpeningAndClosingInOrder) {
  ChildProcess& app = launch({"gtk3-demo"}, "");
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Element> created;
  std::atomic<bool> onLoop{true};
  const std::thread::id loopId = loopThread_.get_id();
  platform::ObserverResult observer =
      ax().createObserver(app.pid(), [&](const Element& element, const std::string& notification) {
        if (std::this_thread::get_id() != loopId) onLoop = false;
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(notification);
        if (notification == "AXWindowCreated") created.push_back(element);
      });
  ASSERT_EQ(observer.error, 0);
  const Element application = ax().applicationElement(app.pid());
  for (const char* name : {"AXWindowCreated", "AXFocusedWindowChanged"}) {
    EXPECT_EQ(observer.observer->addNotification(application, name), 0);
  }
  EXPECT_EQ(observer.observer->addNotification(application, "AXApplicationHidden"),
            platform::kAXErrorNotificationUnsupported);

  // Activating the "Expander" demo's row opens its dialog; its "Close" closes it. (A dialog run
  // modally from an action: see the service's ModalDialogOpenedByAnActionKeepsTheApplicationAnswering.)
  std::optional<JsonObject> open = row(tree(app.pid()), "AXCell", "Expander");
  ASSERT_TRUE(open);
  ASSERT_EQ(act(app.pid(), *open, "AXPress").at("status"), "ok");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !created.empty();
  }, 10s));
  Element dialog;
  {
    std::lock_guard<std::mutex> lock(mutex);
    dialog = created.front();
  }
  EXPECT_EQ(stringOf(dialog, "AXRole"), "AXWindow");
  EXPECT_EQ(observer.observer->addNotification(dialog, "AXUIElementDestroyed"), 0);
  platform::AttributeResult windows = ax().copyAttributeValue(application, "AXWindows");
  ASSERT_EQ(windows.error, 0);
  const auto& list = std::get<std::vector<Element>>(windows.value);
  const auto index = std::find(list.begin(), list.end(), dialog) - list.begin();
  ASSERT_LT(static_cast<size_t>(index), list.size());
  std::optional<JsonObject> ok;
  const std::string prefix = "w" + std::to_string(index) + ".";
  for (const JsonObject& r : rows(tree(app.pid()), "AXButton")) {
    if (r.at("label") == "Close" && std::string_view(r.at("path").as_string()).rfind(prefix, 0) == 0) ok = r;
  }
  ASSERT_TRUE(ok);
  ASSERT_EQ(act(app.pid(), *ok, "AXPress").at("status"), "ok");
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // The main window may take the focus back after the dialog goes: a focus event can follow.
    return std::find(events.begin(), events.end(), "AXUIElementDestroyed") != events.end();
  }, 10s)) << "no AXUIElementDestroyed for the closed dialog";
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "AXWindowCreated");
  EXPECT_EQ(std::count(events.begin(), events.end(), "AXUIElementDestroyed"), 1);
  EXPECT_TRUE(onLoop) << "callbacks run on the main loop";
}

TEST_F(AtspiDesktop, StoppedApplicationHoldsNothingUp) {
  ChildProcess& stopped = launch({"gtk3-demo"}, "");
  ChildProcess& other = launch({"featherpad"}, "");
  const Element window = std::get<std::vector<Element>>(
      ax().copyAttributeValue(ax().applicationElement(stopped.pid()), "AXWindows").value)[0];
  stopped.signal(SIGSTOP);
  // A snapshot of the stopped application says that it does not respond, within a time-out.
  std::atomic<bool> stoppedDone{false};
  std::thread walker([&] {
    try {
      tree(stopped.pid());
      ADD_FAILURE() << "a stopped application's tree was answered";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), kAppNotResponding.code);
    }
    stoppedDone = true;
  });
  // Meanwhile another application is served.
  EXPECT_TRUE(row(tree(other.pid()), "AXWindow", ""));
  walker.join();
  EXPECT_TRUE(stoppedDone);
  // Further calls fail at once rather than waiting again.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ax().copyAttributeValue(window, "AXTitle").error, platform::kAXErrorCannotComplete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // A find the application would do in its own tree is no empty answer either.
  try {
    find(stopped.pid(), JsonObject{{"role", "AXButton"}}, true);
    ADD_FAILURE() << "a stopped application's find was answered";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), kAppNotResponding.code);
  }
  // Continued, it is served again.
  stopped.signal(SIGCONT);
  EXPECT_TRUE(waitFor([&] { return ax().copyAttributeValue(window, "AXTitle").error == 0; }, 10s));
}

TEST_F(AtspiDesktop, ExitedApplicationIsAnElementThatWentAway) {
  ChildProcess& app = launch({"featherpad"}, "");
  const int32_t pid = app.pid();
  const JsonObject snapshot = tree(pid);
  std::vector<Element> elements;
  for (const auto& v : snapshot.at("elements").as_array()) {
    elements.push_back(elementAt(pid, v.as_object()));
    if (elements.size() == 20) break;
  }
  ASSERT_EQ(elements.size(), 20u);
  // Killed while a snapshot is being taken: a tree the end cut short says so.
  JsonObject cutShort;
  std::thread walker([&] { cutShort = tree(pid); });
  app.signal(SIGKILL);
  walker.join();
  if (cutShort.at("elements").as_array().size() < snapshot.at("elements").as_array().size()) {
    EXPECT_EQ(cutShort.at("truncated"), true) << boost::json::serialize(cutShort);
    EXPECT_EQ(cutShort.at("truncatedReason"), "applicationGone") << boost::json::serialize(cutShort);
  }
  ASSERT_TRUE(waitFor([&] { return !app.running(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return ax().copyAttributeValue(elements[0], "AXRole").error == platform::kAXErrorInvalidUIElement; }, 5s));
  for (const Element& e : elements) {
    EXPECT_EQ(ax().copyAttributeValue(e, "AXTitle").error, platform::kAXErrorInvalidUIElement);
    EXPECT_EQ(ax().copyActionNames(e).error, platform::kAXErrorInvalidUIElement);
    EXPECT_EQ(ax().performAction(e, "AXPress"), platform::kAXErrorInvalidUIElement);
  }
  const JsonObject after = tree(pid);
  EXPECT_TRUE(after.at("elements").as_array().empty());
  EXPECT_EQ(after.at("truncatedReason"), "applicationGone");
}

// The rows of a snapshot the changing window's reader rows speak of, in tree order: "button:",
// "label:" with the label, "text" or "password" for the entry.
std::vector<std::string> changingRows(const JsonObject& snapshot) {
  std::vector<std::string> out;
  for (const auto& value : snapshot.at("elements").as_array()) {
    const JsonObject& r = value.as_object();
    const std::string_view role = r.at("role").as_string();
    const std::string label(r.at("label").as_string());
    if (role == "AXButton") out.push_back("button:" + label);
    if (role == "AXStaticText") out.push_back("label:" + label);
    if (role == "AXTextField") out.push_back(r.at("subrole") == "AXSecureTextField" ? "password" : "text");
  }
  return out;
}

std::vector<std::string> changingReaderRows(int pid) {
  std::vector<std::string> out;
  for (const boost::json::object& r : deskhand::testing::atspiReaderLines(pid, "--labels")) {
    const std::string_view role = r.at("role").as_string();
    const std::string label(r.at("label").as_string());
    if (role == "push button") out.push_back("button:" + label);
    if (role == "label") out.push_back("label:" + label);
    if (role == "text") out.push_back("text");
    if (role == "password text") out.push_back("password");
  }
  return out;
}

// The step a row tells of (its label's last number), -1 for none.
int stepOf(const std::string& row) {
  const size_t digits = row.find_last_not_of("0123456789");
  if (digits == std::string::npos || digits + 1 >= row.size()) return -1;
  return std::stoi(row.substr(digits + 1));
}

// The step the changing window shows ("label:Step N"), 0 before the first.
int shownStep(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    if (row.rfind("label:Step", 0) == 0) return std::max(0, stepOf(row));
  }
  return -1;
}

// Repeated reads come from memory, kept true by the application's events: each answer is
// checked against the tests' own AT-SPI reader, read before and after it.
TEST_F(AtspiDesktop, RepeatedTreeReadsAreNeverOlderThanTheApplicationsChanges) {
  ChildProcess& app = launch({"/usr/bin/python3", DESKHAND_FIXTURES_DIR "/gtk3_changing_tree.py", "Changing"}, "Changing");
  const int pid = app.pid();
  ASSERT_EQ(changingRows(tree(pid)), changingReaderRows(pid));

  // One change at a time, each seen by the reader first: the next answer shows all of it (a
  // renamed label, a button added and one removed, a new description, an entry turned into a
  // password field and back).
  for (int step = 1; step <= 6; ++step) {
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    std::vector<std::string> reader;
    ASSERT_TRUE(waitFor([&] { return shownStep(reader = changingReaderRows(pid)) == step; }, 10s)) << "step " << step;
    const uint64_t hitsBefore = atspiTreeCacheHits(ax());
    const JsonObject snapshot = tree(pid);
    EXPECT_EQ(changingRows(snapshot), reader) << "step " << step;
    EXPECT_EQ(changingReaderRows(pid), reader) << "the window changed by itself";
    EXPECT_GT(atspiTreeCacheHits(ax()), hitsBefore) << "nothing came from memory";
    for (const JsonObject& r : rows(snapshot, "AXTextField")) {
      EXPECT_EQ(r.at("valueRedacted").as_bool(), step % 2 == 1) << "step " << step;
    }
  }

  // Changes while reading (a step every 5 ms): nothing in an answer is older than what the
  // reader saw before the read started, nor newer than what it saw after.
  ASSERT_EQ(kill(pid, SIGUSR2), 0);
  int before = shownStep(changingReaderRows(pid));
  for (int i = 0; i < 8; ++i) {
    const std::vector<std::string> answer = changingRows(tree(pid));
    const int after = shownStep(changingReaderRows(pid));
    for (const std::string& row : answer) {
      const int n = stepOf(row);
      if (n < 0) continue;
      // The three added buttons shown at step s are s-2 .. s.
      const int oldest = row.rfind("button:Added", 0) == 0 ? before - 2 : before;
      EXPECT_GE(n, oldest) << row << " (the reader showed step " << before << " before the read)";
      EXPECT_LE(n, after) << row << " (the reader showed step " << after << " after the read)";
    }
    before = after;
  }
  ASSERT_EQ(kill(pid, SIGUSR2), 0);
  // Once the window is still, an answer is the reader's view again.
  std::vector<std::string> still;
  ASSERT_TRUE(waitFor([&] {
    std::vector<std::string> first = changingReaderRows(pid);
    return !first.empty() && (still = changingReaderRows(pid)) == first;
  }, 10s));
  EXPECT_EQ(changingRows(tree(pid)), still);
}

}  // namespace
}  // namespace deskhand::atspi
