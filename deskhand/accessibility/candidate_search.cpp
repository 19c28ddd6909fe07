// Finds done with the application's help: the candidates it lists, tested and placed as the
// walk would.

#include "deskhand/accessibility/candidate_search.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "deskhand/accessibility/element_matching.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/platform/ax_names.h"

namespace deskhand {

using platform::CandidateList;
using platform::Element;

namespace {

constexpr size_t kPrefetchAhead = 64;  // candidates whose attributes are asked for at once

// Where an element sits under the root being searched.
struct Place {
  std::string path;
  std::vector<size_t> indices;  // child indices from the root: the walk meets places in their order
};

class CandidateFinder final : public TreeRootVisitor {
 public:
  CandidateFinder(platform::Accessibility& ax, const ElementQuery& query, platform::CandidateFilter filter,
                  const ElementQueryLimits& limits, ElementMatches& out)
      : ax_(ax), query_(query), filter_(std::move(filter)), limits_(limits), out_(out) {
    prefetched_ = {ax::kRole, ax::kTitle, ax::kDescription};
    if (query_.subrole) prefetched_.push_back(ax::kSubrole);
  }

  bool abandoned() const { return abandoned_; }

  void visit(const Element& root, std::string& path) override {
    if (full()) return;
    if (out_.visited >= limits_.maxVisited) return stop("maxVisited");
    ++out_.visited;
    ElementFacts rootFacts(ax_, root);
    if (matches(query_, rootFacts) && emit(root, path)) return;
    if (limits_.maxDepth < 1) return;

    // The walk would stop at maxVisited inside this root: walk instead, to stop where it stops.
    filter_.maxDescendants = limits_.maxVisited - out_.visited;
    CandidateList list = ax_.matchCandidates(root, filter_);
    if (list.status != CandidateList::Status::listed) return abandon();
    // The walk counts what it looked at before it stopped; so does this, where the application
    // says where each candidate comes.
    const size_t visitedBefore = out_.visited;
    const bool positioned = list.positions.size() == list.elements.size();
    out_.visited += list.descendants;

    places_.clear();
    children_.clear();
    places_.emplace(root, Place{path, {}});
    const std::vector<size_t>* last = nullptr;
    for (size_t i = 0; i < list.elements.size() && !full(); ++i) {
      if (i % kPrefetchAhead == 0) {
        const size_t n = std::min(kPrefetchAhead, list.elements.size() - i);
        ax_.prefetchAttributes(std::span<const Element>(list.elements).subspan(i, n), prefetched_, false);
      }
      const Element& candidate = list.elements[i];
      ElementFacts facts(ax_, candidate);
      if (!matches(query_, facts)) continue;
      const Place* place = placeOf(candidate);
      if (abandoned_) return;
      if (!place) continue;  // deeper than the walk goes, or not among its parent's children
      // The application's order must be the walk's: were it not, the first results could differ.
      if (last && !std::lexicographical_compare(last->begin(), last->end(), place->indices.begin(),
                                                place->indices.end())) {
        return abandon();
      }
      last = &place->indices;
      if (emit(candidate, place->path) && positioned) out_.visited = visitedBefore + list.positions[i] + 1;
    }
  }

  bool full() override { return stopped_ || abandoned_; }

 private:
  // Adds the row; true when that filled the results.
  bool emit(const Element& element, const std::string& path) {
    out_.elements.emplace_back(axTreeRow(ax_, element, path, out_.elements.storage()));
    if (out_.elements.size() < limits_.maxResults) return false;
    stop("maxResults");
    return true;
  }

  // The place of an element under the root, found through its parents and their children;
  // null when the walk would not reach it (deeper than maxDepth, or not listed among its
  // parent's children). A read that fails abandons the search.
  const Place* placeOf(const Element& element) {
    std::vector<Element> chain{element};  // the element, then its ancestors not yet placed
    Element placedParent;                 // the first ancestor already placed
    for (;;) {
      if (chain.size() > static_cast<size_t>(limits_.maxDepth)) return nullptr;
      platform::AttributeResult parent = ax_.copyAttributeValue(chain.back(), ax::kParent);
      auto* next = parent.error == platform::kAXErrorSuccess ? std::get_if<Element>(&parent.value) : nullptr;
      if (!next || !*next) {
        abandon();  // not under the root after all: its tree is not what its children say
        return nullptr;
      }
      if (places_.count(*next)) {
        placedParent = std::move(*next);
        break;
      }
      chain.push_back(std::move(*next));
    }
    const Place* known = &places_.at(placedParent);
    for (size_t k = chain.size(); k-- > 0;) {
      const std::vector<Element>* siblings = childrenOf(k + 1 < chain.size() ? chain[k + 1] : placedParent);
      if (!siblings) return nullptr;
      auto at = std::find(siblings->begin(), siblings->end(), chain[k]);
      if (at == siblings->end()) return nullptr;
      const size_t index = static_cast<size_t>(at - siblings->begin());
      Place place{known->path, known->indices};
      place.path += '.';
      appendPathIndex(place.path, index);
      place.indices.push_back(index);
      known = &places_.insert_or_assign(chain[k], std::move(place)).first->second;
    }
    return known;
  }

  // The children of an element as the walk reads them (once); null after a failed read.
  const std::vector<Element>* childrenOf(const Element& element) {
    if (auto it = children_.find(element); it != children_.end()) return &it->second;
    platform::AttributeResult read = ax_.copyAttributeValue(element, ax::kChildren);
    std::vector<Element> list;
    if (read.error == platform::kAXErrorSuccess) {
      auto* elements = std::get_if<std::vector<Element>>(&read.value);
      if (!elements) {
        abandon();
        return nullptr;
      }
      list = std::move(*elements);
    } else if (read.error != platform::kAXErrorNoValue) {
      abandon();
      return nullptr;
    }
    return &children_.emplace(element, std::move(list)).first->second;
  }

  void stop(const char* reason) {
    stopped_ = true;
    out_.truncatedReason = reason;
  }
  void abandon() { abandoned_ = true; }

  platform::Accessibility& ax_;
  const ElementQuery& query_;
  platform::CandidateFilter filter_;
  const ElementQueryLimits& limits_;
  ElementMatches& out_;
  std::vector<std::string_view> prefetched_;
  std::unordered_map<Element, Place, platform::ElementHash> places_;
  std::unordered_map<Element, std::vector<Element>, platform::ElementHash> children_;
  bool stopped_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::optional<platform::CandidateFilter> candidateFilterFor(const ElementQuery& query) {
  platform::CandidateFilter filter;
  if (query.role) filter.roles.push_back(*query.role);
  if (query.subrole) filter.subroles.push_back(*query.subrole);
  filter.focused = query.focused.value_or(false);
  if (filter.roles.empty() && filter.subroles.empty() && !filter.focused) return std::nullopt;
  return filter;
}

std::optional<ElementMatches> findWithCandidates(platform::Platform& platform, platform::Accessibility& ax,
                                                 const platform::RunningApplication& app, const ElementQuery& query,
                                                 const JsonObject& scope, const ElementQueryLimits& limits) {
  std::optional<platform::CandidateFilter> filter = candidateFilterFor(query);
  if (!filter) return std::nullopt;
  ElementMatches out;
  CandidateFinder finder(ax, query, std::move(*filter), limits, out);
  out.scopeMatched = forEachTreeRoot(platform, ax, app, scope, finder);
  if (finder.abandoned()) return std::nullopt;
  return out;
}

}  // namespace deskhand
