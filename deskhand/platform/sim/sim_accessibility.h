#pragma once

// The accessibility facility of the simulated desktop: elements of the world's hierarchy,
// attributes, actions, settable tests, hit-testing and observers.
//
// - Without "trusted", every call on an element fails with kAXErrorAPIDisabled.
// - A dead element (its "dead" flag, a closed window and what it held, every element of a
//   terminated app) fails every call with kAXErrorInvalidUIElement.
// - An attribute the element does not have fails with kAXErrorAttributeUnsupported; "AXParent"
//   is the element it is defined under (none for the application element: kAXErrorNoValue).
// - The application element of a pid that has no app record (a helper process, an unknown
//   pid) answers nothing: kAXErrorCannotComplete.
// - Every attribute read, set and action the service makes is logged ("read", "set",
//   "action"). A "read" trigger runs its commands before the value is read, so they can change
//   what is read; "set" and "performed" triggers run after the set or action took effect (so
//   they can react to it), still before the call returns.
// - Sets are accepted unless "setResults" names a code, whatever the settable test says.
// - Hit-testing: see elementAtPosition in the .cpp.
// - Observer callbacks are posted to the main loop; an observer receives a notification about
//   an element when it registered that notification on the element or on its application
//   element (once, either way). Observers must be destroyed before this facility.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// One element of the simulated desktop; equal handles name the same element.
class SimElementHandle : public platform::ElementHandle {
 public:
  enum class Kind {
    node,        // an element of the world
    systemWide,  // the system-wide element
    process,     // the application element of a pid without an app record
  };
  SimElementHandle(const SimDesktop* desktop, Kind kind, NodeId node, int32_t pid)
      : desktop(desktop), kind(kind), node(node), pid(pid) {}

  bool sameAs(const platform::ElementHandle& other) const override;
  size_t hashValue() const override;

  const SimDesktop* desktop;
  Kind kind;
  NodeId node;  // for Kind::node
  int32_t pid;  // for Kind::process
};

// The handle behind an element of this desktop, or null (null element, another backend's).
const SimElementHandle* simHandle(const platform::Element& element, const SimDesktop& desktop);
// The world node behind an element of this desktop.
std::optional<NodeId> simNode(const platform::Element& element, const SimDesktop& desktop);
// The world node behind an element of any simulated desktop.
std::optional<NodeId> simElementNode(const platform::Element& element);
platform::Element simElement(const SimDesktop& desktop, NodeId node);

// What the redaction rules decide by, read from the world (no log entry, no trigger): of an
// element, and of the focused element ("AXFocusedUIElement") of the application with this pid
// (0: of the frontmost application, as the system-wide element answers).
platform::RedactionFacts simRedactionFacts(const World& world, NodeId node);
platform::RedactionFacts simFocusedRedactionFacts(const World& world, int32_t pid);

class SimAccessibility : public platform::Accessibility {
 public:
  explicit SimAccessibility(SimDesktop& desktop);
  ~SimAccessibility() override;

  bool isProcessTrusted() override;
  platform::Element applicationElement(int32_t pid) override;
  platform::Element systemWideElement() override;
  platform::PidResult elementPid(const platform::Element& element) override;

  platform::AttributeResult copyAttributeValue(const platform::Element& element, const std::string& attribute) override;
  platform::SettableResult isAttributeSettable(const platform::Element& element, const std::string& attribute) override;
  int32_t setAttributeValue(const platform::Element& element, const std::string& attribute,
                            const platform::AttributeValue& value) override;
  platform::ActionNamesResult copyActionNames(const platform::Element& element) override;
  int32_t performAction(const platform::Element& element, const std::string& action) override;
  platform::HitTestResult elementAtPosition(const platform::Element& systemWide, float x, float y) override;

  platform::ObserverResult createObserver(int32_t pid, platform::ObserverCallback callback) override;
  // The element's name in the world ("id", or "pid:path" such as "101:w0.2").
  std::string describeElement(const platform::Element& element) override;
  // From the world, as simRedactionFacts: neither logged nor triggering.
  platform::RedactionFacts redactionFacts(const platform::Element& element) override;
  platform::RedactionFacts focusedRedactionFacts(int32_t pid) override;
  // Reads are answered from memory: nothing to fetch ahead.
  void prefetchAttributes(std::span<const platform::Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, platform::PrefetchReach below) override {}

 private:
  struct ObserverState;
  class SimObserver;

  // The sink of the desktop's notifications.
  void deliver(NodeId node, const std::string& notification);
  // The element's name for the log and triggers.
  std::string nameOf(const SimElementHandle* handle);

  SimDesktop& desktop_;
  Mutex observersMutex_;
  std::vector<std::shared_ptr<ObserverState>> observers_ GUARDED_BY(observersMutex_);
};

}  // namespace deskhand::sim
