#pragma once

// The protocol methods of the windows subsystem, as the dispatcher table names them.

#include "deskhand/core/dispatcher.h"
#include "deskhand/core/json.h"

namespace deskhand {

class Service;

JsonValue appWindows(Service& service, const JsonObject& params);           // app_window_state.cpp
JsonValue restoreAppWindows(Service& service, const JsonObject& params);    // app_window_state.cpp
JsonValue windowServerWindows(Service& service, const JsonObject& params);  // window_server_state.cpp
JsonValue windowCatalog(Service& service, const JsonObject& params);        // window_server_state.cpp
JsonValue captureWindow(Service& service, const JsonObject& params);        // window_capture.cpp
MainBody watchApp(Service& service, const JsonObject& params);              // window_watching.cpp

}  // namespace deskhand
