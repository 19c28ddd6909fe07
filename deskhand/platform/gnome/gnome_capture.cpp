/*
 * Records windows, or the monitor, through Mutter screen-cast sessions and turns the newest
 * PipeWire frame into RGBA pixels. Callbacks on the loop thread keep one buffer per stream out of
 * the queue; a caller waits for that buffer, then converts it under the loop lock. Starting a
 * window's stream takes CreateSession, RecordWindow, Start, the node lookup and the connection, in
 * that order. Locks nest one way: mutex_ first, then the loop lock. On top sits a capture facility
 * that runs requests one after another on its own thread and hands the result to a completion.
 */
#include "deskhand/platform/gnome/gnome_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <list>
#include <string>
#include <vector>

#include "deskhand/base/mutex.h"

namespace deskhand::gnome {

namespace {

using Clock = std::chrono::steady_clock;
using platform::CaptureError;
using platform::CapturedImage;
using platform::Rect;


CaptureError captureError(int64_t code, std::string message) {
  return CaptureError{kCaptureErrorDomain, code, std::move(message)};
}

// Holds a PipeWire thread loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// A rectangle in frame pixels. Signed 64-bit, so a part that lies outside the frame can be held
// until convert clips it.
struct Region {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// One connected stream and the last frame it delivered (kept out of the queue until a newer
// one comes). Every member is used under the thread loop's lock.
struct Stream {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
  // Owned by the stream but out of its queue: it must be queued again before another buffer takes
  // its place.
  pw_buffer* held = nullptr;
  Region crop;        // of the held frame; the whole frame when the compositor names none
  uint64_t frames = 0;
  // Set by onStateChanged and not cleared again, so a failed stream has to be replaced rather than
  // reused.
  bool failed = false;
  std::string error;

  // Compositor side: the screen-cast session that feeds it (a window's own; empty for the
  // service session's monitor stream).
  std::string sessionPath;
  std::optional<uint64_t> windowId;
  Clock::time_point lastUse{};

  // Takes the loop lock itself, which works while the caller already holds it because that lock is
  // recursive.
  ~Stream() {
    if (!stream) return;
    LoopLock lock(loop);
    if (held) pw_stream_queue_buffer(stream, held);
    held = nullptr;
    // The listener goes before the stream, so that destroying the stream cannot call back into
    // this half-destroyed object.
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
  }
};

// Runs on the loop thread with its lock held. An unconnected stream counts as failed too, since no
// more frames will come from it.
void onStateChanged(void* data, enum pw_stream_state, enum pw_stream_state state, const char* error) {
  auto* s = static_cast<Stream*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    s->failed = true;
    s->error = error ? error : "the stream was disconnected";
  }
  // Wakes waitFrame on every state change; it checks its condition again, so a signal without news
  // does no harm.
  pw_thread_loop_signal(s->loop, false);
}

// Second half of the format negotiation: connect offers formats, this stores the one chosen and
// answers with the buffers wanted. A null param means the format was cleared, and the old values
// stay.
void onParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->format = info.format;
  s->width = info.size.width;
  s->height = info.size.height;
  // Buffers in memory the service can map, and the crop region of each frame.
  uint8_t buffer[1024];
  // The built params point into this stack buffer, so they must be handed over before the function
  // returns.
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[2];
  // The buffer count defaults to 4, within 2 to 16. As one buffer stays held, the minimum of 2
  // still leaves one for the next frame.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(s->stream, params, 2);
}

void onProcess(void* data) {
  auto* s = static_cast<Stream*>(data);
  // The newest frame only; older ones go straight back.
  pw_buffer* newest = nullptr;
  // With three buffers waiting, the first two are queued again and the third is kept.
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
    if (newest) pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (!newest) return;
  spa_buffer* buf = newest->buffer;
  // A buffer without pixels (a cursor move) leaves the last frame standing.
  if (buf->n_datas < 1 || !buf->datas[0].data || !buf->datas[0].chunk || buf->datas[0].chunk->size == 0) {
    pw_stream_queue_buffer(s->stream, newest);
    return;
  }
  // The old frame is given back only now that a usable one has replaced it, so waitFrame finds a
  // picture at once on a stream that shows no changes.
  if (s->held) pw_stream_queue_buffer(s->stream, s->held);
  s->held = newest;
  s->crop = Region{0, 0, s->width, s->height};
  // The crop metadata narrows the region to the window's part of the frame; an absent or empty one
  // leaves the whole frame set above.
  if (auto* region = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      region && region->region.size.width > 0 && region->region.size.height > 0) {
    s->crop = Region{region->region.position.x, region->region.position.y, region->region.size.width,
                     region->region.size.height};
  }
  ++s->frames;
  pw_thread_loop_signal(s->loop, false);
}

// The buffer's memory is about to go away. Forgetting it here keeps convert from reading freed
// pixels and makes waitFrame wait for another frame.
void onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* s = static_cast<Stream*>(data);
  if (s->held == buffer) s->held = nullptr;
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  events.remove_buffer = onRemoveBuffer;
  return events;
}();

// The held frame's part inside `part` (frame pixels), as RGBA. Under the loop lock.
WindowPicture convert(const Stream& s, Region part) {
  const spa_buffer* buf = s.held->buffer;
  const spa_data& d = buf->datas[0];
  // Falls back to tightly packed rows when no positive stride is given: a width of 1920 makes 7680
  // bytes.
  const int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : int64_t{s.width} * 4;
  const auto* base = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
  const size_t available = d.maxsize > d.chunk->offset ? d.maxsize - d.chunk->offset : 0;
  // The origin is clipped first so that the size limits cannot be negative. In a frame 1920 wide,
  // x 1900 with width 100 becomes width 20.
  part.x = std::clamp<int64_t>(part.x, 0, s.width);
  part.y = std::clamp<int64_t>(part.y, 0, s.height);
  part.width = std::clamp<int64_t>(part.width, 0, int64_t{s.width} - part.x);
  part.height = std::clamp<int64_t>(part.height, 0, int64_t{s.height} - part.y);
  if (part.width <= 0 || part.height <= 0) return captureError(-3801, "The window has no pixels on the stream");
  // The end of the last row read must lie inside the mapped memory. For a full 1920 by 1080 frame
  // with stride 7680 that is 1079 * 7680 + 7680 = 8294400 bytes.
  if (static_cast<size_t>((part.y + part.height - 1) * stride + (part.x + part.width) * 4) > available) {
    return captureError(-3802, "The frame is smaller than its format says");
  }
  // The formats name their bytes in memory order, so the BGR ones need bytes 0 and 2 exchanged: 10
  // 20 30 comes out as 30 20 10. The x formats carry no alpha, and their fourth byte is replaced
  // by 255.
  bool swap = false;
  bool hasAlpha = false;
  switch (s.format) {
    case SPA_VIDEO_FORMAT_BGRx: swap = true; break;
    case SPA_VIDEO_FORMAT_BGRA: swap = true; hasAlpha = true; break;
    case SPA_VIDEO_FORMAT_RGBx: break;
    case SPA_VIDEO_FORMAT_RGBA: hasAlpha = true; break;
    default: return captureError(-3803, "The stream's pixel format is not one of 32-bit RGB");
  }
  CapturedImage image;
  image.width = static_cast<uint32_t>(part.width);
  image.height = static_cast<uint32_t>(part.height);
  image.bytesPerRow = image.width * 4;
  image.pixels = BulkBuffer(image.bytesPerRow * image.height);
  image.pixels.resize(image.bytesPerRow * image.height);
  // Stays true until one pixel has an alpha below 255.
  bool opaque = true;
  for (int64_t row = 0; row < part.height; ++row) {
    const uint8_t* in = base + (part.y + row) * stride + part.x * 4;
    uint8_t* out = image.pixels.data() + row * image.bytesPerRow;
    for (int64_t col = 0; col < part.width; ++col, in += 4, out += 4) {
      out[0] = swap ? in[2] : in[0];
      out[1] = in[1];
      out[2] = swap ? in[0] : in[2];
      out[3] = hasAlpha ? in[3] : 255;
      opaque = opaque && out[3] == 255;
    }
  }
  image.opaque = opaque;
  return image;
}

// Writes RecordWindow's options dictionary. Each step runs only if the one before succeeded, so
// the first negative error code is what the caller gets.
int writeWindowOptions(sd_bus_message* m, uint64_t windowId) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "window-id", "t", windowId);
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "cursor-mode", "u", uint32_t{0});  // hidden
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The method still expects a dictionary argument, so an empty one is written rather than nothing.
int writeNoOptions(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  return r >= 0 ? sd_bus_message_close_container(m) : r;
}

bool readPath(sd_bus_message* m, std::string& out) {
  const char* p = nullptr;
  // The string belongs to the message, hence the copy into out. Zero means the message has no more
  // values and counts as failure here.
  if (sd_bus_message_read_basic(m, 'o', &p) <= 0 || !p) return false;
  out = p;
  return true;
}

}  // namespace

// Holds the PipeWire connection and the warm streams. A picture request keeps mutex_ for its whole
// length, so the Stream pointers used inside it cannot be dropped by another thread.
class GnomeWindowPictures final : public WindowPictures {
 public:
  // The destructor does not run when a constructor throws, so each failure after the loop is made
  // releases what exists through destroyLoop first.
  explicit GnomeWindowPictures(MutterSession& session) : session_(session) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("deskhand-capture", nullptr);
    if (!loop_) throw MutterError("cannot make a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
      destroyLoop();
      throw MutterError("cannot start a PipeWire loop");
    }
    {
      // The loop thread is already running, so connecting needs its lock. The scope ends before
      // the check below because destroyLoop must not stop the thread while the lock is held.
      LoopLock lock(loop_);
      core_ = pw_context_connect(context_, nullptr, 0);
    }
    if (!core_) {
      destroyLoop();
      throw MutterError("cannot connect to PipeWire");
    }
  }

  ~GnomeWindowPictures() override {
    std::list<std::unique_ptr<Stream>> streams;
    {
      MutexLock lock(mutex_);
      // Moves the window streams out, so that tearing them down and stopping their sessions
      // happens without mutex_.
      streams.swap(streams_);
      monitor_.reset();
    }
    // The streams go before the compositor's sessions that feed them.
    std::vector<std::string> sessions;
    // The paths are copied first because clearing the list destroys the streams that hold them.
    for (auto& s : streams) sessions.push_back(s->sessionPath);
    streams.clear();
    for (const std::string& path : sessions) stopSession(path);
    {
      LoopLock lock(loop_);
      if (core_) pw_core_disconnect(core_);
      core_ = nullptr;
    }
    destroyLoop();
  }

  WindowPicture windowImage(std::optional<uint64_t> windowId, Rect screenRect) override EXCLUDES(mutex_);
  std::optional<std::chrono::microseconds> lastFirstFrame() const override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return lastFirstFrame_;
  }

 private:
  // Stops the thread before freeing what it uses, and the context before the loop it was made on.
  // Call it without the loop lock; members not yet created are skipped.
  void destroyLoop() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    context_ = nullptr;
    loop_ = nullptr;
  }
  // Connects a stream to a PipeWire node (a stream of the compositor).
  std::unique_ptr<Stream> connect(uint32_t node, std::string& error);
  // Waits, under the loop lock, until the stream holds a frame; false on failure or time-out.
  bool waitFrame(Stream& s, std::chrono::milliseconds timeout, std::string& error);
  // A warm stream of one window, started when there is none.
  Stream* windowStream(uint64_t windowId, std::string& error) REQUIRES(mutex_);
  void stopSession(const std::string& path) {
    // The path is empty for a stream that has no session of its own, such as the monitor's.
    if (path.empty()) return;
    std::string error;
    session_.callAndWait(kScreenCastService, path, kScreenCastSession, "Stop", {}, {}, error,
                         std::chrono::milliseconds(1000));
  }
  // Disconnects a stream, then stops its compositor session.
  void dropStream(std::unique_ptr<Stream> s) {
    // Copied before the reset, which destroys the stream together with its path.
    const std::string path = s->sessionPath;
    s.reset();
    stopSession(path);
  }

  // Kept by reference, so the session must outlive this object.
  MutterSession& session_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;  // under the loop lock

  // Pictures are taken one at a time: a new stream's start is the slow part, and two
  // requests for the same window must not start two.
  mutable Mutex mutex_;
  std::unique_ptr<Stream> monitor_ GUARDED_BY(mutex_);
  std::list<std::unique_ptr<Stream>> streams_ GUARDED_BY(mutex_);  // windows' streams, most recent first
  std::optional<std::chrono::microseconds> lastFirstFrame_ GUARDED_BY(mutex_);
};

// Returns a connected stream that may not have a frame yet; callers follow with waitFrame.
std::unique_ptr<Stream> GnomeWindowPictures::connect(uint32_t node, std::string& error) {
  auto s = std::make_unique<Stream>();
  s->loop = loop_;
  // Declared after s, so on an early return the lock is released before the stream is destroyed.
  LoopLock lock(loop_);
  if (!core_) {
    error = "not connected to PipeWire";
    return nullptr;
  }
  s->stream = pw_stream_new(core_, "deskhand-window",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s->stream) {
    error = "cannot make a PipeWire stream";
    return nullptr;
  }
  // The listener is given the Stream's raw address. The object must stay where it is on the heap;
  // only the unique_ptr may move.
  pw_stream_add_listener(s->stream, &s->listener, &kStreamEvents, s.get());
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // 32-bit RGB in shared memory, any size and rate.
  const spa_pod* params[1];
  // The first format after the count is the default and is listed again among the choices, so four
  // formats make a count of 5.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA)));
  // PW_STREAM_FLAG_MAP_BUFFERS gives the data pointers that convert reads. Without the real-time
  // flag, onProcess runs on the loop thread under its lock, which is what guards Stream.
  const int r = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  if (r < 0) {
    error = std::string("cannot connect to the stream: ") + spa_strerror(r);
    return nullptr;
  }
  return s;
}

bool GnomeWindowPictures::waitFrame(Stream& s, std::chrono::milliseconds timeout, std::string& error) {
  timespec deadline{};
  // Turns the timeout into an absolute deadline, so repeated wake-ups do not prolong the wait.
  pw_thread_loop_get_time(loop_, &deadline, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  // Waiting releases the loop lock, which lets the callbacks fill in held or failed. A stream with
  // a held frame returns without waiting.
  while (!s.held && !s.failed) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0 && !s.held) {
      error = "no frame in time";
      return false;
    }
  }
  // Checked even when a frame is held: a failed stream gives an error, not its last picture.
  if (s.failed) {
    error = s.error;
    return false;
  }
  return true;
}

// The pointer returned is valid only while mutex_ stays held, since a later request may drop that
// stream.
Stream* GnomeWindowPictures::windowStream(uint64_t windowId, std::string& error) {
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if ((*it)->windowId != windowId) continue;
    bool failed = false;
    {
      // Locked just to read the flag, so the loop thread is not blocked during the D-Bus call in
      // dropStream.
      LoopLock lock(loop_);
      failed = (*it)->failed;
    }
    if (failed) {
      std::unique_ptr<Stream> gone = std::move(*it);
      // The iterator is invalid after this, so the loop is left and a new session is started
      // below.
      streams_.erase(it);
      dropStream(std::move(gone));
      break;
    }
    // Moves the list node to the front without touching the Stream, which keeps the order that
    // eviction relies on.
    streams_.splice(streams_.begin(), streams_, it);
    return streams_.front().get();
  }
  const auto started = Clock::now();
  std::string sessionPath;
  std::string streamPath;
  if (!session_.callAndWait(kScreenCastService, "/org/gnome/Mutter/ScreenCast", kScreenCastService, "CreateSession",
                            writeNoOptions, [&](sd_bus_message* m) { return readPath(m, sessionPath); }, error)) {
    error = "ScreenCast.CreateSession: " + error;
    return nullptr;
  }
  // For failures once the session exists: puts the step's name before the error and stops the
  // session, so it does not go on recording. Stop's own error is dropped to keep the first one.
  auto fail = [&](const std::string& step) {
    error = step + ": " + error;
    std::string ignored;
    session_.callAndWait(kScreenCastService, sessionPath, kScreenCastSession, "Stop", {}, {}, ignored,
                         std::chrono::milliseconds(1000));
    return nullptr;
  };
  if (!session_.callAndWait(kScreenCastService, sessionPath, kScreenCastSession, "RecordWindow",
                            [windowId](sd_bus_message* m) { return writeWindowOptions(m, windowId); },
                            [&](sd_bus_message* m) { return readPath(m, streamPath); }, error)) {
    return fail("ScreenCast.RecordWindow");
  }
  if (!session_.callAndWait(kScreenCastService, sessionPath, kScreenCastSession, "Start", {}, {}, error)) {
    return fail("ScreenCast.Start");
  }
  std::optional<uint32_t> node = session_.streamNode(streamPath, kFirstFrameTimeout);
  if (!node) {
    error = "no PipeWire stream in time";
    return fail("ScreenCast stream");
  }
  std::unique_ptr<Stream> s = connect(*node, error);
  if (!s) return fail("PipeWire");
  s->sessionPath = sessionPath;
  s->windowId = windowId;
  bool framed = false;
  {
    LoopLock lock(loop_);
    framed = waitFrame(*s, kFirstFrameTimeout, error);
  }
  if (!framed) {
    // The stream is disconnected before fail stops the session that feeds it.
    s.reset();
    return fail("first frame");
  }
  // Counted from before CreateSession, so it includes the D-Bus calls as well as the wait for the
  // frame.
  lastFirstFrame_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  streams_.push_front(std::move(s));
  // A fifth window makes the size 5, above kWarmWindows (4), and the back one goes. The new stream
  // is at the front and so is not the one dropped.
  while (streams_.size() > kWarmWindows) {
    std::unique_ptr<Stream> oldest = std::move(streams_.back());
    streams_.pop_back();
    dropStream(std::move(oldest));
  }
  return streams_.front().get();
}

WindowPicture GnomeWindowPictures::windowImage(std::optional<uint64_t> windowId, Rect screenRect) {
  MutexLock lock(mutex_);
  std::string error;
  if (windowId) {
    Stream* s = windowStream(*windowId, error);
    if (!s) return captureError(-3800, "Cannot record the window: " + error);
    LoopLock loopLock(loop_);
    // The loop lock was free since windowStream returned, so the stream may have failed or lost
    // its buffer; this checks again and keeps the lock through convert.
    if (!waitFrame(*s, kFirstFrameTimeout, error)) return captureError(-3800, "The window's stream failed: " + error);
    return convert(*s, s->crop);
  }
  // The monitor's stream is connected on first use and then kept. Its session belongs to the
  // service, so only the stream is managed here.
  if (!monitor_) {
    const auto started = Clock::now();
    std::optional<uint32_t> node = session_.monitorNode(kFirstFrameTimeout);
    if (!node) return captureError(-3800, "The monitor's stream is not there");
    monitor_ = connect(*node, error);
    if (!monitor_) return captureError(-3800, "Cannot connect to the monitor's stream: " + error);
    LoopLock loopLock(loop_);
    if (!waitFrame(*monitor_, kFirstFrameTimeout, error)) {
      monitor_.reset();  // the loop's lock is recursive
      return captureError(-3800, "The monitor's stream gave no frame: " + error);
    }
    lastFirstFrame_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  }
  LoopLock loopLock(loop_);
  if (!waitFrame(*monitor_, kFirstFrameTimeout, error)) {
    return captureError(-3800, "The monitor's stream failed: " + error);
  }
  // The monitor's frame starts at the screen's origin (one monitor).
  const double x0 = std::floor(screenRect.origin.x);
  // Edges are rounded outwards so partly covered pixels are included: x 10.4 with width 20.2 ends
  // at 30.6 and gives pixels 10 up to 31, a width of 21.
  const double y0 = std::floor(screenRect.origin.y);
  const double x1 = std::ceil(screenRect.origin.x + screenRect.size.width);
  const double y1 = std::ceil(screenRect.origin.y + screenRect.size.height);
  // Limits the value before the cast, as a double too large for int64_t has no defined conversion.
  // An x of -5 with width 20 becomes 0 to 15, a width of 15.
  auto clampPixel = [](double v) { return static_cast<int64_t>(std::clamp(v, 0.0, 1e6)); };
  Region part{clampPixel(x0), clampPixel(y0), clampPixel(x1) - clampPixel(x0), clampPixel(y1) - clampPixel(y0)};
  return convert(*monitor_, part);
}

std::unique_ptr<WindowPictures> makeGnomeWindowPictures(MutterSession& session) {
  return std::make_unique<GnomeWindowPictures>(session);
}

namespace {

// Runs captures on one worker thread, so captureWindow returns at once and completions are called
// on that thread, in the order of the requests.
class GnomeCapture final : public platform::Capture {
 public:
  GnomeCapture(WindowPictures& pictures, CapturableWindows windows)
      : pictures_(pictures), windows_(std::move(windows)), worker_([this] { run(); }) {}
  ~GnomeCapture() override {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Waits for the task in progress to end, which is why tasks may capture this.
    worker_.join();
  }

  bool windowCaptureAvailable() override { return true; }

  void captureWindow(uint32_t windowId, platform::CaptureSizing sizing,
                     std::function<void(platform::WindowImageResult)> completion) override {
    post([this, windowId, sizing = std::move(sizing), completion = std::move(completion)] {
      // A failure while finding, sizing or taking the picture is the capture's answer; a
      // completion that throws is not called again.
      platform::WindowImageResult result = platform::WindowNotCapturable{};
      try {
        result = take(windowId, sizing);
      } catch (const std::exception& e) {
        result = platform::CaptureError{kCaptureErrorDomain, -1, e.what()};
      }
      completion(std::move(result));
    });
  }

 private:
  platform::WindowImageResult take(uint32_t windowId, const platform::CaptureSizing& sizing) {
    std::optional<CapturableWindow> found;
    // The list is asked for anew at each capture, so a window closed since the request was made is
    // reported as not capturable.
    for (const CapturableWindow& w : windows_()) {
      if (w.windowId == windowId) found = w;
    }
    if (!found) return platform::WindowNotCapturable{};
    // The picture keeps the window's own pixels: the size asked for only checks the request.
    std::variant<platform::ImageSize, platform::CaptureError> sized = sizing({found->frame, 1});
    if (auto* failure = std::get_if<platform::CaptureError>(&sized)) return std::move(*failure);
    // The rectangle stays empty because a picture taken by compositor id does not use it.
    WindowPicture picture = pictures_.windowImage(found->compositorId, {});
    if (auto* failure = std::get_if<platform::CaptureError>(&picture)) return std::move(*failure);
    return std::move(std::get<platform::CapturedImage>(picture));
  }
  void post(std::function<void()> task) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  void run() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      // Tested before the queue, so once stopping is set, tasks still waiting are discarded
      // without their completions being called.
      if (stopping_) return;
      if (tasks_.empty()) {
        // May wake without a task, so both conditions are tested again from the top.
        lock.wait(wake_);
        continue;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so other threads can post during a slow capture and a completion
      // may itself ask for another one.
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A completion that throws loses its own answer, nothing else.
      }
      lock.lock();
    }
  }

  WindowPictures& pictures_;
  CapturableWindows windows_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread worker_;  // last: it starts once the rest is there
};

}  // namespace

// The pictures are kept by reference and used on the worker thread, so they must outlive the
// returned object.
std::unique_ptr<platform::Capture> makeGnomeCapture(WindowPictures& pictures, CapturableWindows windows) {
  return std::make_unique<GnomeCapture>(pictures, std::move(windows));
}

}  // namespace deskhand::gnome
