#pragma once

// The method dispatcher: the single entry from the request loop into the methods.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/queues.h"
#include "deskhand/core/reply.h"

namespace deskhand {

// Runs one request: the row named by "method" with the object "params" (an empty object when
// it is missing or not one), and answers through reply: at once, or later for a row that
// waits. A guarded row first asks the window guard; a main-thread row runs its body on
// mainThread and waits for it. A failure is a ServiceError (or any exception whose what() is
// the message), code 404 "Unknown method NAME" when no row has the name.
void dispatch(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request, Reply reply);
// The same for a quick row (MethodRow::quick: unguarded, answered on the calling thread),
// without the machinery of a later answer: its outcome, as dispatch would give it.
RequestOutcome dispatchQuick(const MethodRow& row, const JsonObject& request);
// handle, waiting for the answer: throws what the method failed with. A row that waits runs its
// continuations on the main loop, which must be running on another thread; only for rows that
// leave nothing running after their answer (a capture's late completion does: give those a
// scheduler that outlives them, below).
JsonValue handle(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request);
// The same with the continuations on scheduler.
JsonValue handle(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request,
                 Scheduler& scheduler);

}  // namespace deskhand
