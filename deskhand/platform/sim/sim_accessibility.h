#pragma once
// TEMPORARY stand-in (untracked), replaced by the real facility.
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/sim/sim_desktop.h"
namespace deskhand::sim {
std::optional<NodeId> simElementNode(const platform::Element& element);
class SimAccessibility final : public platform::Accessibility {
 public:
  explicit SimAccessibility(SimDesktop& d) : d_(d) {}
  bool isProcessTrusted() override { return true; }
  platform::Element applicationElement(int32_t) override { return {}; }
  platform::Element systemWideElement() override { return {}; }
  platform::PidResult elementPid(const platform::Element&) override { return {}; }
  platform::AttributeResult copyAttributeValue(const platform::Element&, const std::string&) override { return {}; }
  platform::SettableResult isAttributeSettable(const platform::Element&, const std::string&) override { return {}; }
  int32_t setAttributeValue(const platform::Element&, const std::string&, const platform::AttributeValue&) override { return -1; }
  platform::ActionNamesResult copyActionNames(const platform::Element&) override { return {}; }
  int32_t performAction(const platform::Element&, const std::string&) override { return -1; }
  platform::HitTestResult elementAtPosition(const platform::Element&, float, float) override { return {}; }
  platform::ObserverResult createObserver(int32_t, platform::ObserverCallback) override { return {}; }
 private:
  SimDesktop& d_;
};
}
