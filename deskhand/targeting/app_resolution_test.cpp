#include "deskhand/targeting/app_resolution.h"

#include <gtest/gtest.h>

#include "deskhand/core/service_error.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using testing::jsonObject;
using testing::SimFixture;

// Two instances of one editor, an agent sharing a display name with a regular app, a bare
// process without a bundle, and a helper whose executable lies inside the browser's bundle.
const char* kApps = R"({
  "frontmost": null,
  "apps": [
    {"pid": 10, "bundleId": "com.example.Editor", "name": "Editor", "bundlePath": "/Applications/Editor.app"},
    {"pid": 11, "bundleId": "com.example.Editor", "name": "Editor", "bundlePath": "/Users/a/Editor.app"},
    {"pid": 20, "bundleId": "com.example.Notes", "name": "Notes", "bundlePath": "/Applications/Notes.app"},
    {"pid": 21, "bundleId": "com.example.NotesAgent", "name": "Notes", "regular": false,
     "bundlePath": "/Applications/Notes.app/Contents/Library/NotesAgent.app"},
    {"pid": 30, "bundleId": "com.example.Browser", "name": "Browser", "bundlePath": "/Applications/Browser.app"},
    {"pid": 31, "bundleId": "com.example.Browser.helper", "name": "Browser Helper", "regular": false,
     "bundlePath": "/Applications/Browser.app/Contents/Frameworks/Helper.app",
     "executablePath": "/Applications/Browser.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"},
    {"pid": 40, "name": "daemon", "regular": false},
    {"pid": 50, "bundleId": "com.example.Cafe", "name": "Caf\u00e9", "bundlePath": "/Applications/Caf\u00e9.app"},
    {"pid": 60},
    {"pid": 70, "bundleId": "com.example.Twins", "name": "Twin", "bundlePath": "/Applications/TwinA.app"},
    {"pid": 71, "bundleId": "com.example.Twins2", "name": "Twin", "bundlePath": "/Applications/TwinB.app"}
  ]
})";

class AppResolution : public ::testing::Test {
 protected:
  SimFixture fixture{kApps};

  // The pid appFromParams resolves to, 0 for none, -28 for the ambiguity error.
  int32_t resolve(const std::string& params) {
    try {
      auto app = appFromParams(fixture.platform(), jsonObject(params));
      return app ? app->pid : 0;
    } catch (const ServiceError& e) {
      return static_cast<int32_t>(-e.code());
    }
  }
};

TEST_F(AppResolution, ResolvesLooseNames) {
  const std::pair<const char*, int32_t> cases[] = {
      {R"({"app": "   "})", 0},
      {R"({})", 0},
      {R"({"app": "com.example.Notes"})", 20},
      {R"({"app": " COM.EXAMPLE.NOTES\n"})", 20},
      {R"({"app": "com.example.Editor"})", -28},  // two instances, unfiltered
      {R"({"app": "Notes"})", 20},                // the regular app wins over the agent
      {R"({"app": "Twin"})", -28},                // two regular apps
      {R"({"app": "notes.app"})", 20},            // bundle base name
      {R"({"app": "NotesAgent.APP"})", 21},
      {R"({"app": "com.example.missing"})", 0},   // dotted: never falls back to names
      {R"({"app": "/Applications/Notes.app/"})", 20},
      {R"({"app": "/applications/notes.app"})", 0},
      {R"({"app": "/Applications/Notes.app//"})", 0},  // only one trailing slash goes
      {R"({"app": "/"})", 0},                          // no bundle path is empty of a query
      {R"({"app": "Cafe\u0301"})", 50},           // canonically equivalent name
      {R"({"app": "/Applications/Cafe\u0301.app"})", 50},
      {R"({"app": "daemon"})", 40},
      {R"({"app": "Editor.app"})", -28},
      {R"({"pid": 21})", 21},                      // a pid alone, also of a non-regular app
      {R"({"pid": 21.9, "app": ""})", 21},
      {R"({"pid": 999})", 0},
      {R"({"pid": 1e300, "app": "Notes"})", 0},
      {R"({"pid": -1e300, "app": "Notes"})", 0},
      {R"({"pid": 0, "app": "Notes"})", 20},
      {R"({"pid": -5, "app": "Notes"})", 20},
      {R"({"pid": 20, "app": "Notes"})", 20},
      {R"({"pid": 20, "app": "Browser"})", 0},
      {R"({"pid": 31, "app": "Browser"})", 31},     // helper of the named app: the helper
      {R"({"pid": 31, "app": "com.example.Notes"})", 0},
      {R"({"pid": "20", "app": "Notes"})", 20},     // a string pid reads as 0
  };
  for (const auto& [params, pid] : cases) EXPECT_EQ(resolve(params), pid) << params;
}

TEST_F(AppResolution, AmbiguityListsEveryCandidate) {
  try {
    appFromParams(fixture.platform(), jsonObject(R"({"app": " com.example.editor "})"));
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.domain(), "ComputerUse");
    EXPECT_EQ(e.code(), 28);
    EXPECT_EQ(e.message(),
              "COMPUTER_APP_IDENTITY_AMBIGUOUS: com.example.editor. Choose an exact bundle ID, path or observed PID: "
              "com.example.Editor \u00b7 /Applications/Editor.app \u00b7 pid=10; "
              "com.example.Editor \u00b7 /Users/a/Editor.app \u00b7 pid=11");
  }
  try {
    constexpr ErrorCode kCallersNoApp{kComputerUseDomain, 11, "No matching running app"};
    requireAppFromParams(fixture.platform(), jsonObject(R"({"app": "nothing"})"), kCallersNoApp);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 11);
    EXPECT_EQ(e.message(), "No matching running app");
  }
}

TEST(AppMatching, PrimaryFilterNeverEmptiesAMatch) {
  std::vector<AppIdentity> rows{{"", "Tool", "/a/Tool.app", true}, {"com.x.tool", "Tool", "", false}};
  EXPECT_EQ(primaryAppIdentityIndexes({0, 1}, rows), (std::vector<size_t>{0, 1}));
  rows[1].regular = true;
  EXPECT_EQ(primaryAppIdentityIndexes({0, 1}, rows), (std::vector<size_t>{1}));
  EXPECT_EQ(primaryAppIdentityIndexes({0}, rows), (std::vector<size_t>{0}));
}

TEST(AppMatching, OwnsOnlyPathsInsideTheBundle) {
  EXPECT_TRUE(appOwnsExecutablePath("/Applications/Foo.app", "/Applications/Foo.app/Contents/MacOS/Foo"));
  EXPECT_FALSE(appOwnsExecutablePath("/Applications/Foo.app", "/Applications/Foo.app"));
  EXPECT_FALSE(appOwnsExecutablePath("/Applications/Foo.app", "/Applications/Foo.app2/x"));
  EXPECT_FALSE(appOwnsExecutablePath("", "/x"));
}

TEST_F(AppResolution, InventoryMethods) {
  JsonValue list = listRunningApps(fixture.platform(), {});
  ASSERT_EQ(list.as_array().size(), 8u);  // regular apps only, in workspace order
  EXPECT_EQ(list.as_array()[0], jsonObject(R"({"id":"com.example.Editor","name":"Editor","pid":10,
      "path":"/Applications/Editor.app"})"));
  EXPECT_EQ(list.as_array()[5], jsonObject(R"({"id":"60","name":"60","pid":60,"path":""})"));

  EXPECT_EQ(appIdentity(fixture.platform(), jsonObject(R"({"pid": 40})")),
            jsonObject(R"({"id":"daemon","name":"daemon","path":""})"));
  EXPECT_EQ(appIdentity(fixture.platform(), jsonObject(R"({"pid": 31.5})")),
            jsonObject(R"({"id":"com.example.Browser.helper","name":"Browser Helper",
                "path":"/Applications/Browser.app/Contents/Frameworks/Helper.app"})"));
  for (const char* params : {R"({"pid": 0})", R"({"pid": -3})", R"({"pid": 12345})", R"({})", R"({"pid": 1e20})"}) {
    try {
      appIdentity(fixture.platform(), jsonObject(params));
      ADD_FAILURE() << params;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_TRUE(e.message().starts_with("No running app for pid ")) << e.message();
    }
  }
  try {
    appIdentity(fixture.platform(), jsonObject(R"({"pid": -3.7})"));
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.message(), "No running app for pid -3");
  }

  EXPECT_EQ(frontmostApp(fixture.platform(), {}), jsonObject(R"({"pid":0,"bundleId":"","name":""})"));
  fixture.desktop().runCommand(jsonObject(R"({"op":"setFrontmost","pid":60})"));
  EXPECT_EQ(frontmostApp(fixture.platform(), {}), jsonObject(R"({"pid":60,"bundleId":"","name":""})"));
}

}  // namespace
}  // namespace deskhand
