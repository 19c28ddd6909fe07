// Temporary: an empty demo desktop until the real one lands on the simulator's branch.
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

World demoWorld() { return World{}; }

}  // namespace deskhand::sim
