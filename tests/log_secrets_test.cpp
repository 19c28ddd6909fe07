// What the --log file and the simulated desktop's own log hold when the service sets values into
// fields for secrets and types while one has the focus: "[protected]" with the counts, and no
// secret anywhere. Through the built program, reading the log file it leaves behind.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

// The fixture's fields, one every 30 points from y = 10, and whether the redaction rules
// protect them (the field rule of "axTree" or the word rule of recordings).
struct Field {
  const char* id;
  bool protectedField;
};
const Field kFields[] = {
    {"secure-role", true},        {"secure-role-lower-case", true},  {"secure-subrole-pin", true},
    {"secure-subrole-unlabelled", true}, {"secure-subrole-passwort", true}, {"one-time-code", true},
    {"otp", true},                {"verification-combo", true},      {"chinese-area", true},
    {"api-key", true},            {"passwords", true},               {"blank-title", true},
    {"name", false},              {"search", false},                 {"security-code-text", false},
};

const std::string kSetSecret = "SetSecret99";
const std::string kTypedSecret = "TypedSécret7";  // 12 characters, one not ASCII
const int kSecretKeyCodes[] = {1, 14, 8};          // s, e, c by key code (postKey)

// The secret-fields fixture with every field's value settable, so that "setAXValue" reaches the
// platform for each.
std::string settableWorld() {
  std::ifstream in(fixturePath("secret_fields_world.json"));
  std::stringstream text;
  text << in.rdbuf();
  json::value world = json::parse(text.str());
  json::object& window = world.at("apps").at(0).at("ax").at("windows").at(0).as_object();
  for (json::value& field : window.at("children").as_array()) {
    field.as_object()["settable"] = json::array{"AXValue", "AXFocused"};
  }
  return json::serialize(world);
}

std::vector<json::object> readLog(const std::string& path, std::string& text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  text = all.str();
  std::vector<json::object> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line).as_object());
  return entries;
}

void focus(ServiceProcess& service, const std::string& field) {
  auto answer = service.control({{"op", "setAttribute"},
                                 {"element", "login"},
                                 {"attribute", "AXFocusedUIElement"},
                                 {"value", {{"element", field}}}});
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
}

// What both logs must show.
void expectNoSecret(const std::vector<json::object>& entries, const std::string& text, const char* which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(text.find(kSetSecret), std::string::npos);
  EXPECT_EQ(text.find("TypedS"), std::string::npos);

  std::map<std::string, int> protectedSets;
  std::map<std::string, json::value> plainSets;
  int protectedTextKeys = 0, protectedCodedKeys = 0, plainTextKeys = 0;
  std::string plainTyped;
  for (const json::object& e : entries) {
    if (e.at("kind") == "set" && e.at("attribute") == "AXValue") {
      const std::string element(e.at("element").as_string());
      if (e.at("value") == "[protected]") {
        EXPECT_EQ(e.at("characters"), 11) << json::serialize(e);
        ++protectedSets[element];
      } else {
        plainSets[element] = e.at("value");
      }
    }
    if (e.at("kind") != "post" || !e.contains("keyDown")) continue;
    const bool down = e.at("keyDown").as_bool();
    if (e.at("keyCode") == "[protected]") {
      EXPECT_EQ(e.at("flags").to_number<uint64_t>() & 0x20000, 0u) << "shift tells capitals: " << json::serialize(e);
      if (e.contains("unicode")) {
        EXPECT_EQ(e.at("unicode"), "[protected]");
        EXPECT_EQ(e.at("characters"), 1);
        protectedTextKeys += down;
      } else {
        protectedCodedKeys += down;
      }
    } else {
      ASSERT_TRUE(e.contains("unicode")) << "a key code reached the log: " << json::serialize(e);
      for (int code : kSecretKeyCodes) EXPECT_NE(e.at("keyCode"), code) << json::serialize(e);
      if (down) plainTyped += e.at("unicode").as_string();
      plainTextKeys += down;
    }
  }
  for (const Field& field : kFields) {
    if (field.protectedField) {
      EXPECT_EQ(protectedSets[field.id], 1) << field.id;
      EXPECT_FALSE(plainSets.count(field.id)) << field.id;
    } else {
      EXPECT_EQ(protectedSets[field.id], 0) << field.id;
      EXPECT_EQ(plainSets[field.id], "Sam") << field.id << ": a plain field's value is logged as it is";
    }
  }
  EXPECT_EQ(protectedTextKeys, 12) << "one entry per key typed into the protected field";
  EXPECT_EQ(protectedCodedKeys, 3) << "postKey into the protected field";
  EXPECT_EQ(plainTyped, "Visible") << "typing into a plain field is logged as it is";
  EXPECT_EQ(plainTextKeys, 7);
}

TEST(LogSecrets, NothingSetOrTypedIntoAProtectedFieldReachesEitherLog) {
  ServiceOptions options;
  options.worldJson = settableWorld();
  options.log = true;
  ServiceProcess service(options);

  json::object tree =
      service.call("axTree", {{"app", "com.example.login"}, {"maxElements", 100}, {"maxDepth", 5}})["result"].as_object();
  std::map<int64_t, std::string> pathAtY;
  for (const json::value& row : tree["elements"].as_array()) {
    pathAtY[row.at("y").as_int64()] = std::string(row.at("path").as_string());
  }

  for (size_t i = 0; i < std::size(kFields); ++i) {
    const int64_t y = 10 + 30 * static_cast<int64_t>(i);
    ASSERT_TRUE(pathAtY.count(y)) << kFields[i].id;
    const std::string value = kFields[i].protectedField ? kSetSecret : "Sam";
    auto answer = service.call("setAXValue", {{"pid", 101}, {"path", pathAtY[y]}, {"value", value}});
    EXPECT_EQ(answer["ok"], true) << kFields[i].id << ": " << json::serialize(answer);
  }

  // Typed and posted while the focus is in a password field.
  focus(service, "secure-subrole-pin");
  auto typed = service.call("remoteDesktopInput", {{"type", "text"}, {"text", kTypedSecret}});
  EXPECT_EQ(typed["ok"], true) << json::serialize(typed);
  for (int code : kSecretKeyCodes) {
    auto posted = service.call("postKey", {{"pid", 101}, {"keyCode", code}, {"flags", 0x20000}});
    EXPECT_EQ(posted["ok"], true) << json::serialize(posted);
  }
  // Typed while the focus is in a plain field: logged as it is. The user moved the focus (the
  // control socket): the --log wrapper's answer of where the focus is serves for 100 ms.
  focus(service, "name");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(service.call("remoteDesktopInput", {{"type", "text"}, {"text", "Visible"}})["ok"], true);

  json::array simLog = service.control({{"op", "log"}})["entries"].as_array();
  ASSERT_EQ(service.closeAndWait(), 0);

  std::vector<json::object> simEntries;
  for (json::value& e : simLog) simEntries.push_back(e.as_object());
  expectNoSecret(simEntries, json::serialize(simLog), "the simulated desktop's log");

  std::string text;
  std::vector<json::object> entries = readLog(service.logPath(), text);
  ASSERT_FALSE(entries.empty());
  expectNoSecret(entries, text, "the --log file");
}

// Clipboard writes reach the --log file, without their content.
TEST(LogSecrets, ClipboardWritesAreLoggedWithoutTheirContent) {
  ServiceOptions options;
  options.worldJson = R"({"pasteboards": {"general": [[{"type": "public.utf8-plain-text", "text": "CLIPSECRET"}]]}})";
  options.log = true;
  ServiceProcess service(options);
  EXPECT_EQ(service.call("pasteboardSnapshot", {{"name", "saved"}})["result"], json::parse(R"({"items": 1})"));
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "saved"}})["result"], json::parse(R"({"items": 1})"));
  ASSERT_EQ(service.closeAndWait(), 0);

  std::string text;
  std::vector<json::object> pasteboard;
  for (json::object& e : readLog(service.logPath(), text)) {
    if (e.at("kind") == "pasteboard") pasteboard.push_back(std::move(e));
  }
  EXPECT_EQ(text.find("CLIPSECRET"), std::string::npos);
  ASSERT_EQ(pasteboard.size(), 5u) << text;
  EXPECT_EQ(pasteboard[0], json::parse(R"({"kind": "pasteboard", "op": "clear", "pasteboard": "saved"})"));
  EXPECT_EQ(pasteboard[1], json::parse(R"({"kind": "pasteboard", "op": "write", "pasteboard": "saved", "items": 1,
                                            "types": [["public.utf8-plain-text"]], "bytes": [[10]]})"));
  EXPECT_EQ(pasteboard[2].at("op"), "clear");
  EXPECT_EQ(pasteboard[3].at("op"), "write");
  EXPECT_EQ(pasteboard[3].at("bytes"), json::parse("[[10]]"));
  EXPECT_EQ(pasteboard[4], json::parse(R"({"kind": "pasteboard", "op": "release", "pasteboard": "saved"})"));
}

}  // namespace
}  // namespace deskhand::testing
