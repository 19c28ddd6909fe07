#pragma once

// A virtual display's descriptor and settings as they appear in a log entry: one form for
// every log that records display changes (the simulated desktop's and the --log trace).

#include <boost/json/object.hpp>

#include "deskhand/platform/displays.h"

namespace deskhand::platform {

const char* dispatchQueueName(DispatchQueuePriority queue);
boost::json::object virtualDisplayDescriptorJson(const VirtualDisplayDescriptor& descriptor);
boost::json::object virtualDisplaySettingsJson(const VirtualDisplaySettings& settings);

}  // namespace deskhand::platform
