#include "deskhand/accessibility/candidate_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "deskhand/accessibility/accessibility_errors.h"
#include "deskhand/core/service_error.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using platform::CandidateFilter;
using platform::CandidateList;
using platform::Element;
using testing::jsonObject;
using testing::SimFixture;

// Nested groups, a second window, a protected field and an open menu.
const char* kWorld = R"({"apps": [{"pid": 300, "bundleId": "com.example.Form", "name": "Form", "ax": {
  "id": "app",
  "children": [
    {"id": "menu", "role": "AXMenu", "position": [10, 10], "size": [100, 60], "children": [
      {"role": "AXMenuItem", "title": "Save", "position": [10, 14], "size": [100, 20]}]}
  ],
  "windows": [
    {"id": "main", "role": "AXWindow", "title": "Form", "windowNumber": 31, "position": [100, 100], "size": [600, 400], "children": [
      {"id": "name", "role": "AXTextField", "title": "Name", "value": "Zoë Smith", "focused": true},
      {"id": "secret", "role": "AXTextField", "subrole": "AXSecureTextField", "title": "PIN", "value": "hunter2 Smith"},
      {"role": "AXButton", "title": "Save", "attributes": {"AXEnabled": false}},
      {"role": "AXGroup", "children": [
        {"role": "AXButton", "title": "Open"},
        {"role": "AXGroup", "children": [
          {"role": "AXButton", "subrole": "AXToggle", "title": "Deep"},
          {"role": "AXStaticText", "value": "Smith and sons"}]},
        {"role": "AXButton", "title": "Close"}]},
      {"role": "AXButton", "title": "Cancel"}
    ]},
    {"id": "side", "role": "AXWindow", "title": "Palette", "windowNumber": 32, "position": [800, 100], "size": [200, 300], "children": [
      {"role": "AXButton", "title": "Save all"}]}
  ]}}],
  "windows": [
    {"id": 31, "pid": 300, "layer": 0, "onScreen": true, "title": "Form", "bounds": {"x": 100, "y": 100, "w": 600, "h": 400}},
    {"id": 32, "pid": 300, "layer": 0, "onScreen": true, "title": "Palette", "bounds": {"x": 800, "y": 100, "w": 200, "h": 300}}
  ]})";

// The simulated facility, with an application that searches its own tree: it lists, depth
// first through the children, the descendants whose role passes the filter, and how it can go
// wrong.
class SearchingAccessibility final : public platform::Accessibility {
 public:
  enum class Fault {
    none,
    superset,          // lists every descendant, whatever its role
    reversed,          // lists the candidates last first
    unanswered,        // does not answer
    notOffered,        // cannot search
    strayDescendant,   // lists a button that none of the children leads to (a tree that changed)
    noParents,         // its elements have no parent (LibreOffice's nested frames)
  };
  explicit SearchingAccessibility(platform::Accessibility& inner) : inner_(inner) {}
  Fault fault = Fault::none;
  int searches = 0;

  CandidateList matchCandidates(const Element& element, const CandidateFilter& filter) override {
    ++searches;
    CandidateList list;
    if (fault == Fault::notOffered) return list;
    if (fault == Fault::unanswered) {
      list.status = CandidateList::Status::failed;
      list.error = platform::kAXErrorCannotComplete;
      return list;
    }
    std::function<void(const Element&)> walk = [&](const Element& e) {
      for (const Element& child : children(e)) {
        list.descendants.push_back(child);
        walk(child);
      }
    };
    walk(element);
    if (fault == Fault::strayDescendant) list.descendants.push_back(strayButton());
    if (list.descendants.size() > filter.maxDescendants) {
      list.status = CandidateList::Status::tooMany;
      return list;
    }
    for (const Element& e : list.descendants) {
      if (fault == Fault::superset || passes(e, filter)) list.elements.push_back(e);
    }
    if (fault == Fault::reversed) std::reverse(list.elements.begin(), list.elements.end());
    list.status = CandidateList::Status::listed;
    return list;
  }

  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element applicationElement(int32_t pid) override { return inner_.applicationElement(pid); }
  Element systemWideElement() override { return inner_.systemWideElement(); }
  platform::PidResult elementPid(const Element& e) override { return inner_.elementPid(e); }
  platform::AttributeResult copyAttributeValue(const Element& e, const std::string& a) override {
    if (fault == Fault::noParents && a == "AXParent") return {platform::kAXErrorNoValue, {}};
    return inner_.copyAttributeValue(e, a);
  }
  platform::SettableResult isAttributeSettable(const Element& e, const std::string& a) override {
    return inner_.isAttributeSettable(e, a);
  }
  int32_t setAttributeValue(const Element& e, const std::string& a, const platform::AttributeValue& v) override {
    return inner_.setAttributeValue(e, a, v);
  }
  platform::ActionNamesResult copyActionNames(const Element& e) override { return inner_.copyActionNames(e); }
  int32_t performAction(const Element& e, const std::string& a) override { return inner_.performAction(e, a); }
  platform::HitTestResult elementAtPosition(const Element& s, float x, float y) override {
    return inner_.elementAtPosition(s, x, y);
  }
  platform::ObserverResult createObserver(int32_t pid, platform::ObserverCallback c) override {
    return inner_.createObserver(pid, std::move(c));
  }
  std::string describeElement(const Element& e) override { return inner_.describeElement(e); }
  platform::RedactionFacts redactionFacts(const Element& e) override { return inner_.redactionFacts(e); }
  platform::RedactionFacts focusedRedactionFacts(int32_t pid) override { return inner_.focusedRedactionFacts(pid); }
  void prefetchAttributes(std::span<const Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, platform::PrefetchReach below) override {
    inner_.prefetchAttributes(elements, attributes, actionNames, below);
  }

 private:
  Element strayButton() {  // the palette's button
    platform::AttributeResult windows = inner_.copyAttributeValue(inner_.applicationElement(300), "AXWindows");
    return children(std::get<std::vector<Element>>(windows.value).at(1)).at(0);
  }
  std::vector<Element> children(const Element& e) {
    platform::AttributeResult r = inner_.copyAttributeValue(e, "AXChildren");
    auto* list = r.error ? nullptr : std::get_if<std::vector<Element>>(&r.value);
    return list ? *list : std::vector<Element>{};
  }
  std::string key(const Element& e, const char* attribute) {
    platform::AttributeResult r = inner_.copyAttributeValue(e, attribute);
    auto* s = r.error ? nullptr : std::get_if<std::string>(&r.value);
    std::string k = s ? *s : "";
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k.rfind("ax", 0) == 0 ? k : "ax" + k;
  }
  bool passes(const Element& e, const CandidateFilter& filter) {
    auto in = [](const std::vector<std::string>& keys, const std::string& k) {
      return keys.empty() || std::find(keys.begin(), keys.end(), k) != keys.end();
    };
    if (!in(filter.roles, key(e, "AXRole")) || !in(filter.subroles, key(e, "AXSubrole"))) return false;
    if (!filter.focused) return true;
    platform::AttributeResult f = inner_.copyAttributeValue(e, "AXFocused");
    return f.error == 0 && std::get_if<bool>(&f.value) && std::get<bool>(f.value);
  }

  platform::Accessibility& inner_;
};

class CandidateSearch : public ::testing::Test {
 protected:
  SimFixture fixture{kWorld, /*keepLog=*/true};
  SearchingAccessibility searching{fixture.platform().accessibility};
  platform::Platform helped = withAccessibility(fixture.platform(), searching);

  static platform::Platform withAccessibility(platform::Platform& p, platform::Accessibility& ax) {
    return platform::Platform{p.system, p.windowList, p.privateFunctions, ax, p.workspace, p.pasteboards,
                              p.displays, p.inputMonitors, p.events, p.capture};
  }
  platform::RunningApplication app() { return *fixture.platform().workspace.applicationWithPid(300); }
  ElementMatches find(platform::Platform& p, const std::string& query, const ElementQueryLimits& limits) {
    const JsonObject object = jsonObject(query);
    return findMatchingElements(p, app(), elementQueryFrom(object, kInvalidElementQuery), object, limits);
  }
  static ElementQueryLimits limits(size_t maxResults, int64_t maxDepth, size_t maxVisited) {
    ElementQueryLimits l;
    l.maxResults = maxResults;
    l.maxDepth = maxDepth;
    l.maxVisited = maxVisited;
    return l;
  }
  // visited: both count what they looked at, the same unless the tree goes deeper than the
  // walk (the application looks through every depth).
  static void expectSame(const ElementMatches& helped, const ElementMatches& walked, bool sameCount = true) {
    EXPECT_EQ(helped.elements, walked.elements);
    if (sameCount) EXPECT_EQ(helped.visited, walked.visited);
    EXPECT_EQ(helped.truncatedReason, walked.truncatedReason);
    EXPECT_EQ(helped.scopeMatched, walked.scopeMatched);
  }
};

TEST_F(CandidateSearch, AnswersWhatTheWalkAnswers) {
  const struct {
    const char* query;
    ElementQueryLimits limits;
    bool asked = true;  // a root was in scope
  } cases[] = {
      {R"({"role": "AXButton"})", limits(50, 30, 5000)},
      {R"({"role": "button", "title": "save"})", limits(50, 30, 5000)},
      {R"({"role": "AXButton"})", limits(2, 30, 5000)},   // cut at maxResults, counted where the walk stops
      {R"({"role": "AXButton"})", limits(50, 2, 5000)},   // the deep toggle is out of reach
      {R"({"role": "AXButton"})", limits(50, 30, 9)},     // the walk stops at maxVisited
      {R"({"role": "AXWindow"})", limits(1, 30, 5000)},   // the root itself fills the results
      {R"({"subrole": "toggle"})", limits(50, 30, 5000)},
      {R"({"role": "AXStaticText", "value": "smith"})", limits(50, 30, 5000)},
      {R"({"role": "AXTextField", "text": "smith"})", limits(50, 30, 5000)},
      {R"({"role": "AXMenuItem"})", limits(50, 30, 5000)},
      {R"({"focused": true})", limits(50, 30, 5000)},
      {R"({"role": "AXButton", "enabled": false})", limits(50, 30, 5000)},
      {R"({"role": "AXButton", "window": {"title": "Palette"}})", limits(50, 30, 5000)},
      {R"({"role": "AXButton", "window": {"title": "nowhere"}})", limits(50, 30, 5000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const int before = searching.searches;
    const ElementMatches withHelp = find(helped, c.query, c.limits);
    EXPECT_EQ(searching.searches > before, c.asked);
    expectSame(withHelp, find(fixture.platform(), c.query, c.limits), c.limits.maxDepth >= 3);
  }
  // Nothing to narrow by: the application is not asked.
  const int before = searching.searches;
  find(helped, R"({"text": "smith"})", limits(50, 30, 5000));
  EXPECT_EQ(searching.searches, before);
}

// An application that lists more than it should, in another order, or elements that its
// children do not lead to, that cannot search, or whose elements name no parent, gets the
// walk's answer all the same.
TEST_F(CandidateSearch, WhatTheApplicationGetsWrongIsNotPassedOn) {
  using Fault = SearchingAccessibility::Fault;
  for (Fault fault : {Fault::superset, Fault::reversed, Fault::notOffered, Fault::strayDescendant, Fault::noParents}) {
    SCOPED_TRACE(static_cast<int>(fault));
    searching.fault = fault;
    for (const char* query : {R"({"role": "AXButton"})", R"({"role": "AXStaticText", "text": "sons"})"}) {
      SCOPED_TRACE(query);
      for (const ElementQueryLimits& l : {limits(50, 30, 5000), limits(2, 30, 5000), limits(50, 2, 5000)}) {
        // A stray that is no candidate is never placed; it is counted as the application looked
        // through it.
        const bool strayCounted = fault == Fault::strayDescendant && std::string_view(query).find("AXButton") == std::string_view::npos;
        expectSame(find(helped, query, l), find(fixture.platform(), query, l), l.maxDepth >= 3 && !strayCounted);
      }
    }
  }
}

// A search the application does not answer is no empty answer: what the walk then reads is
// marked as cut short, and an application that answers nothing is not responding.
TEST_F(CandidateSearch, AnUnansweredSearchIsNotAnEmptyOne) {
  searching.fault = SearchingAccessibility::Fault::unanswered;
  const ElementMatches cut = find(helped, R"({"role": "AXButton"})", limits(50, 30, 5000));
  EXPECT_EQ(cut.truncatedReason, "notResponding");
  EXPECT_EQ(cut.elements, find(fixture.platform(), R"({"role": "AXButton"})", limits(50, 30, 5000)).elements);

  fixture.desktop().runCommand(jsonObject(
      R"({"op": "setAttribute", "element": "app", "attribute": "AXWindows", "value": {"error": -25204}})"));
  searching.fault = SearchingAccessibility::Fault::none;
  try {
    find(helped, R"({"role": "AXButton"})", limits(50, 30, 5000));
    ADD_FAILURE() << "answered";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 47);
  }
}

// The candidates are tested with the walk's own matching: a protected value is never requested.
TEST_F(CandidateSearch, ProtectedValuesAreNeverRequested) {
  searching.fault = SearchingAccessibility::Fault::superset;
  fixture.logOf("read");
  const ElementMatches found = find(helped, R"({"role": "AXTextField", "value": "smith"})", limits(50, 30, 5000));
  ASSERT_EQ(found.elements.size(), 1u);
  EXPECT_EQ(found.elements[0].at("path"), "w0.0");
  for (const auto& entry : fixture.logOf("read")) {
    if (entry.at("attribute") == "AXValue") EXPECT_NE(entry.at("element"), "secret");
  }
}

// Waits look with the application's help too, each as it would alone.
TEST_F(CandidateSearch, WaitsLookWithTheApplicationsHelp) {
  auto condition = [&](const std::string& params) {
    WaitCondition c = waitConditionFrom(jsonObject(params), kInvalidWaitCondition);
    beginWait(helped, app(), c);
    return c;
  };
  const WaitCondition found = condition(R"({"until": "found", "query": {"role": "AXButton", "title": "deep"}})");
  const WaitCondition gone = condition(R"({"until": "gone", "query": {"role": "AXButton", "title": "nothing"}})");
  const WaitCondition* conditions[] = {&found, &gone};
  const int before = searching.searches;
  std::vector<WaitLookResult> looks = checkWaitConditions(helped, app(), conditions);
  EXPECT_GT(searching.searches, before);
  ASSERT_EQ(looks.size(), 2u);
  ASSERT_TRUE(looks[0].details);
  EXPECT_EQ(looks[0].details->at("elements").as_array().size(), 1u);
  EXPECT_EQ(looks[0].details->at("elements").at(0).at("path"), "w0.3.1.0");
  EXPECT_TRUE(looks[1].details);
}

}  // namespace
}  // namespace deskhand
