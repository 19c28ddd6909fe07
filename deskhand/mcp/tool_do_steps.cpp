/*
 * Runs a list of other tools as one call and gathers their answers into one. doSteps checks the
 * whole list, then runStep runs one step as an inner call whose finish callback records the answer
 * and starts the next. After the last step or a failed one, takePicture runs the screenshot tool
 * the same way and finishSteps assembles the result. The callbacks share one StepsRun, which needs
 * no lock because a step starts after the one before it has answered.
 */
#include <boost/json/serialize.hpp>

#include "deskhand/mcp/json_schema.h"
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// Compared with the name of each step's tool, so that a list cannot contain another list.
constexpr std::string_view kName = "do_steps";

// What a list of steps has gathered while it runs: one record per step that ran, and the
// pictures the steps answered with (a screenshot step), kept for the one answer at the end.
struct StepsRun {
  JsonArray steps;
  JsonArray images;
  // One numbered entry per step that ran, such as "2. click FAILED: ...", for the text of the
  // final answer.
  std::string lines;
};

// The text blocks of a tool's answer, joined.
std::string answerText(const JsonObject& result) {
  std::string out;
  if (const JsonValue* content = result.if_contains("content"); content && content->is_array()) {
    for (const JsonValue& block : content->get_array()) {
      if (!block.is_object() || member(block.get_object(), "type") != "text") continue;
      if (!out.empty()) out += "\n";
      out += member(block.get_object(), "text");
    }
  }
  return out;
}

// failed is the index of the failed step counted from 0, or empty when all ran. picture may hold
// "image" and "windowId" and is empty when none was taken; pictureNote then says why, unless the
// caller asked for none.
void finishSteps(const CallPtr& call, const std::shared_ptr<StepsRun>& run, std::optional<size_t> failed,
                 JsonObject picture, std::string pictureNote) {
  const size_t total = call->args().at("steps").as_array().size();
  std::string head;
  if (failed) {
    // Texts count from 1 and the structured result from 0: a failure at index 1 of 4 reads "Step 2
    // of 4", with completed 1 and failedIndex 1. runStep adds the failed step's record before it
    // comes here, so the last record names the failed tool.
    head = "Step " + std::to_string(*failed + 1) + " of " + std::to_string(total) + " (" +
        std::string(member(run->steps.back().as_object(), "tool")) + ") failed; " +
        (*failed + 1 < total ? "the steps after it did not run." : "it was the last step.");
  } else {
    head = "All " + counted(total, "step", "steps") + " done.";
  }
  JsonArray content;
  content.emplace_back(JsonObject{{"type", "text"}, {"text", head + "\n" + run->lines + pictureNote}});
  for (JsonValue& image : run->images) content.emplace_back(std::move(image));
  if (JsonValue* image = picture.if_contains("image")) content.emplace_back(std::move(*image));
  // Moves the records out of run, so the head text, which reads the last of them, has to be built
  // first.
  JsonObject structured{{"completed", static_cast<int64_t>(failed ? *failed : total)}, {"steps", std::move(run->steps)}};
  if (failed) structured["failedIndex"] = static_cast<int64_t>(*failed);
  if (JsonValue* windowId = picture.if_contains("windowId")) structured["screenshotWindowId"] = *windowId;
  JsonObject result;
  result.emplace("content", std::move(content));
  result.emplace("structuredContent", std::move(structured));
  if (failed) result.emplace("isError", true);
  call->finish(std::move(result));
}

// The one picture of the end (or of the failure): the window the "screenshot" argument names,
// else the front application's main window.
void takePicture(const CallPtr& call, const std::shared_ptr<StepsRun>& run, std::optional<size_t> failed) {
  const JsonValue* asked = call->args().if_contains("screenshot");
  // An explicit false turns the picture off; true and an absent argument both lead to the front
  // application.
  if (asked && asked->is_bool() && !asked->get_bool()) return finishSteps(call, run, failed, {}, "");
  auto shoot = [call, run, failed](JsonObject args) {
    const Tool* screenshot = findTool("screenshot");
    auto picture = call->inner(std::move(args), [call, run, failed](JsonObject result) {
      JsonObject taken;
      // A failed screenshot adds a note and does not change the outcome of the steps.
      if (result.contains("isError")) return finishSteps(call, run, failed, {}, "\nNo screenshot: " + answerText(result));
      for (JsonValue& block : result["content"].as_array()) {
        // Moving the block out leaves null in the array, which answerText skips when it reads the
        // same result below.
        if (member(block.as_object(), "type") == "image") taken["image"] = std::move(block);
      }
      if (const JsonValue* s = result.if_contains("structuredContent")) taken["windowId"] = s->at("windowId");
      finishSteps(call, run, failed, std::move(taken), "\nScreenshot: " + answerText(result));
    });
    screenshot->run(picture);
  };
  if (asked && asked->is_object()) return shoot(asked->get_object());
  call->method("frontmostApp", {}, [call, run, failed, shoot](CallOutcome front) {
    const JsonObject* app = front.ok() ? front.result->if_object() : nullptr;
    if (!app || !app->contains("pid")) return finishSteps(call, run, failed, {}, "\nNo screenshot: no application is in front.");
    shoot(JsonObject{{"pid", app->at("pid")}});
  });
}

void runStep(const CallPtr& call, const std::shared_ptr<StepsRun>& run, size_t index) {
  const JsonArray& steps = call->args().at("steps").as_array();
  // An index one past the last step means that all of them succeeded.
  if (index == steps.size()) return takePicture(call, run, std::nullopt);
  // A cancellation seen between steps ends the call at once, without a picture or the records
  // gathered so far.
  if (call->cancelled()) return call->fail("Cancelled.");
  const JsonObject& step = steps[index].as_object();
  const std::string name(member(step, "tool"));
  JsonObject arguments;
  // Copied, since the outer call's arguments are const and are read again for later steps and the
  // final count. Null arguments leave the object empty, matching the check in doSteps.
  if (const JsonValue* a = step.if_contains("arguments"); a && a->is_object()) arguments = a->get_object();
  auto inner = call->inner(std::move(arguments), [call, run, index, name](JsonObject result) {
    const bool failed = result.contains("isError");
    // Taken before the content blocks are moved out below.
    const std::string said = answerText(result);
    JsonObject record{{"tool", name}, {"isError", failed}, {"text", said}};
    if (JsonValue* s = result.if_contains("structuredContent")) record["result"] = std::move(*s);
    if (JsonValue* content = result.if_contains("content"); content && content->is_array()) {
      for (JsonValue& block : content->get_array()) {
        // Pictures are kept for the content of the final answer; the step's record has its text
        // and structured result but no image data.
        if (block.is_object() && member(block.get_object(), "type") == "image") run->images.emplace_back(std::move(block));
      }
    }
    run->steps.emplace_back(std::move(record));
    run->lines += std::to_string(index + 1) + ". " + name + (failed ? " FAILED: " : ": ") + said + "\n";
    if (failed) return takePicture(call, run, index);
    // The next step starts inside this callback, so steps that answer at once nest on the stack;
    // the schema's limit of 50 steps bounds the depth.
    runStep(call, run, index + 1);
  });
  // doSteps has already found this tool, so the pointer is not null.
  findTool(name)->run(inner);
}

// Every step is checked before any runs: a known tool (not a list of steps itself) with
// arguments its schema accepts.
void doSteps(const CallPtr& call) {
  const JsonArray& steps = call->args().at("steps").as_array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const JsonObject& step = steps[i].as_object();
    const std::string name(member(step, "tool"));
    const std::string where = "Step " + std::to_string(i + 1) + " (" + name + ")";
    const Tool* tool = findTool(name);
    if (!tool || tool->name == kName) {
      return call->fail(where + ": there is no such tool to run as a step; nothing ran. tools/list names them.");
    }
    // Missing and null arguments are both checked as an empty object, so a tool with required
    // arguments is refused here.
    JsonValue arguments = JsonObject{};
    if (const JsonValue* a = step.if_contains("arguments"); a && !a->is_null()) arguments = *a;
    // runStep calls the tool's run directly, so the step's arguments are held against its schema
    // here. Checking the full list first keeps a bad step 5 from leaving steps 1 to 4 done.
    if (auto problem = schemaViolation(toolInputSchema(*tool), arguments)) {
      return call->fail(where + ": invalid arguments: " + *problem + "; nothing ran.");
    }
  }
  runStep(call, std::make_shared<StepsRun>(), 0);
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "steps": {"type": "array", "minItems": 1, "maxItems": 50, "description": "The tool calls to make, in order.",
    "items": {"type": "object", "properties": {
      "tool": {"type": "string", "minLength": 1, "description": "A tool's name (any but do_steps)."},
      "arguments": {"type": "object", "description": "Its arguments, as the tool takes them."}},
    "required": ["tool"], "additionalProperties": false}},
  "screenshot": {"type": ["object", "boolean"], "description": "The picture taken at the end, or at the failure: the screenshot tool's arguments (default: the front application's main window); false for none."}
  }, "required": ["steps"], "additionalProperties": false})";

// failedIndex and screenshotWindowId are not required, because they appear only after a failure
// and with a picture.
constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
  "completed": {"type": "integer"}, "failedIndex": {"type": "integer"}, "screenshotWindowId": {"type": "integer"},
  "steps": {"type": "array", "items": {"type": "object", "properties": {"tool": {"type": "string"},
    "isError": {"type": "boolean"}, "text": {"type": "string"}, "result": {"type": "object"}},
    "required": ["tool", "isError", "text"]}}}, "required": ["completed", "steps"]})";

}  // namespace

// clang-format off
extern const Tool kDoStepsTool{
    "do_steps", "Do several steps",
    "Runs a list of tool calls in order, all checked before the first runs, and stops at the first that fails "
    "(\"failedIndex\", counted from 0). Answers with every step's result and one screenshot at the end or at the "
    "failure. Saves a round trip per step when you know what comes next.",
    kInputSchema, kOutputSchema, false, true, false, doSteps};
// clang-format on

}  // namespace deskhand::mcp
