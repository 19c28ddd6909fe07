#include "deskhand/platform/sim/sim_accessibility.h"
namespace deskhand::sim {
std::optional<NodeId> simElementNode(const platform::Element&) { return std::nullopt; }
}
