#pragma once

// Finds done with the application's help. Where the backend can list the elements under a root
// that may have a query's role, subrole or focus (Accessibility::matchCandidates), only those
// are read: each is tested with the walk's own matching and placed through its parents and
// their children, so the answer is the one the walk gives (the same elements, rows, paths,
// order, depth and result limits, and "maxVisited" whenever the walk would have stopped there).
// Internal to the element queries and waits.

#include <optional>

#include "deskhand/accessibility/element_queries.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// What of a query the application can narrow by; nullopt when nothing (the walk is used).
std::optional<platform::CandidateFilter> candidateFilterFor(const ElementQuery& query);

// The find done with the application's help, through ax (the caller's watch on
// platform.accessibility). nullopt when the application cannot help or its answer cannot be
// made the walk's (the caller walks instead). Throws what the walk's roots throw.
std::optional<ElementMatches> findWithCandidates(platform::Platform& platform, platform::Accessibility& ax,
                                                 const platform::RunningApplication& app, const ElementQuery& query,
                                                 const JsonObject& scope, const ElementQueryLimits& limits);

}  // namespace deskhand
