#pragma once

// An accessibility facility that passes every call to another one: tests and benchmarks derive
// from it and replace only the calls they watch or change.

#include <string>
#include <utility>

#include "deskhand/platform/accessibility.h"

namespace deskhand::testing {

class ForwardingAccessibility : public platform::Accessibility {
 public:
  explicit ForwardingAccessibility(platform::Accessibility& inner) : inner_(inner) {}

  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  platform::Element applicationElement(int32_t pid) override { return inner_.applicationElement(pid); }
  platform::Element systemWideElement() override { return inner_.systemWideElement(); }
  platform::PidResult elementPid(const platform::Element& e) override { return inner_.elementPid(e); }
  platform::AttributeResult copyAttributeValue(const platform::Element& e, const std::string& a) override {
    return inner_.copyAttributeValue(e, a);
  }
  platform::SettableResult isAttributeSettable(const platform::Element& e, const std::string& a) override {
    return inner_.isAttributeSettable(e, a);
  }
  int32_t setAttributeValue(const platform::Element& e, const std::string& a,
                            const platform::AttributeValue& v) override {
    return inner_.setAttributeValue(e, a, v);
  }
  platform::ActionNamesResult copyActionNames(const platform::Element& e) override { return inner_.copyActionNames(e); }
  int32_t performAction(const platform::Element& e, const std::string& a) override { return inner_.performAction(e, a); }
  platform::HitTestResult elementAtPosition(const platform::Element& s, float x, float y) override {
    return inner_.elementAtPosition(s, x, y);
  }
  platform::ObserverResult createObserver(int32_t pid, platform::ObserverCallback callback) override {
    return inner_.createObserver(pid, std::move(callback));
  }
  std::string describeElement(const platform::Element& e) override { return inner_.describeElement(e); }
  platform::RedactionFacts redactionFacts(const platform::Element& e) override { return inner_.redactionFacts(e); }
  platform::RedactionFacts focusedRedactionFacts(int32_t pid) override { return inner_.focusedRedactionFacts(pid); }
  void prefetchAttributes(std::span<const platform::Element> elements, std::span<const std::string_view> attributes,
                          bool actionNames, platform::PrefetchReach below) override {
    inner_.prefetchAttributes(elements, attributes, actionNames, below);
  }
  platform::CandidateList matchCandidates(const platform::Element& e, const platform::CandidateFilter& filter) override {
    return inner_.matchCandidates(e, filter);
  }

 protected:
  platform::Accessibility& inner_;
};

}  // namespace deskhand::testing
