#pragma once

// Pictures of windows on a GNOME Wayland session: Mutter screen-cast streams, delivered by
// PipeWire in shared memory.
//
// A window is recorded by RecordWindow with the compositor's window id (the shell extension's
// window list gives it): the stream shows that window alone, whatever covers it, in a frame
// the size of the monitor with the window's part named by the buffer's crop region. Without a
// window id, the monitor stream of the service's session is cropped to a rectangle of the
// screen (what is on top there, covered windows not included).
//
// Streams are kept warm: a window's stream stays connected after its first picture (up to
// kWarmWindows of them, the least recently used one stopped first), and the frame the
// compositor sent last is held, so a later picture of the same window costs a conversion of
// its pixels, not a new stream. The compositor sends a frame when what the stream shows
// changes, so the held frame is what is on screen now.
//
// Threading: any thread may ask for pictures, several at once. PipeWire's objects live on a
// thread loop of their own and are used under its lock only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "deskhand/platform/capture.h"
#include "deskhand/platform/geometry.h"
#include "deskhand/platform/gnome/mutter_session.h"

namespace deskhand::gnome {

// One picture, or why there is none.
using WindowPicture = std::variant<platform::CapturedImage, platform::CaptureError>;

// The error domain of failed pictures.
inline constexpr const char* kCaptureErrorDomain = "org.gnome.Mutter.ScreenCast";

class WindowPictures {
 public:
  static constexpr size_t kWarmWindows = 4;
  // The longest wait for a new stream's first frame.
  static constexpr std::chrono::milliseconds kFirstFrameTimeout{5000};

  virtual ~WindowPictures() = default;
  // One window's pixels, once: the window of that compositor id (its region of its stream;
  // screenRect is not used), or without an id the part of the monitor's picture inside
  // screenRect (global pixels, clipped to the monitor).
  virtual WindowPicture windowImage(std::optional<uint64_t> windowId, platform::Rect screenRect) = 0;
  // How long the last stream that had to be started took to give its first frame.
  virtual std::optional<std::chrono::microseconds> lastFirstFrame() const = 0;
};

// Throws MutterError when PipeWire cannot be reached.
std::unique_ptr<WindowPictures> makeGnomeWindowPictures(MutterSession& session);

// A window the capture facility offers: the platform's window number, the compositor's id of
// the window (the shell extension's), its frame.
struct CapturableWindow {
  uint32_t windowId = 0;
  uint64_t compositorId = 0;
  platform::Rect frame;
  bool onScreen = true;
};
// The windows as they are now (the window list's).
using CapturableWindows = std::function<std::vector<CapturableWindow>()>;

// The platform's capture facility over window pictures: the shareable content is the
// windows' list, the filter's scale is 1, and an image is the window's own picture (never
// scaled: the delivered size is the window's). Queries run in order on a thread of the
// facility; a capture of a window that is not in the list fails (code -3801).
std::unique_ptr<platform::Capture> makeGnomeCapture(WindowPictures& pictures, CapturableWindows windows);

}  // namespace deskhand::gnome
