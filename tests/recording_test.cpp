// Recording the user's own input as "recordingAction" lines, through the built program.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

const std::string kLongTitle(300, 'x');

// A sign-in window of Mail with a password field (focused), a name field and a field whose
// blank title falls through to its description; a terminal, the host application and an app
// known only by its name.
const std::string kWorld = R"({
  "frontmost": 101,
  "pointer": {"x": 50, "y": 20},
  "apps": [
    {"pid": 101, "bundleId": "com.example.mail", "name": "Mail",
     "ax": {"id": "mail", "role": "AXApplication", "focusedElement": "pw",
            "windows": [{"id": "win", "role": "AXWindow", "title": "Sign in", "position": [0, 0],
                         "size": [400, 300], "windowNumber": 11, "children": [
              {"id": "pw", "role": "AXSecureTextField", "title": "Password", "position": [10, 10], "size": [200, 20]},
              {"id": "name", "role": "AXTextField", "title": "Name", "position": [10, 40], "size": [200, 20]},
              {"id": "api", "role": "AXTextField", "title": " \n ", "description": "API Key",
               "position": [10, 70], "size": [200, 20]},
              {"id": "long", "role": "AXStaticText", "title": ")" + kLongTitle + R"(", "position": [10, 100], "size": [200, 20]}
            ]}]}},
    {"pid": 102, "bundleId": "com.apple.Terminal", "name": "Terminal"},
    {"pid": 103, "bundleId": "com.orvale.desktop", "name": "Orvale"},
    {"pid": 104, "name": "Sketch"}
  ],
  "windows": [{"id": 11, "pid": 101, "owner": "Mail", "title": "Sign in", "layer": 0, "onScreen": true,
               "bounds": {"x": 0, "y": 0, "w": 400, "h": 300}}]
})";

ServiceOptions options(const std::string& world = kWorld) {
  ServiceOptions o;
  o.worldJson = world;
  return o;
}

void ok(ServiceProcess& service, const json::object& command) {
  auto answer = service.control(command);
  ASSERT_EQ(answer["ok"], true) << json::serialize(command) << " -> " << json::serialize(answer);
}

void input(ServiceProcess& service, json::object event) {
  event["op"] = "userInput";
  ok(service, event);
}

void focus(ServiceProcess& service, const char* element) {
  ok(service, {{"op", "setAttribute"}, {"element", "mail"}, {"attribute", "AXFocusedUIElement"},
               {"value", {{"element", element}}}});
}

// The recording lines written so far (a ping answered after them proves there are no more).
std::vector<json::object> recorded(ServiceProcess& service) {
  EXPECT_EQ(service.call("ping")["ok"], true);
  std::vector<json::object> lines;
  for (json::object& line : service.takeBuffered()) {
    if (line["event"] == "recordingAction") lines.push_back(std::move(line));
  }
  return lines;
}

json::value start(ServiceProcess& service, const std::string& id) {
  return service.call("startRecording", {{"recordingId", id}})["result"];
}

constexpr int kKey = 10;
constexpr int64_t kShift = 0x20000;
constexpr int64_t kCommand = 0x100000;

TEST(Recording, KeysTypedIntoASecureFieldAreProtected) {
  ServiceProcess service(options());
  ASSERT_EQ(start(service, "r1"), json::parse(R"({"recordingId": "r1", "recording": true})"));
  input(service, {{"type", kKey}, {"keyCode", 0}});
  input(service, {{"type", kKey}, {"keyCode", 1}, {"flags", kShift}});
  input(service, {{"type", kKey}, {"keyCode", 36}});
  input(service, {{"type", kKey}, {"keyCode", 9}, {"flags", kCommand | kShift | 0x10000}});
  input(service, {{"type", kKey}, {"keyCode", 9}, {"flags", 0x40000 | 0x80000 | kShift}});
  auto lines = recorded(service);
  ASSERT_EQ(lines.size(), 5u);
  for (json::object& line : lines) {
    EXPECT_EQ(line["key"], "[protected]") << json::serialize(line);
    EXPECT_EQ(line["role"], "AXSecureTextField");
    EXPECT_EQ(line["label"], "Password");
    EXPECT_EQ(line["sensitive"], true);
  }
  EXPECT_EQ(lines[0]["kind"], "text-input");
  // Only the modifiers that make a shortcut stay: shift would tell capitals and symbols apart.
  EXPECT_EQ(lines[1]["modifiers"], json::array()) << "shift is dropped";
  EXPECT_EQ(lines[2]["kind"], "key") << "the kind still tells an action key from typing";
  EXPECT_EQ(lines[3]["modifiers"], json::array({"cmd"}));
  EXPECT_EQ(lines[3]["kind"], "key");
  EXPECT_EQ(lines[4]["modifiers"], json::array({"ctrl", "alt"}));

  // The same keys in a plain field are named.
  focus(service, "name");
  input(service, {{"type", kKey}, {"keyCode", 0}});
  lines = recorded(service);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["key"], "a");
  EXPECT_EQ(lines[0]["sensitive"], false);
  EXPECT_EQ(service.call("stopRecording")["result"],
            json::parse(R"({"recordingId": "r1", "recording": false, "eventCount": 6})"));
}

TEST(Recording, EachInputBecomesOneLine) {
  ServiceProcess service(options());
  focus(service, "name");
  ASSERT_EQ(start(service, "r1").as_object()["recording"], true);
  struct Case {
    json::object input;
    json::object expected;  // members the line must have
  } cases[] = {
      {{{"type", kKey}, {"keyCode", 0}, {"flags", kShift}},
       {{"kind", "text-input"}, {"key", "a"}, {"modifiers", json::array({"shift"})}}},
      {{{"type", kKey}, {"keyCode", 0}, {"flags", kCommand | kShift | 0x10000}},
       {{"kind", "key"}, {"key", "a"}, {"modifiers", json::array({"cmd", "shift"})}}},
      {{{"type", kKey}, {"keyCode", 0}, {"flags", 0x40000 | 0x80000}},
       {{"kind", "key"}, {"modifiers", json::array({"ctrl", "alt"})}}},
      {{{"type", kKey}, {"keyCode", 125}}, {{"kind", "key"}, {"key", "down"}, {"modifiers", json::array()}}},
      {{{"type", kKey}, {"keyCode", 48}}, {{"kind", "key"}, {"key", "tab"}}},
      {{{"type", kKey}, {"keyCode", 18}}, {{"kind", "text-input"}, {"key", "key-18"}}},
      {{{"type", 22}, {"deltaX", 1.5}, {"deltaY", -3}},
       {{"kind", "scroll"}, {"key", ""}, {"deltaX", 1.5}, {"deltaY", -3.0}, {"role", "AXSecureTextField"}}},
      {{{"type", 1}, {"keyCode", 4}, {"flags", kShift}},
       {{"kind", "click"}, {"key", ""}, {"deltaX", 0.0}, {"modifiers", json::array({"shift"})},
        {"role", "AXSecureTextField"}, {"label", "Password"}, {"sensitive", true}}},
      {{{"type", 3}}, {{"kind", "right-click"}}},
      {{{"type", 25}}, {{"kind", "middle-click"}}},
  };
  for (const Case& c : cases) input(service, c.input);
  auto lines = recorded(service);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    json::object& line = lines[i];
    EXPECT_EQ(line["version"], 1);
    EXPECT_EQ(line["recordingId"], "r1");
    EXPECT_EQ(line["sequence"], static_cast<int64_t>(i + 1));
    EXPECT_TRUE(line["at"].is_int64());
    EXPECT_EQ(line["appId"], "com.example.mail");
    EXPECT_EQ(line["appName"], "Mail");
    EXPECT_EQ(line["pid"], 101);
    EXPECT_EQ(line["x"], 50.0);
    EXPECT_EQ(line["y"], 20.0);
    for (const auto& member : cases[i].expected) {
      EXPECT_EQ(line[member.key()], member.value()) << member.key() << " in " << json::serialize(line);
    }
  }
}

TEST(Recording, ElementUnderThePointerIsSummarised) {
  ServiceProcess service(options());
  ASSERT_EQ(start(service, "r1").as_object()["recording"], true);
  for (auto [x, y] : {std::pair{50, 80}, {50, 110}, {1000, 1000}}) {
    ok(service, {{"op", "setPointer"}, {"x", x}, {"y", y}});
    input(service, {{"type", 1}});
  }
  auto lines = recorded(service);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["label"], "API Key") << "a blank title falls through to the description";
  EXPECT_EQ(lines[0]["sensitive"], true);
  EXPECT_EQ(lines[1]["label"], json::value(std::string(240, 'x')));
  EXPECT_EQ(lines[1]["sensitive"], false);
  for (const char* key : {"role", "label", "sensitive"}) EXPECT_FALSE(lines[2].contains(key)) << key;
  EXPECT_EQ(lines[2]["x"], 1000.0);
}

TEST(Recording, IgnoredAppsWriteNothingButCountAndRestartingResetsTheSequence) {
  ServiceProcess service(options());
  ASSERT_EQ(start(service, "r1").as_object()["recording"], true);
  for (json::value front : {json::value(102), json::value(103), json::value(nullptr), json::value(104)}) {
    ok(service, {{"op", "setFrontmost"}, {"pid", front}});
    input(service, {{"type", 1}});
  }
  auto lines = recorded(service);
  ASSERT_EQ(lines.size(), 1u) << "terminal, host application and no front app are not recorded";
  EXPECT_EQ(lines[0]["sequence"], 4);
  EXPECT_EQ(lines[0]["appId"], "Sketch");
  EXPECT_EQ(lines[0]["appName"], "Sketch");

  // A second start replaces the first recording.
  ASSERT_EQ(start(service, "r2").as_object()["recording"], true);
  input(service, {{"type", 1}});
  lines = recorded(service);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["recordingId"], "r2");
  EXPECT_EQ(lines[0]["sequence"], 1);
  EXPECT_EQ(service.call("stopRecording")["result"],
            json::parse(R"({"recordingId": "r2", "recording": false, "eventCount": 1})"));
  EXPECT_EQ(service.call("stopRecording")["result"],
            json::parse(R"({"recordingId": "", "recording": false, "eventCount": 0})"));
  input(service, {{"type", 1}});
  EXPECT_TRUE(recorded(service).empty());

  std::vector<json::value> monitorLog;
  json::object log = service.control({{"op", "log"}});
  for (json::value& entry : log["entries"].as_array()) {
    if (entry.as_object()["kind"] == "monitor") monitorLog.push_back(entry);
  }
  ASSERT_EQ(monitorLog.size(), 4u);
  EXPECT_EQ(monitorLog[0], json::parse(R"({"kind": "monitor", "op": "install", "mask": 37749770})"));
  EXPECT_EQ(monitorLog[1], json::parse(R"({"kind": "monitor", "op": "remove", "mask": 37749770})"));
}

// Fields of every shape in one sign-in window: a key typed into a field for secrets is never
// recorded by name, a click on it is flagged, and every field "axTree" redacts is among them.
TEST(Recording, FieldsOfEveryShapeThatHoldSecretsKeepTheirKeys) {
  struct Field {
    const char* id;  // as in the fixture, one field every 30 points from y = 10
    bool sensitive;
  };
  const Field fields[] = {
      {"secure-role", true},
      {"secure-role-lower-case", true},
      {"secure-subrole-pin", true},
      {"secure-subrole-unlabelled", true},
      {"secure-subrole-passwort", true},
      {"one-time-code", true},
      {"otp", true},
      {"verification-combo", true},
      {"chinese-area", true},
      {"api-key", true},
      {"passwords", true},
      {"blank-title", true},
      {"name", false},
      {"search", false},
      {"security-code-text", false},
  };
  ServiceOptions o;
  o.worldFile = fixturePath("secret_fields_world.json");
  ServiceProcess service(o);

  json::object tree =
      service.call("axTree", {{"app", "com.example.login"}, {"maxElements", 100}, {"maxDepth", 5}})["result"].as_object();
  std::map<int64_t, bool> redactedAtY;
  for (const json::value& row : tree["elements"].as_array()) {
    redactedAtY[row.at("y").as_int64()] = row.at("valueRedacted").as_bool();
  }

  ASSERT_EQ(start(service, "r1").as_object()["recording"], true);
  for (size_t i = 0; i < std::size(fields); ++i) {
    ok(service, {{"op", "setAttribute"}, {"element", "login"}, {"attribute", "AXFocusedUIElement"},
                 {"value", {{"element", fields[i].id}}}});
    input(service, {{"type", kKey}, {"keyCode", 0}});
    ok(service, {{"op", "setPointer"}, {"x", 100}, {"y", 20 + 30 * static_cast<int64_t>(i)}});
    input(service, {{"type", 1}});
  }
  auto lines = recorded(service);
  ASSERT_EQ(lines.size(), 2 * std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    const Field& field = fields[i];
    json::object& key = lines[2 * i];
    json::object& click = lines[2 * i + 1];
    EXPECT_EQ(key["key"], field.sensitive ? "[protected]" : "a") << field.id;
    EXPECT_EQ(key["sensitive"], field.sensitive) << field.id;
    EXPECT_EQ(click["sensitive"], field.sensitive) << field.id;
    EXPECT_EQ(click["role"], key["role"]) << field.id << ": the click lands on the focused field";
    const int64_t y = 10 + 30 * static_cast<int64_t>(i);
    ASSERT_TRUE(redactedAtY.count(y)) << field.id << " is missing from the tree";
    EXPECT_TRUE(!redactedAtY[y] || field.sensitive) << field.id << " is redacted but not protected";
  }
}

TEST(Recording, StartNeedsAnIdentifierAndSurvivesARefusedMonitor) {
  ServiceProcess service(options(R"({"monitorRefused": true})"));
  for (const json::object& params :
       {json::object{}, json::object{{"recordingId", ""}}, json::object{{"recordingId", 5}}}) {
    auto response = service.call("startRecording", params);
    EXPECT_EQ(response["error"], "Missing recording id") << json::serialize(params);
  }
  EXPECT_EQ(start(service, "r1"), json::parse(R"({"recordingId": "r1", "recording": false})"));
  EXPECT_EQ(service.control({{"op", "userInput"}, {"type", 1}})["delivered"], 0);
  EXPECT_EQ(service.call("stopRecording")["result"],
            json::parse(R"({"recordingId": "r1", "recording": false, "eventCount": 0})"));
}

}  // namespace
}  // namespace deskhand::testing
