// Start-up of the simulated desktop through the built program: what the control socket and the
// log are made as, which paths are refused, and the one line a bad world file gets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kPing = R"({"id":"p","version":1,"method":"ping"})" "\n";

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/tmp/deskhand-startup-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A socket file that nobody serves any more, as a killed instance leaves it.
void makeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void expectOneLine(const ExitResult& result, const std::string& mentions) {
  EXPECT_EQ(result.status, 2) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "");
  ASSERT_FALSE(result.stderrText.empty());
  EXPECT_EQ(result.stderrText.find('\n'), result.stderrText.size() - 1) << result.stderrText;
  EXPECT_NE(result.stderrText.find(mentions), std::string::npos) << result.stderrText;
}

TEST(Startup, SocketAndLogAreOwnerOnlyWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  ServiceOptions options;
  options.log = true;
  ServiceProcess service(options);
  ::umask(previous);
  EXPECT_EQ(modeOf(service.controlPath()), 0600u);
  EXPECT_EQ(modeOf(service.logPath()), 0600u);
  EXPECT_EQ(service.closeAndWait(), 0);
}

TEST(Startup, ALiveSocketOfAnotherInstanceIsNotTakenAStaleOneIs) {
  ServiceProcess first;
  expectOneLine(runToExit({"--control", first.controlPath()}, kPing), first.controlPath());
  EXPECT_TRUE(connects(first.controlPath())) << "the first instance lost its socket";
  EXPECT_EQ(first.control({{"op", "setPointer"}, {"x", 1}, {"y", 2}})["ok"], true);

  TemporaryDirectory directory;
  const std::string stale = directory / "stale.sock";
  makeStaleSocket(stale);
  ExitResult result = runToExit({"--control", stale}, kPing);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find(R"("ok":true)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale))) << "its own socket goes at exit";
}

TEST(Startup, AtExitOnlyItsOwnSocketIsRemoved) {
  ServiceProcess service;
  const std::string path = service.controlPath();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "someone else's";
  EXPECT_EQ(service.closeAndWait(), 0);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "someone else's");
}

// A log that is a symbolic link, a FIFO nobody reads (which must not hold up the start), a
// directory or a device is refused with one line, and nothing is written through it.
TEST(Startup, ALogThatIsNotARegularFileIsRefused) {
  TemporaryDirectory directory;
  const std::string target = directory / "target";
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), (directory / "link").c_str()), 0);
  ASSERT_EQ(::symlink((directory / "nowhere").c_str(), (directory / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(directory / "dir");
  for (const std::string& log :
       {directory / "link", directory / "dangling", directory / "fifo", directory / "dir", std::string("/dev/null")}) {
    SCOPED_TRACE(log);
    expectOneLine(runToExit({"--log", log}, kPing), "--log " + log);
  }
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_FALSE(std::filesystem::exists(directory / "nowhere"));
}

// An existing log that others can read or write: ours is made owner-only before anything is
// written to it; another user's is refused with one line that says why, and left as it was.
TEST(Startup, AnExistingLogOthersCanReadIsMadeOwnerOnlyOrRefused) {
  TemporaryDirectory directory;
  const std::string ours = directory / "ours.jsonl";
  std::ofstream(ours) << "";
  ASSERT_EQ(::chmod(ours.c_str(), 0666), 0);
  ExitResult result = runToExit({"--log", ours}, kPing);
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_EQ(modeOf(ours), 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  const std::string theirs = directory / "theirs.jsonl";
  std::ofstream(theirs) << "";
  ASSERT_EQ(::chmod(theirs.c_str(), 0646), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  result = runToExit({"--log", theirs}, kPing);
  expectOneLine(result, "--log " + theirs + ": is group-readable, world-readable, world-writable (mode 0646) and owned by uid 65534, not by this user");
  EXPECT_EQ(modeOf(theirs), 0646u);
  EXPECT_EQ(std::filesystem::file_size(theirs), 0u);
}

struct BadWorld {
  const char* name;
  std::string fileName;
  std::string world;
  std::string line;  // what standard error holds, after "deskhand: <directory>/"
};

void PrintTo(const BadWorld& c, std::ostream* os) { *os << c.name; }

class BadWorldTest : public ::testing::TestWithParam<BadWorld> {};

// Elements that contain themselves are refused (every walk over them would go round for ever),
// and control characters in names are escaped so that the message stays one line.
TEST_P(BadWorldTest, OneLineNamesTheFileAndTheMember) {
  TemporaryDirectory directory;
  const std::string file = directory / GetParam().fileName;
  std::ofstream(file) << GetParam().world;
  ExitResult result = runToExit({"--world", file}, kPing);
  expectOneLine(result, "");
  const std::string prefix = "deskhand: " + (directory / "");
  ASSERT_EQ(result.stderrText.rfind(prefix, 0), 0u) << result.stderrText;
  EXPECT_EQ(result.stderrText.substr(prefix.size()), GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, BadWorldTest,
    ::testing::Values(
        BadWorld{"SelfReference", "world.json",
                 R"({"apps": [{"pid": 1, "ax": {"windows": [{"id": "w", "children": [{"ref": "w"}]}]}}]})",
                 R"(world.json: /apps/0/ax/windows/0/children/0/ref: expected an element that does not contain )"
                 R"(itself ("w" would be its own descendant))"},
        BadWorld{"CycleThroughTheApplication", "world.json",
                 R"({"apps": [{"pid": 1, "ax": {"id": "app", "windows": [{"children": [{"children": [)"
                 R"({"ref": "app"}]}]}]}}]})",
                 R"(world.json: /apps/0/ax/windows/0/children/0/children/0/ref: expected an element that does )"
                 R"(not contain itself ("app" would be its own descendant))"},
        BadWorld{"CycleThroughAnAttribute", "world.json",
                 R"({"apps": [{"pid": 1, "ax": {"children": [{"id": "a", "children": [)"
                 R"({"id": "b", "attributes": {"AXChildren": {"elements": ["a"]}}}]}]}}]})",
                 "world.json: /apps/0/ax/children/0/children/0/attributes/AXChildren/elements/0: expected an "
                 "element that does not contain itself (\"a\" would be its own descendant)"},
        BadWorld{"LineFeedInAMember", "world.json", "{\"apps\": [{\"pid\": 1, \"bo\\ngus\\u0001\": true}]}",
                 R"(world.json: /apps/0/bo\ngus\u0001: unknown member of an app)"},
        BadWorld{"LineFeedInTheFileName", "bad\nworld\\.json", R"({"trusted": 1})",
                 R"(bad\nworld\\.json: /trusted: expected true or false)"}),
    [](const ::testing::TestParamInfo<BadWorld>& info) { return info.param.name; });

TEST(Startup, AnArgumentWithALineFeedStaysOneLine) {
  expectOneLine(runToExit({"--bogus\nflag"}, kPing), R"(--bogus\nflag)");
}

}  // namespace
}  // namespace deskhand::testing
