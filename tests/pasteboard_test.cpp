// Saving the clipboard into a named pasteboard and restoring it, through the built program.

#include <gtest/gtest.h>

#include <string>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

ServiceOptions world(const char* json) {
  ServiceOptions options;
  options.worldJson = json;
  return options;
}

json::object boards(ServiceProcess& service) {
  auto dump = service.control({{"op", "dump"}});
  return dump["world"].as_object()["pasteboards"].as_object();
}

// One item with plain and rich text, one whose only representation has no data, one image.
const char* kClipboardWorld = R"({"pasteboards": {"general": [
  [{"type": "public.utf8-plain-text", "text": "hello"}, {"type": "public.rtf", "text": "{\\rtf1 hello}"}],
  [{"type": "com.example.promised"}],
  [{"type": "public.png", "base64": "iVBORw0KGgr/"}]
]}})";

const char* kCopied = R"([
  [{"type": "public.utf8-plain-text", "text": "hello"}, {"type": "public.rtf", "text": "{\\rtf1 hello}"}],
  [],
  [{"type": "public.png", "base64": "iVBORw0KGgr/"}]])";

TEST(Pasteboard, SnapshotCopiesEveryRepresentationAndRestoreBringsItBack) {
  ServiceProcess service(world(kClipboardWorld));
  json::value original = boards(service)["general"];

  auto saved = service.call("pasteboardSnapshot", {{"name", "org.example.saved"}});
  EXPECT_EQ(saved["result"], json::parse(R"({"items": 3})"));
  json::object afterSnapshot = boards(service);
  EXPECT_EQ(afterSnapshot["general"], original) << "the snapshot never touches the clipboard";
  EXPECT_EQ(afterSnapshot["org.example.saved"], json::parse(kCopied));

  // The agent puts its own text on the clipboard, then gives the user's copy back.
  afterSnapshot["general"] = json::parse(R"([[{"type": "public.utf8-plain-text", "text": "agent text"}]])");
  ASSERT_EQ(service.control({{"op", "setWorld"}, {"pasteboards", afterSnapshot}})["ok"], true);
  auto restored = service.call("pasteboardRestore", {{"name", "org.example.saved"}});
  EXPECT_EQ(restored["result"], json::parse(R"({"items": 3})"));
  json::object afterRestore = boards(service);
  EXPECT_EQ(afterRestore["general"], json::parse(kCopied));
  EXPECT_FALSE(afterRestore.contains("org.example.saved")) << "the restore consumes the named pasteboard";

  // Nothing is left under that name: a second restore (a retry) leaves the clipboard as it is.
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "org.example.saved"}})["result"],
            json::parse(R"({"items": 0})"));
  EXPECT_EQ(boards(service)["general"], json::parse(kCopied));
}

// Restoring a name that holds nothing does not clear the clipboard: restoring a name that was never
// saved (a typo) or was already restored leaves the user's clipboard alone, and the same name
// saved from an empty clipboard still restores as empty.
TEST(Pasteboard, RestoringANameThatHoldsNothingKeepsTheClipboardUnlessItWasSavedEmpty) {
  ServiceProcess service(world(R"({"pasteboards": {"general": [[{"type": "public.utf8-plain-text", "text": "KEEPME"}]]}})"));
  const json::value keep = json::parse(R"([[{"type": "public.utf8-plain-text", "text": "KEEPME"}]])");
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "never-made"}})["result"], json::parse(R"({"items": 0})"));
  json::object after = boards(service);
  EXPECT_EQ(after["general"], keep);
  EXPECT_FALSE(after.contains("never-made")) << "the look-up's empty pasteboard is given up again";

  // Saved from an empty clipboard: the restore empties it, once.
  json::object emptied = boards(service);
  emptied["general"] = json::array();
  ASSERT_EQ(service.control({{"op", "setWorld"}, {"pasteboards", emptied}})["ok"], true);
  EXPECT_EQ(service.call("pasteboardSnapshot", {{"name", "empty"}})["result"], json::parse(R"({"items": 0})"));
  json::object agent = boards(service);
  agent["general"] = keep;
  ASSERT_EQ(service.control({{"op", "setWorld"}, {"pasteboards", agent}})["ok"], true);
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "empty"}})["result"], json::parse(R"({"items": 0})"));
  EXPECT_EQ(boards(service)["general"], json::array());
  agent = boards(service);
  agent["general"] = keep;
  ASSERT_EQ(service.control({{"op", "setWorld"}, {"pasteboards", agent}})["ok"], true);
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "empty"}})["result"], json::parse(R"({"items": 0})"));
  EXPECT_EQ(boards(service)["general"], keep) << "an empty snapshot is consumed by its restore too";

  // A later non-empty snapshot under a name once saved empty restores what it holds.
  EXPECT_EQ(service.call("pasteboardSnapshot", {{"name", "empty"}})["result"], json::parse(R"({"items": 1})"));
  EXPECT_EQ(service.call("pasteboardRestore", {{"name", "empty"}})["result"], json::parse(R"({"items": 1})"));
  EXPECT_EQ(boards(service)["general"], keep);
}

TEST(Pasteboard, SecondSnapshotReplacesTheFirstAndEmptyClipboardSavesNothing) {
  ServiceProcess service(world(kClipboardWorld));
  ASSERT_EQ(service.call("pasteboardSnapshot", {{"name", "s"}})["result"], json::parse(R"({"items": 3})"));
  json::object emptied = boards(service);
  emptied["general"] = json::array();
  ASSERT_EQ(service.control({{"op", "setWorld"}, {"pasteboards", emptied}})["ok"], true);
  EXPECT_EQ(service.call("pasteboardSnapshot", {{"name", "s"}})["result"], json::parse(R"({"items": 0})"));
  EXPECT_EQ(boards(service)["s"], json::array());
}

TEST(Pasteboard, SnapshotUnderTheClipboardsOwnNameKeepsTheClipboard) {
  ServiceProcess service(world(kClipboardWorld));
  EXPECT_EQ(service.call("pasteboardSnapshot", {{"name", "general"}})["result"], json::parse(R"({"items": 3})"));
  EXPECT_EQ(boards(service)["general"].as_array().size(), 3u);
}

TEST(Pasteboard, NameMustBeANonEmptyString) {
  ServiceProcess service(world(kClipboardWorld));
  for (const char* method : {"pasteboardSnapshot", "pasteboardRestore"}) {
    for (const json::object& params : {json::object{}, json::object{{"name", ""}}, json::object{{"name", 42}},
                                       json::object{{"name", nullptr}}}) {
      auto response = service.call(method, params);
      EXPECT_EQ(response["ok"], false) << method << " " << json::serialize(params);
      EXPECT_EQ(response["error"], "Missing pasteboard name") << method << " " << json::serialize(params);
    }
  }
  EXPECT_EQ(boards(service)["general"].as_array().size(), 3u) << "a refused restore leaves the clipboard alone";
}

}  // namespace
}  // namespace deskhand::testing
