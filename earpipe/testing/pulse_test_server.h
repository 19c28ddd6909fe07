// A private PulseAudio server for tests and benchmarks: null sinks only, a
// socket in its own temporary directory, no hardware, no user state touched.
// Started by the constructor, stopped (and its directory removed) by the
// destructor, so a failing test still stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace earpipe::testing {

struct NullSink {
  std::string name;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::string format = "s16le";
};

class PulseTestServer {
 public:
  // Path of the pulseaudio program found on PATH, or nullopt when it is not installed.
  static std::optional<std::string> serverProgram();

  // Starts the server with `sinks`; throws std::runtime_error (with the server's
  // log) when it does not come up.
  explicit PulseTestServer(const std::vector<NullSink>& sinks);
  ~PulseTestServer();
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // Server address for libpulse, "unix:<socket>".
  std::string address() const;
  // Variables that point a client at this server and keep its state private.
  std::map<std::string, std::string> clientEnvironment() const;
  // Index of the sink named `name`; throws std::runtime_error when there is none.
  std::uint32_t sinkIndex(const std::string& name) const;
  // Every sink index the server has.
  std::vector<std::uint32_t> sinkIndices() const;
  // Unloads the null sink named `name`, as when a device is unplugged.
  void removeSink(const std::string& name);
  // Kills the server at once, as a crash would.
  void kill();
  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> server_;
};

// Plays a sine tone into one sink from a thread until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& serverAddress, const std::string& sinkName, double frequency,
             float amplitude);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace earpipe::testing
