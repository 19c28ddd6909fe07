// Application targeting and accessibility through the built program: the inventory methods,
// tree snapshots, actions, values and text selection against a world file, with what the
// simulated desktop saw on its log.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

// as_object throws when the text is not a JSON object, so a mistyped expectation fails its test
// instead of comparing as something else.
json::object parseObject(const std::string& text) { return json::parse(text).as_object(); }

// The tests name children by position, so their order matters: w0 is the dialog, w0.0 the
// username, w0.1 the password, w0.2 the code, w0.3 the button and w0.4 the note. The code field
// has a plain text role and only its description marks it as a one-time code. The two Editors
// share bundle ID and name and differ only in path and pid.
const char* kSignInWorld = R"({
  "frontmost": 303,
  "apps": [
    {"pid": 303, "bundleId": "com.example.SecureLogin", "name": "Secure Login",
     "bundlePath": "/Applications/Secure Login.app", "ax": {"windows": [
      {"id": "dialog", "role": "AXWindow", "title": "Sign In", "position": [520, 300], "size": [420, 320],
       "children": [
        {"id": "username", "role": "AXTextField", "title": "Username", "value": "alex@example.com",
         "settable": ["AXValue", "AXFocused", "AXSelectedTextRange"]},
        {"id": "password", "role": "AXSecureTextField", "title": "Password", "value": "correct horse",
         "settable": ["AXValue", "AXFocused", "AXSelectedTextRange"]},
        {"id": "code", "role": "AXTextField", "description": "One-time code", "value": "424242",
         "settable": ["AXValue", "AXFocused", "AXSelectedTextRange"]},
        {"id": "signIn", "role": "AXButton", "title": "Sign In", "actions": ["AXPress"],
         "position": [800, 570], "size": [100, 28]},
        {"id": "note", "role": "AXTextField", "title": "Note", "value": "pay", "selectionReadBack": "none",
         "settable": ["AXSelectedTextRange"]}
      ]}]}},
    {"pid": 500, "bundleId": "com.example.Editor", "name": "Editor", "bundlePath": "/Applications/Editor.app"},
    {"pid": 501, "bundleId": "com.example.Editor", "name": "Editor", "bundlePath": "/Volumes/Old/Editor.app"}
  ],
  "windows": [{"id": 401, "pid": 303, "layer": 0, "onScreen": true, "title": "Sign In",
               "bounds": {"x": 520, "y": 300, "w": 420, "h": 320}}]
})";

class AccessibilityProtocol : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts its own process on this
  // world, and changes made by one test do not reach the next.
  ServiceProcess service{{.worldJson = kSignInWorld}};

  // A failed call is reported with its whole response but does not stop the test. The lookup of
  // "result" then yields null, on which a later at() throws.
  json::value result(const std::string& method, json::object params) {
    json::object response = service.call(method, std::move(params));
    EXPECT_EQ(response["ok"], true) << json::serialize(response);
    return response["result"];
  }
  // Reading also clears, so each call returns only what was logged since the one before. A test
  // that needs the entries twice has to keep the returned array.
  json::array log() { return service.control({{"op", "log"}, {"clear", true}})["entries"].as_array(); }
};

TEST_F(AccessibilityProtocol, ProtectedValuesAreNeverRequested) {
  // Drops whatever was logged before this point, so that the reads examined below come from the
  // axTree call.
  log();
  json::value tree = result("axTree", {{"app", "secure login"}, {"maxElements", 50}, {"maxDepth", 5}});
  std::set<std::string> redacted;
  for (const auto& row : tree.at("elements").as_array()) {
    if (row.at("valueRedacted") == true) {
      EXPECT_EQ(row.at("value"), "[protected]");
      redacted.insert(std::string(row.at("path").as_string()));
    }
  }
  // Comparing the whole set checks both directions: the password and the code are redacted, and
  // the username at w0.0 is not.
  EXPECT_EQ(redacted, (std::set<std::string>{"w0.1", "w0.2"}));

  // The log names elements by their id in the world, while the tree rows above carry paths;
  // "password" here is w0.1 there.
  std::set<std::string> valueReads;
  for (const auto& entry : log()) {
    if (entry.at("kind") == "read" && entry.at("attribute") == "AXValue") {
      valueReads.insert(std::string(entry.at("element").as_string()));
    }
  }
  EXPECT_EQ(valueReads.count("password"), 0u);
  EXPECT_EQ(valueReads.count("code"), 0u);
  // The username is the control case: its read must show up in the log, otherwise the two zero
  // counts above would also hold if reads were not logged at all. A set holds each id once, so 1
  // means at least one read.
  EXPECT_EQ(valueReads.count("username"), 1u);

  // Searching a protected field for text cannot probe its value either.
  EXPECT_EQ(result("selectAXText", {{"pid", 303}, {"path", "w0.1"}, {"text", "horse"}}),
            parseObject(R"({"status":"text-not-found"})"));
  // The previous log() emptied the log, so these entries stem from the selectAXText call alone.
  // The word "horse" does occur in the stored password, yet the answer has to be the same as for
  // text that is not there.
  for (const auto& entry : log()) EXPECT_NE(entry.at("attribute"), "AXValue") << json::serialize(entry);
}

TEST_F(AccessibilityProtocol, ActsOnElementsNamedByPath) {
  // The box in the answer is the button's own position and size from the world: 800, 570 and 100
  // by 28.
  EXPECT_EQ(result("performAXAction", {{"app", "com.example.SecureLogin"}, {"path", "w0.3"}, {"action", "AXPress"}}),
            parseObject(R"({"status":"ok","box":{"x":800,"y":570,"w":100,"h":28}})"));
  EXPECT_EQ(result("setAXValue", {{"pid", 303}, {"path", "w0..0"}, {"value", "sam@example.com"}}),
            parseObject(R"({"status":"ok"})"));
  EXPECT_EQ(result("selectAXText", {{"pid", 303}, {"path", "w0.0"}, {"text", "example"}, {"prefix", "sam@"}}),
            parseObject(R"({"status":"ok"})"));
  // The note's selection cannot be read back in this world, so the call reports a mismatch with -1
  // for both numbers. The selection was still sent, as the last entry of the list below shows.
  EXPECT_EQ(result("selectAXText", {{"pid", 303}, {"path", "w0.4"}, {"text", "pay"}}),
            parseObject(R"({"status":"mismatch","location":-1,"length":-1})"));

  std::vector<std::string> changes;
  for (const auto& entry : log()) {
    // Reads are skipped so that the list pins down only actions and sets, in their exact order.
    if (entry.at("kind") == "read") continue;
    changes.push_back(json::serialize(entry));
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         R"({"kind":"action","element":"signIn","action":"AXPress"})",
                         R"({"kind":"set","element":"username","attribute":"AXFocused","value":true})",
                         R"({"kind":"set","element":"username","attribute":"AXValue","value":"sam@example.com"})",
                         R"({"kind":"set","element":"username","attribute":"AXFocused","value":true})",
                         R"({"kind":"set","element":"username","attribute":"AXSelectedTextRange","value":{"range":[4,7]}})",
                         R"({"kind":"set","element":"note","attribute":"AXFocused","value":true})",
                         R"({"kind":"set","element":"note","attribute":"AXSelectedTextRange","value":{"range":[0,3]}})",
                     }));

  // A window that changed since it was observed: refused before the path is even resolved.
  json::object stale = {{"pid", 303}, {"path", "w0.3"}, {"action", "AXPress"},
                        {"expectedWindow", {{"windowId", 401}, {"pid", 303}, {"x", 521}, {"y", 300}, {"w", 420}, {"h", 320}}}};
  // The world has window 401 at x 520 and the request expects 521; one differing number is enough
  // for the refusal.
  EXPECT_EQ(result("performAXAction", stale), parseObject(R"({"status":"stale-window","posted":false,"windowChanged":true})"));
  // Nothing is filtered here, so even a single logged read would fail the check.
  EXPECT_TRUE(log().empty());
}

TEST_F(AccessibilityProtocol, TargetsApplicationsOrSaysWhyNot) {
  json::object ambiguous = service.call("axTree", {{"app", "Editor"}});
  EXPECT_EQ(ambiguous["ok"], false);
  // Both candidates are listed in world order, each with the bundle ID, path and pid that can be
  // used to choose between them.
  EXPECT_EQ(ambiguous["error"],
            "COMPUTER_APP_IDENTITY_AMBIGUOUS: Editor. Choose an exact bundle ID, path or observed PID: "
            "com.example.Editor \u00b7 /Applications/Editor.app \u00b7 pid=500; "
            "com.example.Editor \u00b7 /Volumes/Old/Editor.app \u00b7 pid=501");
  for (const char* method : {"axTree", "performAXAction", "setAXValue", "selectAXText"}) {
    json::object none = service.call(method, {{"app", "Nothing"}});
    EXPECT_EQ(none["error"], "No matching running app") << method;
  }
  // The full path fits only pid 500, although the name and the bundle ID fit both Editors.
  EXPECT_EQ(result("axTree", {{"app", "/Applications/Editor.app"}}).at("pid"), 500);
  EXPECT_EQ(service.call("appIdentity", {{"pid", 77}})["error"], "No running app for pid 77");
  EXPECT_EQ(result("appIdentity", {{"pid", 501}}),
            parseObject(R"({"id":"com.example.Editor","name":"Editor","path":"/Volumes/Old/Editor.app"})"));

  EXPECT_EQ(result("frontmostApp", {}),
            parseObject(R"({"pid":303,"bundleId":"com.example.SecureLogin","name":"Secure Login"})"));
  // Calc is launched with neither bundle ID nor path, to show the fallbacks: frontmostApp then
  // reports an empty bundleId, while listRunningApps uses the name as the id.
  EXPECT_EQ(service.control(parseObject(R"({"op":"launchApp","app":{"pid":600,"name":"Calc"}})"))["ok"], true);
  EXPECT_EQ(service.control(parseObject(R"({"op":"quitApp","pid":500})"))["ok"], true);
  EXPECT_EQ(service.control(parseObject(R"({"op":"setFrontmost","pid":600})"))["ok"], true);
  EXPECT_EQ(result("frontmostApp", {}), parseObject(R"({"pid":600,"bundleId":"","name":"Calc"})"));
  // Array comparison is ordered: the apps from the world keep their order without pid 500, and the
  // launched one comes last.
  EXPECT_EQ(result("listRunningApps", {}), json::parse(R"([
      {"id":"com.example.SecureLogin","name":"Secure Login","pid":303,"path":"/Applications/Secure Login.app"},
      {"id":"com.example.Editor","name":"Editor","pid":501,"path":"/Volumes/Old/Editor.app"},
      {"id":"Calc","name":"Calc","pid":600,"path":""}])"));
  // With one Editor left, the name is no longer ambiguous.
  EXPECT_EQ(result("axTree", {{"app", "editor"}}).at("pid"), 501);
  // The process has to end before its error output is compared, so that anything written while
  // shutting down counts too.
  EXPECT_EQ(service.closeAndWait(), 0);
  EXPECT_EQ(service.stderrText(), "");
}

TEST(AccessibilityDemo, ShowsARealTree) {
  // No world is passed in, so the checks below look for kinds of rows rather than for exact paths
  // or ids.
  ServiceProcess service({.control = false});
  json::object editor = service.call("axTree", {{"app", "Text Editor"}, {"maxElements", 200}, {"maxDepth", 30}});
  ASSERT_EQ(editor["ok"], true);
  bool contextMenu = false, document = false;
  for (const auto& row : editor["result"].at("elements").as_array()) {
    // A path starting with 'p' sets the context menu apart from elements under a window, whose
    // paths start with 'w'. The test for an empty path comes first because [0] needs a character.
    contextMenu = contextMenu || (row.at("role") == "AXMenu" && !row.at("path").as_string().empty() &&
                                  row.at("path").as_string()[0] == 'p');
    document = document || (row.at("role") == "AXTextArea" && !row.at("value").as_string().empty());
  }
  EXPECT_TRUE(contextMenu);
  EXPECT_TRUE(document);
  json::object login = service.call("axTree", {{"app", "Secure Login"}, {"maxElements", 200}, {"maxDepth", 30}});
  ASSERT_EQ(login["ok"], true);
  size_t protectedRows = 0;
  // The comparison binds tighter than +=, so each redacted row adds 1 and the others add 0.
  for (const auto& row : login["result"].at("elements").as_array()) protectedRows += row.at("valueRedacted") == true;
  EXPECT_GE(protectedRows, 2u);  // the password and the one-time code
}

}  // namespace
}  // namespace deskhand::testing
