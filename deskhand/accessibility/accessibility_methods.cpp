/*
 * Adds the accessibility methods and their error codes to the method table. Four handlers are
 * bound to the platform and run on the calling worker; the other two are asynchronous and receive
 * a Reply to answer through. The platform is held by reference, so it must outlive the table.
 */
#include "deskhand/accessibility/accessibility_methods.h"

#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/element_queries.h"
#include "deskhand/accessibility/text_selection.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/accessibility/accessibility_errors.h"

#include <memory>

namespace deskhand {

void registerAccessibilityMethods(MethodRegistry& methods, platform::Platform& platform) {
  methods.addErrors(kAccessibilityErrors);
  methods.add("axTree", RunsOn::callingWorker, kUnguarded, bound(platform, axTree));
  methods.add("performAXAction", RunsOn::callingWorker, kGuarded, bound(platform, performAXAction));
  methods.add("setAXValue", RunsOn::callingWorker, kGuarded, bound(platform, setAXValue));
  methods.addAsync("selectAXText", kUnguarded,
                   [&platform](const JsonObject& params, Reply reply) { selectAXText(platform, params, reply); });
  methods.add("findElements", RunsOn::callingWorker, kUnguarded, bound(platform, findElements));
  // The running waits share their looks; they live as long as the method table and their looks.
  auto waits = std::make_shared<WaitLooks>(platform);
  // The handler owns a share of waits, so the object outlives this function and one instance
  // serves every waitFor call.
  methods.addAsync("waitFor", kUnguarded,
                   [waits](const JsonObject& params, Reply reply) { waits->start(params, std::move(reply)); });
}

}  // namespace deskhand
