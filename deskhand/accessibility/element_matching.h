#pragma once

// Matching one element against an element query, and the tree walks that collect the matches
// (one query, or many queries in one walk). Internal to the element queries and waits.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/element_queries.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

using platform::Element;

// A role as a query names it: lower-cased, with the "ax" prefix.
std::string roleKey(std::string_view role);

bool containsFolded(std::string_view haystack, const std::string& lowerNeedle);

// The attributes of one element, each read at most once and only when a test needs it.
class ElementFacts {
 public:
  ElementFacts(platform::Accessibility& ax, const Element& element) : ax_(ax), element_(element) {}

  const std::string& role() { return text(role_, ax::kRole); }
  const std::string& subrole() { return text(subrole_, ax::kSubrole); }
  const std::string& title() { return text(title_, ax::kTitle); }
  const std::string& description() { return text(description_, ax::kDescription); }
  const std::string& help() { return text(help_, ax::kHelp); }

  // The tree row's label: the title, else the description, else the help text.
  const std::string& label() {
    if (!title().empty()) return title();
    if (!description().empty()) return description();
    return help();
  }

  // The whole value as text, unless the field is protected: then it is never requested.
  const std::optional<std::string>& value() {
    if (!valueRead_) {
      valueRead_ = true;
      if (!isSensitiveAXField(role(), subrole(), label())) value_ = wholeValue();
    }
    return value_;
  }

  bool enabled() {
    platform::AttributeResult result = ax_.copyAttributeValue(element_, ax::kEnabled);
    if (result.error != platform::kAXErrorSuccess) return true;  // elements without the attribute act
    if (auto* b = std::get_if<bool>(&result.value)) return *b;
    if (auto* i = std::get_if<int64_t>(&result.value)) return *i != 0;
    return true;
  }

  bool focused() { return axBool(ax_, element_, ax::kFocused); }

 private:
  const std::string& text(std::optional<std::string>& slot, const char* attribute) {
    if (!slot) slot = axString(ax_, element_, attribute);
    return *slot;
  }

  std::string wholeValue() {
    platform::AttributeResult result = ax_.copyAttributeValue(element_, ax::kValue);
    if (result.error != platform::kAXErrorSuccess) return "";
    if (auto* s = std::get_if<std::string>(&result.value)) return std::move(*s);
    if (auto* i = std::get_if<int64_t>(&result.value)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&result.value)) return *b ? "1" : "0";
    if (auto* d = std::get_if<double>(&result.value)) {
      if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15) {
        return std::to_string(static_cast<int64_t>(*d));
      }
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
      return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    return "";
  }

  platform::Accessibility& ax_;
  const Element& element_;
  std::optional<std::string> role_, subrole_, title_, description_, help_;
  bool valueRead_ = false;
  std::optional<std::string> value_;
};
// Cheap tests first: most elements are turned away by their role.
bool matches(const ElementQuery& query, ElementFacts& facts);

// What a walk reads of each element it tests against these queries, for a prefetch hint: the
// attributes their tests read of every element, and the children list. The value is among them
// when a test reads it, although a protected value is never read: the platform fetches ahead
// only values that no reader withholds.
class WalkHint {
 public:
  WalkHint() = default;
  void add(const ElementQuery& query);
  // Tells the platform that the walk is about to test these elements, found at this depth, and
  // goes on below them down to maxDepth, testing at most budget elements in all (these
  // included).
  void give(platform::Accessibility& ax, std::span<const Element> elements, int64_t depth, int64_t maxDepth,
            size_t budget) const;

 private:
  bool role_ = false, subrole_ = false, title_ = false, description_ = false, value_ = false;
  bool enabled_ = false, focused_ = false;
};

class MatchFinder final : public TreeRootVisitor {
 public:
  MatchFinder(platform::Accessibility& ax, const ElementQuery& query, const ElementQueryLimits& limits,
              ElementMatches& out)
      : ax_(ax), query_(query), limits_(limits), out_(out) {
    hint_.add(query);
  }

  void visit(const Element& root, std::string& path) override { walk(root, 0, path); }
  bool full() override { return stopped_; }
  void windowsAhead(std::span<const Element> roots) override { ahead(roots, 0); }

 private:
  void walk(const Element& element, int64_t depth, std::string& path) {
    if (stopped_) return;
    if (out_.visited >= limits_.maxVisited) {
      stop("maxVisited");
      return;
    }
    ++out_.visited;
    ElementFacts facts(ax_, element);
    if (matches(query_, facts)) {
      out_.elements.emplace_back(axTreeRow(ax_, element, path, out_.elements.storage()));
      if (out_.elements.size() >= limits_.maxResults) {
        stop("maxResults");
        return;
      }
    }
    if (depth >= limits_.maxDepth) return;
    const std::vector<Element> children = axElements(ax_, element, ax::kChildren);
    ahead(children, depth + 1);
    const size_t pathLength = path.size();
    for (size_t i = 0; i < children.size() && !stopped_; ++i) {
      path += '.';
      appendPathIndex(path, i);
      walk(children[i], depth + 1, path);
      path.resize(pathLength);
    }
  }

  void ahead(std::span<const Element> elements, int64_t depth) {
    if (out_.visited < limits_.maxVisited) {
      hint_.give(ax_, elements, depth, limits_.maxDepth, limits_.maxVisited - out_.visited);
    }
  }

  void stop(const char* reason) {
    stopped_ = true;
    out_.truncatedReason = reason;
  }

  platform::Accessibility& ax_;
  const ElementQuery& query_;
  const ElementQueryLimits& limits_;
  ElementMatches& out_;
  WalkHint hint_;
  bool stopped_ = false;
};

// One walk for many queries (the waits on one application): each element's attributes are read
// once and tested against every query still walking; each query keeps its own limits, so its
// matches and counts are those its own walk would give.
class SharedMatchFinder final : public TreeRootVisitor {
 public:
  struct Entry {
    const ElementQuery* query = nullptr;
    const ElementQueryLimits* limits = nullptr;
    ElementMatches* out = nullptr;
    bool stopped = false;
  };

  SharedMatchFinder(platform::Accessibility& ax, std::vector<Entry> entries) : ax_(ax), entries_(std::move(entries)) {
    for (const Entry& e : entries_) hint_.add(*e.query);
  }

  void visit(const Element& root, std::string& path) override { walk(root, 0, path); }
  bool full() override {
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.stopped; });
  }
  void windowsAhead(std::span<const Element> roots) override { ahead(roots, 0); }

 private:
  void walk(const Element& element, int64_t depth, std::string& path) {
    ElementFacts facts(ax_, element);
    std::optional<JsonObject> row;
    bool deeper = false;
    for (Entry& e : entries_) {
      if (e.stopped || depth > e.limits->maxDepth) continue;
      if (e.out->visited >= e.limits->maxVisited) {
        stop(e, "maxVisited");
        continue;
      }
      ++e.out->visited;
      if (matches(*e.query, facts)) {
        if (!row) row = axTreeRow(ax_, element, path);
        e.out->elements.emplace_back(*row);
        if (e.out->elements.size() >= e.limits->maxResults) {
          stop(e, "maxResults");
          continue;
        }
      }
      deeper = deeper || depth < e.limits->maxDepth;
    }
    if (!deeper) return;
    const std::vector<Element> children = axElements(ax_, element, ax::kChildren);
    ahead(children, depth + 1);
    const size_t pathLength = path.size();
    for (size_t i = 0; i < children.size() && !full(); ++i) {
      path += '.';
      appendPathIndex(path, i);
      walk(children[i], depth + 1, path);
      path.resize(pathLength);
    }
  }

  // As far as the query that goes furthest still walks.
  void ahead(std::span<const Element> elements, int64_t depth) {
    int64_t maxDepth = -1;
    size_t budget = 0;
    for (const Entry& e : entries_) {
      if (e.stopped || depth > e.limits->maxDepth || e.out->visited >= e.limits->maxVisited) continue;
      maxDepth = std::max(maxDepth, e.limits->maxDepth);
      budget = std::max(budget, e.limits->maxVisited - e.out->visited);
    }
    if (maxDepth >= depth) hint_.give(ax_, elements, depth, maxDepth, budget);
  }

  static void stop(Entry& e, const char* reason) {
    e.stopped = true;
    e.out->truncatedReason = reason;
  }

  platform::Accessibility& ax_;
  std::vector<Entry> entries_;
  WalkHint hint_;
};
}  // namespace deskhand
