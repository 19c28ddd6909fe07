#pragma once

// The protocol methods of input and focus.

#include "deskhand/core/json.h"

namespace deskhand {

class Service;

JsonValue interactionSnapshotMethod(Service& service, const JsonObject& params);
JsonValue postKey(Service& service, const JsonObject& params);
JsonValue postScroll(Service& service, const JsonObject& params);
JsonValue postMouse(Service& service, const JsonObject& params);
JsonValue bringToFront(Service& service, const JsonObject& params);
JsonValue restoreFront(Service& service, const JsonObject& params);

}  // namespace deskhand
