#include "deskhand/remote/remote_input_state.h"

#include <mutex>

#include "deskhand/core/service.h"

namespace deskhand {

void releaseRemoteInputLocked(Service& service) {
  // Nothing can be held down until remote desktop input posts events.
  service.remoteKeys.clear();
  service.remoteButtons.clear();
  service.remotePressedClickCounts.clear();
}

void remoteInputWatchdogTick(Service& service) {
  std::lock_guard<std::mutex> lock(service.remoteInputLock);
  if (service.remoteKeys.empty() && service.remoteButtons.empty()) return;
}

}  // namespace deskhand
