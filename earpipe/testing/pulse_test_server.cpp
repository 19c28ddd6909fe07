#include "testing/pulse_test_server.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace earpipe::testing {

namespace {

using namespace std::chrono_literals;

std::string socketPath(const std::string& directory) { return directory + "/native"; }

bool acceptsConnections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

struct SinkEntry {
  std::uint32_t index;
  std::string name;
  std::uint32_t ownerModule;
};

// Lists the server's sinks with a short-lived client of its own and, when
// `unloadOwnerOf` names one, unloads the module that made that sink.
std::vector<SinkEntry> listSinks(const std::string& serverAddress,
                                 const std::string& unloadOwnerOf = "") {
  pa_mainloop* mainloop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(mainloop), "earpipe-test");
  struct Listing {
    std::vector<SinkEntry> sinks;
    bool done = false;
    bool failed = false;
  } listing;
  pa_operation* operation = nullptr;
  if (pa_context_connect(context, serverAddress.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    listing.failed = true;
  }
  while (!listing.done && !listing.failed) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      listing.failed = true;
      break;
    }
    if (state == PA_CONTEXT_READY && operation == nullptr) {
      operation = pa_context_get_sink_info_list(
          context,
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* result = static_cast<Listing*>(userdata);
            if (eol < 0) result->failed = true;
            if (eol != 0) result->done = true;
            if (eol == 0 && info != nullptr) {
              result->sinks.push_back({info->index, info->name, info->owner_module});
            }
          },
          &listing);
      if (operation == nullptr) listing.failed = true;
    }
    if (pa_mainloop_iterate(mainloop, 1, nullptr) < 0) listing.failed = true;
  }
  if (operation != nullptr) pa_operation_unref(operation);
  operation = nullptr;
  for (const SinkEntry& sink : listing.sinks) {
    if (listing.failed || sink.name != unloadOwnerOf) continue;
    operation = pa_context_unload_module(
        context, sink.ownerModule,
        [](pa_context*, int success, void* userdata) {
          static_cast<Listing*>(userdata)->failed = success == 0;
        },
        &listing);
    while (operation != nullptr && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(mainloop, 1, nullptr) < 0) listing.failed = true;
    }
    if (operation == nullptr) listing.failed = true;
    break;
  }
  if (operation != nullptr) pa_operation_unref(operation);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(mainloop);
  if (listing.failed) throw std::runtime_error("cannot list the sinks of " + serverAddress);
  return listing.sinks;
}

}  // namespace

std::optional<std::string> PulseTestServer::serverProgram() {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = directory + "/pulseaudio";
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

PulseTestServer::PulseTestServer(const std::vector<NullSink>& sinks) {
  const std::optional<std::string> program = serverProgram();
  if (!program) throw std::runtime_error("pulseaudio is not installed");
  const std::string& dir = directory_.path();
  for (const char* sub : {"/runtime", "/state", "/config", "/xdg"}) {
    std::filesystem::create_directories(dir + sub);
  }
  {
    std::ofstream script(dir + "/server.pa");
    for (const NullSink& sink : sinks) {
      script << "load-module module-null-sink sink_name=" << sink.name << " rate=" << sink.rate
             << " channels=" << sink.channels << " format=" << sink.format << "\n";
    }
    // Loaded last: once the socket answers, every sink exists.
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
           << socketPath(dir) << "\n";
  }

  ChildProcess::Options options;
  options.arguments = {*program,
                       "--daemonize=no",
                       "--system=no",
                       "--exit-idle-time=-1",
                       "--use-pid-file=no",
                       "--realtime=no",
                       "--high-priority=no",
                       "--disable-shm=yes",
                       "--log-target=file:" + dir + "/server.log",
                       "-n",
                       "-F",
                       dir + "/server.pa"};
  std::map<std::string, std::string> environment = clientEnvironment();
  environment["PULSE_SERVER"] = "";
  options.environment = environmentWith(environment);
  options.pipeStdin = false;
  options.pipeStdout = false;
  options.pipeStderr = false;
  server_ = std::make_unique<ChildProcess>(options);

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!acceptsConnections(socketPath(dir))) {
    if (!server_->running() || std::chrono::steady_clock::now() > deadline) {
      const std::string message = "pulseaudio did not come up:\n" + log();
      server_.reset();
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(20ms);
  }
}

PulseTestServer::~PulseTestServer() {
  if (server_ && server_->running()) {
    server_->signal(SIGTERM);
    if (!server_->waitForExit(5s)) server_->signal(SIGKILL);
  }
  server_.reset();  // reaps it
}

std::string PulseTestServer::address() const { return "unix:" + socketPath(directory_.path()); }

std::map<std::string, std::string> PulseTestServer::clientEnvironment() const {
  const std::string& dir = directory_.path();
  return {{"PULSE_SERVER", address()},
          {"HOME", dir},
          {"XDG_RUNTIME_DIR", dir + "/xdg"},
          {"XDG_CONFIG_HOME", dir + "/config"},
          {"PULSE_RUNTIME_PATH", dir + "/runtime"},
          {"PULSE_STATE_PATH", dir + "/state"}};
}

std::uint32_t PulseTestServer::sinkIndex(const std::string& name) const {
  for (const SinkEntry& sink : listSinks(address())) {
    if (sink.name == name) return sink.index;
  }
  throw std::runtime_error("no sink named " + name);
}

std::vector<std::uint32_t> PulseTestServer::sinkIndices() const {
  std::vector<std::uint32_t> indices;
  for (const SinkEntry& sink : listSinks(address())) indices.push_back(sink.index);
  return indices;
}

void PulseTestServer::removeSink(const std::string& name) { listSinks(address(), name); }

void PulseTestServer::kill() {
  if (server_) {
    server_->signal(SIGKILL);
    server_->waitForExit(5s);
  }
}

std::string PulseTestServer::log() const {
  std::ifstream file(directory_.path() + "/server.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TonePlayer::TonePlayer(const std::string& serverAddress, const std::string& sinkName,
                       double frequency, float amplitude) {
  pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 48000, 1};
  int error = 0;
  pa_simple* player = pa_simple_new(serverAddress.c_str(), "earpipe-test", PA_STREAM_PLAYBACK,
                                    sinkName.c_str(), "tone", &sampleFormat, nullptr, nullptr, &error);
  if (player == nullptr) {
    throw std::runtime_error(std::string("cannot play into ") + sinkName + ": " +
                             pa_strerror(error));
  }
  thread_ = std::thread([this, player, frequency, amplitude] {
    constexpr std::size_t kBlock = 480;  // 10 ms
    std::vector<float> block(kBlock);
    std::uint64_t position = 0;
    const double step = 2 * std::numbers::pi * frequency / 48000.0;
    while (!stop_.load()) {
      for (float& sample : block) {
        sample = amplitude * static_cast<float>(std::sin(step * static_cast<double>(position++)));
      }
      int writeError = 0;
      if (pa_simple_write(player, block.data(), block.size() * sizeof(float), &writeError) < 0) {
        break;
      }
    }
    pa_simple_free(player);
  });
}

TonePlayer::~TonePlayer() {
  stop_.store(true);
  thread_.join();
}

}  // namespace earpipe::testing
