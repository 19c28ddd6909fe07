#pragma once

// The service's remote-desktop session with Mutter: one D-Bus connection to the session bus,
// kept for the life of the service, that owns an org.gnome.Mutter.RemoteDesktop session and
// the org.gnome.Mutter.ScreenCast session linked to it (with one stream of the primary
// monitor, the space of absolute pointer motion).
//
// Mutter gives a session to the D-Bus connection that created it and ends it when that
// connection goes away: after a crash, or a SIGKILL, the compositor closes the session and its
// virtual devices, and their held keys and buttons go with them. A headless seat has no
// keyboard until a session exists (the clipboard needs one too).
//
// Every call has a time-out. Threading: any thread may call, except the connection's own
// thread for the waiting calls (handlers of asynchronous calls run there).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deskhand/platform/atspi/dbus_connection.h"

namespace deskhand::gnome {

// The session could not be made (no compositor on the bus, a refusal, a time-out).
class MutterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kRemoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCastService = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

// One call of the remote-desktop session: its member and arguments.
struct SessionCall {
  const char* member = nullptr;
  atspi::ArgWriter args;
};

class MutterSession {
 public:
  // The time-out of one call.
  static constexpr std::chrono::milliseconds kCallTimeout{3000};

  // Connects to the bus at address ("" = $DBUS_SESSION_BUS_ADDRESS), creates both sessions,
  // records the primary monitor and starts them, and returns once the compositor handles the
  // session's keyboard (caps lock toggled on and off through it). Throws MutterError.
  static std::unique_ptr<MutterSession> start(const std::string& address = "");
  // Stops the sessions (a bounded wait) and closes the connection.
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  atspi::DBusConnection& bus() { return *bus_; }
  const std::string& remoteDesktopPath() const { return remoteDesktop_; }
  const std::string& screenCastPath() const { return screenCast_; }
  // The stream of the primary monitor: absolute pointer positions are given on it.
  const std::string& monitorStream() const { return monitorStream_; }
  // The session keyboard's caps lock, as the compositor has it; nullopt without an answer.
  std::optional<bool> capsLock();
  // False once the compositor closed the session or the bus went away.
  bool open() const;

  // Sends the calls to the remote-desktop session in order and waits until the compositor has
  // answered every one of them, at most kCallTimeout after the last was sent. Returns how many
  // failed (0: every one was carried out).
  size_t notify(std::vector<SessionCall> calls);

  // Sends the calls in order without waiting for their answers; settle() waits for them.
  void send(std::vector<SessionCall> calls);
  // Waits until at most `left` of the calls sent are still unanswered, at most kCallTimeout
  // (plus a margin) per wait. The number of sent calls that failed so far, each counted once.
  uint64_t settle(size_t left = 0);

  // One method call, waited for; reply (when given) reads the answer on the connection's
  // thread and returns false when it does not hold what was expected. False, with the failure
  // in error, when there is no good answer.
  bool callAndWait(const std::string& destination, const std::string& path, const char* interface,
                   const char* member, const atspi::ArgWriter& args,
                   const std::function<bool(sd_bus_message*)>& reply, std::string& error,
                   std::chrono::milliseconds timeout = kCallTimeout);

  // The PipeWire node of a screen-cast stream of this connection (any of its screen-cast
  // sessions), waited for at most timeout; it comes after the stream's session has started.
  std::optional<uint32_t> streamNode(const std::string& streamPath, std::chrono::milliseconds timeout);
  // The PipeWire node of the monitor stream.
  std::optional<uint32_t> monitorNode(std::chrono::milliseconds timeout) { return streamNode(monitorStream_, timeout); }

 private:
  struct State;
  MutterSession();
  void create(const std::string& address);

  std::unique_ptr<atspi::DBusConnection> bus_;
  std::shared_ptr<State> state_;
  std::string remoteDesktop_;
  std::string sessionId_;
  std::string screenCast_;
  std::string monitorStream_;
  bool started_ = false;
};

}  // namespace deskhand::gnome
