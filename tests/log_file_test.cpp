// The --log file as a host's tests read it: the entries of an answered request are in the file
// by the time the answer is read, and at the end of input every entry of every request is
// there, whole, however many came at once.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

ServiceOptions withLog() {
  ServiceOptions options;
  options.worldJson = R"({"apps": [{"pid": 101, "name": "Editor"}]})";
  options.log = true;
  return options;
}

// The entries of one kind in the file, each line parsed (a broken line fails the test).
std::vector<json::object> entries(const std::string& path, std::string_view kind) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a line";
  std::vector<json::object> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    json::value entry = json::parse(line, ec);
    EXPECT_FALSE(ec) << "not a whole entry: " << line;
    if (!ec && entry.at("kind").as_string() == kind) out.push_back(entry.as_object());
  }
  return out;
}

// A tree read answers within a millisecond, well before the sink's own writer would write its
// reads: they are in the file because the answer waits for them.
TEST(LogFile, AnAnsweredRequestsEntriesAreInTheFileWhenTheAnswerIsRead) {
  ServiceOptions options = withLog();
  options.worldJson = R"({"apps": [{"pid": 101, "name": "Editor", "ax": {"windows": [
    {"role": "AXWindow", "title": "Doc", "children": [
      {"role": "AXButton", "title": "Save"}, {"role": "AXTextField", "value": "text"}]}]}}]})";
  ServiceProcess service(options);
  constexpr int kReads = 40;
  std::vector<size_t> counts;
  for (int i = 0; i < kReads; ++i) {
    auto answer = service.call("axTree", {{"pid", 101}});
    ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
    counts.push_back(entries(service.logPath(), "read").size());
  }
  ASSERT_EQ(service.closeAndWait(), 0);
  const size_t total = entries(service.logPath(), "read").size();
  ASSERT_EQ(total % kReads, 0u);
  const size_t perTree = total / kReads;
  ASSERT_GT(perTree, 0u);
  for (int i = 0; i < kReads; ++i) EXPECT_EQ(counts[i], perTree * (i + 1)) << "after answer " << i;
}

// Requests sent all at once run side by side; when input ends, each one's press and release are
// in the file, whole lines, the press first.
TEST(LogFile, EveryEntryOfEveryRequestIsInTheFileAtTheEndOfInput) {
  ServiceProcess service(withLog());
  constexpr int kRequests = 400;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += json::serialize(json::object{{"id", std::to_string(i)},
                                          {"version", 1},
                                          {"method", "postKey"},
                                          {"params", {{"pid", 101}, {"keyCode", 1000 + i}}}}) +
             "\n";
  }
  service.writeRaw(burst);
  EXPECT_EQ(service.closeAndWait(std::chrono::seconds(60)), 0);
  std::vector<int> seen(kRequests, 0);  // 1: pressed, 2: released after
  for (const json::object& entry : entries(service.logPath(), "post")) {
    const int64_t key = entry.at("keyCode").as_int64() - 1000;
    ASSERT_TRUE(key >= 0 && key < kRequests) << json::serialize(entry);
    int& state = seen[static_cast<size_t>(key)];
    if (entry.at("keyDown") == true) {
      EXPECT_EQ(state, 0) << "key " << key << " pressed twice";
      state = 1;
    } else {
      EXPECT_EQ(state, 1) << "key " << key << " released before its press";
      state = 2;
    }
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i], 2) << "request " << i << "'s entries are missing";
}

}  // namespace
}  // namespace deskhand::testing
