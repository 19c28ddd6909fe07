#pragma once

// Whether an application answered its accessibility reads. A read the application did not
// answer in time comes back as kAXErrorCannotComplete (on the home platform as on AT-SPI, where
// a stopped or blocked application lets its calls time out); a read of an element that went
// away, as kAXErrorInvalidUIElement. What could not be read is never passed off as empty: a
// method that read nothing because the application did not answer fails with the "application
// not responding" error, one whose walk was cut short says so.

#include <atomic>
#include <string>

#include "deskhand/core/service_error.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/platform.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

// ServiceError(appNotResponding, "Application not responding: NAME (pid N)").
ServiceError appNotRespondingError(const platform::RunningApplication& app);

// Why a walk of an application's elements stopped before its end, beyond its own limits.
enum class WalkCut {
  none,
  notResponding,    // the application stopped answering
  applicationGone,  // the application went away
};
// "notResponding", "applicationGone" (the "truncatedReason" of a walk); "" for none.
const char* walkCutName(WalkCut cut);

// An accessibility facility that passes every call on to another and notes what the reads said
// of the application: a read that was not answered, an element that went away. Reads through
// it are the reads of the facility it wraps; it holds no element.
class ResponseWatch final : public platform::Accessibility {
 public:
  explicit ResponseWatch(platform::Accessibility& inner) : inner_(inner) {}

  // A read was not answered (kAXErrorCannotComplete).
  bool unanswered() const { return unanswered_.load(std::memory_order_relaxed); }
  // A read found its element gone (kAXErrorInvalidUIElement).
  bool elementGone() const { return elementGone_.load(std::memory_order_relaxed); }

  // What cut a walk of app's elements through this watch short: the application stopped
  // answering, or it went away (an element was gone and so is the application, as its own
  // element or the workspace says).
  WalkCut cut(platform::Platform& platform, const platform::RunningApplication& app);

  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  platform::Element applicationElement(int32_t pid) override { return inner_.applicationElement(pid); }
  platform::Element systemWideElement() override { return inner_.systemWideElement(); }
  platform::PidResult elementPid(const platform::Element& element) override { return inner_.elementPid(element); }
  platform::AttributeResult copyAttributeValue(const platform::Element& element, const std::string& attribute) override;
  platform::SettableResult isAttributeSettable(const platform::Element& element, const std::string& attribute) override {
    return inner_.isAttributeSettable(element, attribute);
  }
  int32_t setAttributeValue(const platform::Element& element, const std::string& attribute,
                            const platform::AttributeValue& value) override {
    return inner_.setAttributeValue(element, attribute, value);
  }
  platform::ActionNamesResult copyActionNames(const platform::Element& element) override;
  int32_t performAction(const platform::Element& element, const std::string& action) override {
    return inner_.performAction(element, action);
  }
  platform::HitTestResult elementAtPosition(const platform::Element& systemWide, float x, float y) override {
    return inner_.elementAtPosition(systemWide, x, y);
  }
  platform::ObserverResult createObserver(int32_t pid, platform::ObserverCallback callback) override {
    return inner_.createObserver(pid, std::move(callback));
  }
  std::string describeElement(const platform::Element& element) override { return inner_.describeElement(element); }
  platform::RedactionFacts redactionFacts(const platform::Element& element) override {
    return inner_.redactionFacts(element);
  }
  platform::RedactionFacts focusedRedactionFacts(int32_t pid) override { return inner_.focusedRedactionFacts(pid); }
  void prefetchAttributes(std::span<const platform::Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, platform::PrefetchReach below) override {
    inner_.prefetchAttributes(elements, attributes, actionNames, below);
  }
  platform::CandidateList matchCandidates(const platform::Element& element,
                                          const platform::CandidateFilter& filter) override {
    platform::CandidateList list = inner_.matchCandidates(element, filter);
    if (list.status == platform::CandidateList::Status::failed) note(list.error);
    return list;
  }

 private:
  void note(int32_t error);

  platform::Accessibility& inner_;
  std::atomic<bool> unanswered_{false};
  std::atomic<bool> elementGone_{false};
};

}  // namespace deskhand
