// Searches an application does in its own tree (org.a11y.atspi.Collection.GetMatches): the
// elements under one that may have a role, a subrole or the focus, in one call instead of a
// read of every element.

#include <algorithm>
#include <array>
#include <cctype>

#include <systemd/sd-bus.h>

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

using platform::CandidateFilter;
using platform::CandidateList;

namespace {

constexpr const char* kCollection = "org.a11y.atspi.Collection";

// How a match rule's part is applied (AtspiCollectionMatchType), the order of the answer
// (AtspiCollectionSortOrder).
constexpr int32_t kMatchAll = 1;
constexpr int32_t kMatchAny = 2;
constexpr uint32_t kSortCanonical = 1;

constexpr uint32_t kRolesInFourWords = 128;

// Role numbers past the table all read "AXUnknown": no rule can name them all.
constexpr uint32_t kBeyondTheTable = kRoleLastDefined + 1;

// A role or subrole as a query names it ("axbutton"; "" reads "ax").
std::string queryKey(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 2);
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.rfind("ax", 0) != 0) key.insert(0, "ax");
  return key;
}

bool passes(const AXRolePair& pair, const CandidateFilter& filter) {
  auto in = [](const std::vector<std::string>& keys, const std::string& name) {
    return keys.empty() || std::find(keys.begin(), keys.end(), queryKey(name)) != keys.end();
  };
  return in(filter.roles, pair.role) && in(filter.subroles, pair.subrole);
}

// Whether some element with this AT-SPI role can read as a role pair that passes: the role pair
// depends on the multi-line state, the editable-text interface and whether the element is a
// child of its application (only the application's own descendants can be: topLevel), and on
// nothing else.
bool rolePasses(uint32_t role, const CandidateFilter& filter, bool topLevel) {
  StateSet multiLine;
  multiLine.bits = uint64_t{1} << kStateMultiLine;
  for (StateSet states : {StateSet{}, multiLine}) {
    for (uint32_t interfaces : {0u, uint32_t{kInterfaceEditableText}, uint32_t{kInterfaceAction}}) {
      if (passes(axRoleFor(role, states, interfaces, false), filter)) return true;
      if (topLevel && passes(axRoleFor(role, states, interfaces, true), filter)) return true;
    }
  }
  return false;
}

struct MatchRule {
  std::array<int32_t, 2> states{};
  int32_t stateMatch = kMatchAll;
  std::vector<int32_t> roles;  // a bit per role number
  int32_t roleMatch = kMatchAll;
};

ArgWriter getMatchesArgs(MatchRule rule, int32_t count) {
  return [rule = std::move(rule), count](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'r', "aiia{ss}iaiiasib");
    if (r >= 0) r = sd_bus_message_append_array(m, 'i', rule.states.data(), rule.states.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append(m, "i", rule.stateMatch);
    if (r >= 0) r = sd_bus_message_append(m, "a{ss}i", 0, kMatchAll);
    if (r >= 0) r = sd_bus_message_append_array(m, 'i', rule.roles.data(), rule.roles.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append(m, "i", rule.roleMatch);
    if (r >= 0) r = sd_bus_message_append(m, "asib", 0, kMatchAll, 0);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "uib", kSortCanonical, count, 1);
    return r;
  };
}

}  // namespace

CandidateList AtspiAccessibility::matchCandidates(const platform::Element& element, const CandidateFilter& filter) {
  CandidateList list;
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref || isNullRef(*ref)) return list;

  MatchRule rule;
  if (!filter.roles.empty() || !filter.subroles.empty()) {
    if (rolePasses(kBeyondTheTable, filter, ref->isRoot())) return list;
    for (uint32_t role = 0; role < kRoleLastDefined; ++role) {
      if (!rolePasses(role, filter, ref->isRoot())) continue;
      // Whether a toolkit reads a rule's roles past the four words that held every role when
      // the rule was made is not known; a rule that needs them is not asked.
      if (role >= kRolesInFourWords) return list;
      if (rule.roles.size() <= role / 32) rule.roles.resize(role / 32 + 1);
      rule.roles[role / 32] |= static_cast<int32_t>(uint32_t{1} << (role % 32));
    }
    if (rule.roles.empty()) return list;  // no element can pass: the walk says so
    rule.roleMatch = kMatchAny;
  }
  if (filter.focused) rule.states[kStateFocused / 32] |= static_cast<int32_t>(uint32_t{1} << (kStateFocused % 32));
  if (rule.roles.empty() && !filter.focused) return list;

  {
    MutexLock lock(collectionMutex_);
    if (withoutCollection_.count(ref->bus)) return list;
  }
  if (std::optional<uint32_t> interfaces = memo_.objectInfo(*ref).interfaces;
      interfaces && !(*interfaces & kInterfaceCollection)) {
    return list;
  }

  // Every descendant, to count them (one more than the limit says "too many"), and those that
  // may pass, both at once.
  const int32_t limit = static_cast<int32_t>(std::min<size_t>(filter.maxDescendants, INT32_MAX - 1));
  Batch batch(bus_);
  auto all = batch.add<std::vector<ObjectRef>>(*ref, kCollection, "GetMatches", getMatchesArgs(MatchRule{}, limit + 1),
                                               parseRefs);
  auto some = batch.add<std::vector<ObjectRef>>(*ref, kCollection, "GetMatches", getMatchesArgs(rule, 0), parseRefs);
  batch.wait();
  Out<std::vector<ObjectRef>> everything = batch.get(all);
  Out<std::vector<ObjectRef>> candidates = batch.get(some);

  for (int32_t code : {everything.error, candidates.error}) {
    if (code == platform::kAXErrorSuccess) continue;
    if (code == platform::kAXErrorAttributeUnsupported || code == platform::kAXErrorFailure) {
      MutexLock lock(collectionMutex_);
      withoutCollection_.insert(ref->bus);
      return list;
    }
    list.status = CandidateList::Status::failed;
    list.error = code;
    return list;
  }
  if (everything.value.empty()) {
    // Nothing under an element that has children: the toolkit answers without searching.
    Out<int32_t> count = bus_.getProperty<int32_t>(*ref, kAccessible, "ChildCount", parseVariantInt);
    if (count.error != platform::kAXErrorSuccess || count.value > 0) {
      if (count.error == platform::kAXErrorSuccess) {
        MutexLock lock(collectionMutex_);
        withoutCollection_.insert(ref->bus);
      }
      return list;
    }
  }
  if (everything.value.size() > static_cast<size_t>(limit)) {
    list.status = CandidateList::Status::tooMany;
    return list;
  }
  list.status = CandidateList::Status::listed;
  list.descendants.reserve(everything.value.size());
  for (const ObjectRef& found : everything.value) list.descendants.push_back(elementFor(found));
  list.elements.reserve(candidates.value.size());
  for (const ObjectRef& found : candidates.value) {
    if (isNullRef(found) || found.bus != ref->bus || found == *ref) continue;
    list.elements.push_back(elementFor(found));
  }
  return list;
}

}  // namespace deskhand::atspi
