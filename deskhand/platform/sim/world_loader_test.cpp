/*
 * Checks how JSON world text becomes a World and how a World is written back out as JSON. Most
 * texts go through worldFrom, which parses the JSON and hands it to parseWorld; errorOf takes the
 * same path but turns a thrown WorldError into its message, so refusals can be compared as plain
 * strings. The file test goes through loadWorldFile instead, because its messages carry the path
 * and the reason a read failed. The dump tests send worlds through worldToJson, and
 * expectRoundTrip reads the result back and dumps it again. The tests share no state, but the
 * steps inside the file test reuse one temporary file and depend on their order.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {
namespace {

namespace json = boost::json;

// The second argument is the source name put into messages, which is why the expected texts below
// begin with "deskhand: world.json: ". Malformed JSON throws from json::parse before parseWorld is
// reached, and that exception is not a WorldError.
World worldFrom(const std::string& text) { return parseWorld(json::parse(text), "world.json"); }

// Catches WorldError alone, so a JSON syntax error in a test's own text escapes and fails the test
// instead of being compared.
std::string errorOf(const std::string& text) {
  try {
    worldFrom(text);
  } catch (const WorldError& e) {
    return e.message;
  }
  // A marker that no row expects, so a world that is wrongly accepted shows up as a mismatch.
  return "(no error)";
}

// One row: a world text and the complete message it must produce, prefix and JSON pointer
// included.
struct BadWorld {
  const char* world;
  const char* message;
};

// Reading stops at the first failure, so a row can check only one message. The whole text is
// compared, which means that rewording a message in the parser also needs a change here.
TEST(WorldLoader, RejectsEveryBadMemberWithItsPointer) {
  // A pointer ends at the offending value, or at the member that should have been there:
  // {"pointer": {"x": 1}} reports /pointer/y. For the whole value, as with [], the pointer part is
  // dropped. A slash inside a name is escaped, so the pasteboard a/b appears as a~1b.
  const BadWorld cases[] = {
      {R"([])", "deskhand: world.json: expected a JSON object"},
      {R"({"trusted": 1})", "deskhand: world.json: /trusted: expected true or false"},
      {R"({"bogus": 1})", "deskhand: world.json: /bogus: unknown member of a world"},
      {R"({"osVersion": "15"})", "deskhand: world.json: /osVersion: expected a version \"major.minor\" or \"major.minor.patch\""},
      {R"({"osVersion": "15.x"})", "deskhand: world.json: /osVersion: expected a version \"major.minor\" or \"major.minor.patch\""},
      {R"({"pointer": {"x": 1}})", "deskhand: world.json: /pointer/y: expected a number"},
      {R"({"pointer": [1, 2]})", "deskhand: world.json: /pointer: expected {\"x\", \"y\"} or null"},
      {R"({"frontmost": 7})", "deskhand: world.json: /frontmost: expected the pid of one of the apps, or null"},
      {R"({"doubleClickInterval": "fast"})", "deskhand: world.json: /doubleClickInterval: expected a number"},
      {R"({"privateFunctions": {"dlopen": true}})",
       "deskhand: world.json: /privateFunctions/dlopen: expected one of CGEventSetWindowLocation, "
       "_SLPSSetFrontProcessWithOptions, SLPSPostEventRecordTo, GetProcessForPID, _AXUIElementGetWindow"},
      {R"({"privateFunctions": {"GetProcessForPID": "no"}})",
       "deskhand: world.json: /privateFunctions/GetProcessForPID: expected true or false"},
      {R"({"failEventCreation": ["keyboard", "touch"]})",
       "deskhand: world.json: /failEventCreation/1: expected \"keyboard\", \"mouse\", \"scroll\" or \"pointerProbe\""},
      {R"({"apps": [{"name": "x"}]})", "deskhand: world.json: /apps/0/pid: expected the app's process id"},
      {R"({"apps": [{"pid": "101"}]})",
       "deskhand: world.json: /apps/0/pid: expected a process id (an integer from 1 to 2147483647)"},
      {R"({"apps": [{"pid": 1.5}]})",
       "deskhand: world.json: /apps/0/pid: expected a process id (an integer from 1 to 2147483647)"},
      {R"({"apps": [{"pid": 1}, {"pid": 1}]})", "deskhand: world.json: /apps/1/pid: expected a pid no other app has"},
      {R"({"apps": [{"pid": 1, "frontSwitch": "later"}]})",
       "deskhand: world.json: /apps/0/frontSwitch: expected \"accept\", \"refuse\", \"slow\" or \"never\""},
      {R"({"apps": [{"pid": 1, "observerError": 1e20}]})",
       "deskhand: world.json: /apps/0/observerError: expected an error code (a 32-bit integer)"},
      {R"({"apps": [{"pid": 1, "ax": {"windows": [{"title": 3}]}}]})",
       "deskhand: world.json: /apps/0/ax/windows/0/title: expected a string"},
      {R"({"apps": [{"pid": 1, "ax": {"windows": [{"children": [{"popups": []}]}]}}]})",
       "deskhand: world.json: /apps/0/ax/windows/0/children/0/popups: expected only on the application element"},
      {R"({"apps": [{"pid": 1, "ax": {"children": [{"ref": "nowhere"}]}}]})",
       "deskhand: world.json: /apps/0/ax/children/0/ref: expected the id of an element (no element is named \"nowhere\")"},
      {R"({"apps": [{"pid": 1, "ax": {"focusedWindow": "w"}}]})",
       "deskhand: world.json: /apps/0/ax/focusedWindow: expected the id of an element (no element is named \"w\")"},
      {R"({"apps": [{"pid": 1, "ax": {"id": "a", "children": [{"id": "a"}]}}]})",
       "deskhand: world.json: /apps/0/ax/children/0/id: expected an id no other element has (\"a\" is taken)"},
      {R"({"apps": [{"pid": 1, "ax": {"value": [1]}}]})",
       "deskhand: world.json: /apps/0/ax/value: expected a string, number or bool"},
      {R"({"apps": [{"pid": 1, "ax": {"position": [1]}}]})", "deskhand: world.json: /apps/0/ax/position: expected [x, y]"},
      {R"({"apps": [{"pid": 1, "ax": {"size": [1, "2"]}}]})", "deskhand: world.json: /apps/0/ax/size/1: expected a number"},
      {R"({"apps": [{"pid": 1, "ax": {"selectedTextRange": [1.5, 2]}}]})",
       "deskhand: world.json: /apps/0/ax/selectedTextRange/0: expected an integer"},
      {R"({"apps": [{"pid": 1, "ax": {"windowNumber": -1}}]})",
       "deskhand: world.json: /apps/0/ax/windowNumber: expected an integer from 0 to 4294967295"},
      {R"({"apps": [{"pid": 1, "ax": {"attributes": {"AXThing": {"point": [1, 2], "size": [3, 4]}}}}]})",
       "deskhand: world.json: /apps/0/ax/attributes/AXThing: expected a string, number, bool or one of {\"point\"}, "
       "{\"size\"}, {\"range\"}, {\"element\"}, {\"elements\"}, {\"strings\"}, {\"error\"}"},
      {R"({"apps": [{"pid": 1, "ax": {"attributes": {"AXThing": {"elements": ["x"]}}}}]})",
       "deskhand: world.json: /apps/0/ax/attributes/AXThing/elements/0: expected the id of an element (no element is "
       "named \"x\")"},
      {R"({"apps": [{"pid": 1, "ax": {"attributes": {"AXThing": {"error": 0}}}}]})",
       "deskhand: world.json: /apps/0/ax/attributes/AXThing/error: expected a non-zero error code"},
      {R"({"apps": [{"pid": 1, "ax": {"actions": {"code": 1}}}]})",
       "deskhand: world.json: /apps/0/ax/actions: expected an array of action names or {\"error\": code}"},
      {R"({"apps": [{"pid": 1, "ax": {"settable": {"AXValue": true}}}]})",
       "deskhand: world.json: /apps/0/ax/settable/AXValue: expected an error code (a 32-bit integer)"},
      {R"({"apps": [{"pid": 1, "ax": {"setResults": []}}]})",
       "deskhand: world.json: /apps/0/ax/setResults: expected an object name -> error code"},
      {R"({"apps": [{"pid": 1, "ax": {"selectionReadBack": "sometimes"}}]})",
       "deskhand: world.json: /apps/0/ax/selectionReadBack: expected \"exact\", \"none\" or [location, length]"},
      {R"({"apps": [{"pid": 1, "ax": {"rol": "AXButton"}}]})", "deskhand: world.json: /apps/0/ax/rol: unknown member of an element"},
      {R"({"processes": [{"pid": 0}]})",
       "deskhand: world.json: /processes/0/pid: expected a process id (an integer from 1 to 2147483647)"},
      {R"({"windows": [{"bounds": {"x": 1, "y": 2, "w": 3}}]})", "deskhand: world.json: /windows/0/bounds/h: expected a number"},
      {R"({"windows": [{"bounds": "broken"}]})",
       "deskhand: world.json: /windows/0/bounds: expected {\"x\", \"y\", \"w\", \"h\"} or \"malformed\""},
      {R"({"windows": [{"capture": {"scale": 0}}]})", "deskhand: world.json: /windows/0/capture/scale: expected a number above 0"},
      {R"({"windows": [{"capture": {"error": {"domain": "d", "code": 1}}}]})",
       "deskhand: world.json: /windows/0/capture/error/message: expected a member of the error"},
      {R"({"shareableContentError": {"domain": "d", "code": "1", "message": "m"}})",
       "deskhand: world.json: /shareableContentError/code: expected an integer"},
      {R"({"pasteboards": {"general": [[{"type": "t", "base64": "***"}]]}})",
       "deskhand: world.json: /pasteboards/general/0/0/base64: expected base64 text"},
      {R"({"pasteboards": {"general": [[{"text": "x"}]]}})",
       "deskhand: world.json: /pasteboards/general/0/0/type: expected a type identifier"},
      {R"({"pasteboards": {"a/b": [{}]}})",
       "deskhand: world.json: /pasteboards/a~1b/0: expected an item: an array of representations"},
      {R"({"displays": {"online": [1, -2]}})",
       "deskhand: world.json: /displays/online/1: expected an integer from 0 to 4294967295"},
      {R"({"displays": {"models": {"main": 1}}})",
       "deskhand: world.json: /displays/models/main: expected a display id (a decimal number) as the member name"},
      {R"({"displays": {"virtual": "maybe"}})",
       "deskhand: world.json: /displays/virtual: expected \"available\", \"missing\", \"throws\", \"create-fails\" or "
       "\"apply-fails\""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed world text tells
  // which row it was, since all rows fail on this same line.
  for (const BadWorld& c : cases) EXPECT_EQ(errorOf(c.world), c.message) << c.world;
}

// Pins what a world file may leave out. Even {} has a "general" pasteboard and one online display
// with id 1.
TEST(WorldLoader, DefaultsGiveAnEmptyTrustedDesktop) {
  World world = worldFrom("{}");
  EXPECT_TRUE(world.trusted);
  EXPECT_EQ(world.osVersion.major, 15);
  EXPECT_EQ(world.osVersion.minor, 0);
  // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(world.pointer, (Point{0, 0}));
  // frontmost is optional, so false here means that no app is in front.
  EXPECT_FALSE(world.frontmost);
  EXPECT_EQ(world.doubleClickInterval, 0.5);
  // With no "privateFunctions" member this function counts as found; a world has to switch it off
  // explicitly.
  EXPECT_TRUE(world.privateFunctionFound("GetProcessForPID"));
  EXPECT_TRUE(world.apps.empty());
  EXPECT_EQ(world.pasteboards.count("general"), 1u);
  EXPECT_EQ(world.displays.online, (std::vector<uint32_t>{1}));
  EXPECT_EQ(world.displays.nextVirtualId, 100u);
}

// An element without an id is named from the app's pid and its place: 101:app for the application
// element, then w, a or p with an index for entries of "windows", "children" and "popups", then a
// dot and an index for each level below. An id replaces the element's own name but not the path
// beneath it, so the second child of "mid" is 101:w0.1.1.
TEST(WorldLoader, NamesElementsByPositionWhenTheyHaveNoId) {
  World world = worldFrom(R"({"apps": [{"pid": 101, "name": "Ed", "ax": {
      "windows": [{"children": [{}, {"id": "mid", "children": [{}, {}]}, {}]}],
      "children": [{"role": "AXMenu"}],
      "popups": [{"children": [{}]}]}}]})");
  for (const char* name : {"101:app", "101:w0", "101:w0.0", "mid", "101:w0.1.1", "101:w0.2", "101:a0", "101:p0",
                           "101:p0.0"}) {
    EXPECT_TRUE(world.elementNamed(name)) << name;
  }
  // The id found by name is also the index into world.elements.
  NodeId app = *world.elementNamed("101:app");
  // The "ax" object gives neither role nor title: the role follows from being the application
  // element, the title from the app's name "Ed".
  EXPECT_EQ(world.elements[app].attributes.at("AXRole"), TypedValue(std::string("AXApplication")));
  EXPECT_EQ(world.elements[app].attributes.at("AXTitle"), TypedValue(std::string("Ed")));
  // Both sides are optional, and two empty ones would compare equal, so this line leans on the
  // loop above having found "mid".
  EXPECT_EQ(world.elements[*world.elementNamed("101:w0.1.1")].parent, world.elementNamed("mid"));
  EXPECT_FALSE(world.elements[app].parent);
}

// App 1 names "field" in three ways before app 2 defines it: as focusedElement, as a {"ref"} child
// and in an attribute's element list. That works because ids are resolved only after everything
// has been read. The 1:w0 in the list shows that names made from positions can be referred to as
// well.
TEST(WorldLoader, ResolvesReferencesDefinedLaterInTheFile) {
  World world = worldFrom(R"({"apps": [
      {"pid": 1, "ax": {"focusedElement": "field", "windows": [{"children": [{"ref": "field"}]}],
                        "attributes": {"AXExtra": {"elements": ["field", "1:w0"]}}}},
      {"pid": 2, "ax": {"windows": [{"children": [{"id": "field"}]}]}}]})");
  NodeId field = *world.elementNamed("field");
  NodeId app1 = world.apps[0].axElement;
  EXPECT_EQ(world.elements[app1].attributes.at("AXFocusedUIElement"), TypedValue(ElementRef{field}));
  // std::get throws if the attribute holds another kind of value, which also fails the test.
  auto children = std::get<ElementList>(world.elements[*world.elementNamed("1:w0")].attributes.at("AXChildren"));
  // A {"ref"} entry gives the id of the one existing element; no second element is made for it.
  EXPECT_EQ(children.nodes, std::vector<NodeId>{field});
  // The referenced element keeps the parent it is defined under.
  EXPECT_EQ(world.elements[field].parent, world.elementNamed("2:w0"));
}

// Takes one path through four states in order: broken JSON, valid JSON with a wrong value, a good
// world, and no file.
TEST(WorldLoader, ReadsFilesAndReportsUnreadableOnes) {
  std::string path = ::testing::TempDir() + "/world_loader_test.json";
  {
    // The inner block ends the stream's life, which flushes and closes the file before
    // loadWorldFile opens it.
    std::ofstream out(path);
    // The comma after "x": 1 is left out on the third line of the text, the line the message has
    // to name.
    out << "{\n  \"trusted\": false,\n  \"pointer\": {\"x\": 1 \"y\": 2}\n}\n";
  }
  try {
    loadWorldFile(path);
    // FAIL returns from the test function, so the later steps do not run once a bad file has been
    // accepted.
    FAIL() << "no error";
  } catch (const WorldError& e) {
    EXPECT_EQ(e.message.rfind("deskhand: " + path + ": not valid JSON at line 3,", 0), 0u) << e.message;
  }
  {
    std::ofstream out(path);
    out << R"({"trusted": false, "apps": [{"pid": 5, "ax": {"windowNumber": "x"}}]})";
  }
  try {
    loadWorldFile(path);
    FAIL() << "no error";
  } catch (const WorldError& e) {
    // The file's path takes the place that world.json has in the other tests; the pointer and the
    // expectation read the same.
    EXPECT_EQ(e.message, "deskhand: " + path + ": /apps/0/ax/windowNumber: expected an integer from 0 to 4294967295");
  }
  {
    std::ofstream out(path);
    out << R"({"trusted": false})";
  }
  // The default is true, so false can only have come from the file.
  EXPECT_FALSE(loadWorldFile(path).trusted);
  // Removing the file both cleans up and sets the stage for the last step, which needs the path to
  // be missing.
  std::remove(path.c_str());
  try {
    loadWorldFile(path);
    FAIL() << "no error";
  } catch (const WorldError& e) {
    EXPECT_EQ(e.message, "deskhand: " + path + ": cannot be read (No such file or directory)");
  }
}

// Reading a dump back gives the same world, dumped again identically.
void expectRoundTrip(const World& world) {
  // Two dumps are compared, not two worlds, so the check covers what worldToJson writes. Comparing
  // serialized text makes the order of members count too.
  json::object first = worldToJson(world);
  World again = parseWorld(first, "dump");
  json::object second = worldToJson(again);
  EXPECT_EQ(json::serialize(first), json::serialize(second));
}

// Goes from the plain defaults over the demo world to a text that sets many members away from
// their defaults.
TEST(WorldLoader, DumpRoundTrips) {
  expectRoundTrip(worldFrom("{}"));
  expectRoundTrip(demoWorld());
  // Mixes nulls, error objects, a reference from a window to 7:a0 among the app's children, and
  // window members of odd types, such as a pid of 7.5 and a layer of [], which must be read
  // without an error.
  expectRoundTrip(worldFrom(R"({
      "trusted": false, "osVersion": "14.6.1", "pointer": null, "doubleClickInterval": 0.25,
      "privateFunctions": {"_AXUIElementGetWindow": false}, "failEventCreation": ["mouse"], "monitorRefused": true,
      "apps": [{"pid": 7, "bundleId": "b", "frontSwitch": "slow", "observerError": -25204, "hidden": true,
                "ax": {"title": "T", "focusedWindow": "win",
                       "windows": [{"id": "win", "windowNumber": 9, "minimized": true,
                                    "children": [{"value": 1.5, "dead": true}, {"ref": "7:a0"}],
                                    "attributes": {"AXTitle": 3, "AXPosition": {"size": [1, 2]}, "AXParent": {"error": -25212}}}],
                       "children": [{"role": "AXMenu", "actions": {"error": -25205}, "settable": {"AXValue": -25200},
                                     "actionResults": {"AXPress": -25204}, "setResults": {"AXValue": -25200},
                                     "selectionReadBack": [3, 0]}],
                       "popups": [{"selectionReadBack": "none"}]}}],
      "processes": [{"pid": 8, "executablePath": "/bin/helper"}],
      "windows": [{"id": "nine", "pid": 7.5, "owner": null, "layer": [], "onScreen": 1, "bounds": "malformed",
                   "desktopElement": true,
                   "capture": {"shareable": false, "hang": true, "deliveredSize": [10, 20],
                               "error": {"domain": "SC", "code": -3801, "message": "denied"}}}],
      "shareableContentError": {"domain": "SC", "code": 1, "message": "no"},
      "pasteboards": {"general": [[{"type": "a", "base64": "/w=="}, {"type": "b", "text": "é"}, {"type": "c"}]], "find": []},
      "displays": {"online": null, "models": {"3": 7}, "virtual": "apply-fails", "nextVirtualId": 5}})"));
}

// The form in the dump depends on the bytes, not on how the world spelled them: both
// representations are given as base64, yet the second comes back as the text "hi".
TEST(WorldLoader, DumpWritesBinaryAsBase64AndTextAsText) {
  World world = worldFrom(R"({"pasteboards": {"general": [[{"type": "a", "base64": "/w=="}, {"type": "b", "base64": "aGk="}]]}})");
  json::object dump = worldToJson(world);
  // This refers into dump, which therefore has to stay alive. Index 0 is the pasteboard's first
  // item, itself an array of representations.
  const auto& reps = dump.at("pasteboards").at("general").at(0).as_array();
  EXPECT_EQ(reps.at(0).at("base64"), "/w==");
  EXPECT_EQ(reps.at(1).at("text"), "hi");
}

// Fixes the parts of the demo world that must stay. The app count is a lower bound, so apps can be
// added without a change here.
TEST(WorldLoader, DemoWorldHasARealDesktop) {
  World world = demoWorld();
  EXPECT_GE(world.apps.size(), 4u);
  EXPECT_TRUE(world.elementNamed("login.password"));
  EXPECT_TRUE(world.elementNamed("editor.contextMenu"));
  EXPECT_FALSE(world.processes.empty());
  // An optional equals a plain value only when it holds that value, so this also checks that there
  // is a front app.
  EXPECT_EQ(world.frontmost, 202);
}

}  // namespace
}  // namespace deskhand::sim
