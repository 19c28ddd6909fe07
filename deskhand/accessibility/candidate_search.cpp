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
    // The value's protection is decided by the subrole too. A protected value is never fetched
    // ahead: the platform fetches only values no reader withholds.
    if (query_.subrole || query_.value || query_.text) prefetched_.push_back(ax::kSubrole);
    if (query_.value || query_.text) prefetched_.push_back(ax::kValue);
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
    // The walk counts what it looked at before it stopped; so does this.
    const size_t visitedBefore = out_.visited;
    out_.visited += list.descendants.size();

    order_.clear();
    order_.reserve(list.descendants.size());
    for (size_t i = 0; i < list.descendants.size(); ++i) order_.emplace(list.descendants[i], i);
    places_.clear();
    children_.clear();
    places_.emplace(root, Place{path, {}});
    rootElement_ = root;
    const std::vector<size_t>* last = nullptr;
    for (size_t i = 0; i < list.elements.size() && !full(); ++i) {
      if (i % kPrefetchAhead == 0) {
        const size_t n = std::min(kPrefetchAhead, list.elements.size() - i);
        ax_.prefetchAttributes(std::span<const Element>(list.elements).subspan(i, n), prefetched_, false, {});
      }
      const Element& candidate = list.elements[i];
      ElementFacts facts(ax_, candidate);
      if (!matches(query_, facts)) continue;
      auto position = order_.find(candidate);
      if (position == order_.end()) return abandon();  // the tree changed between the two answers
      const Place* place = placeOf(candidate, position->second);
      if (abandoned_) return;
      if (!place) continue;  // deeper than the walk goes
      // The application's order must be the walk's: were it not, the first results could differ.
      if (last && !std::lexicographical_compare(last->begin(), last->end(), place->indices.begin(),
                                                place->indices.end())) {
        return abandon();
      }
      last = &place->indices;
      if (emit(candidate, place->path)) out_.visited = visitedBefore + position->second + 1;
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

  // The place of an element under the root: from the root down, the child to follow is the last
  // one that comes no later than the element in the application's order (a depth-first walk
  // meets an element's descendants right after it). Null when the walk would not reach it
  // within maxDepth; a child list that does not lead to it abandons the search (the children
  // or the order are not what the other says).
  const Place* placeOf(const Element& element, size_t position) {
    Element at = rootElement_;
    const Place* place = &places_.at(at);
    for (int64_t depth = 1; depth <= limits_.maxDepth; ++depth) {
      const std::vector<Element>* children = childrenOf(at);
      if (!children) return nullptr;
      size_t best = children->size();
      size_t bestPosition = 0;
      for (size_t i = 0; i < children->size(); ++i) {
        auto it = order_.find((*children)[i]);
        if (it == order_.end() || it->second > position) continue;
        if (best == children->size() || it->second > bestPosition) {
          best = i;
          bestPosition = it->second;
        }
      }
      if (best == children->size()) {
        abandon();
        return nullptr;
      }
      const Element& child = (*children)[best];
      auto known = places_.find(child);
      if (known == places_.end()) {
        Place next{place->path, place->indices};
        next.path += '.';
        appendPathIndex(next.path, best);
        next.indices.push_back(best);
        known = places_.emplace(child, std::move(next)).first;
      }
      if (bestPosition == position) return &known->second;
      at = child;
      place = &known->second;
    }
    return nullptr;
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
  Element rootElement_;
  std::unordered_map<Element, size_t, platform::ElementHash> order_;  // descendant → its place in the order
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
