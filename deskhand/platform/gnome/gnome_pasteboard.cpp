/*
 * Offers and reads the desktop clipboard through the Mutter remote-desktop session, and keeps
 * pasteboards of other names in a map inside the process. Writing only announces MIME types; the
 * bytes stay here until a SelectionTransfer signal asks for them, and then go into a descriptor
 * that SelectionWrite returns. Reading answers from memory while this session is the owner, and
 * otherwise asks with SelectionRead when an item's data is wanted. The signal handlers and the
 * calling threads meet in ClipboardState, where the count of owner changes lets a writer wait for
 * its offer to be confirmed.
 */
#include "deskhand/platform/gnome/gnome_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "deskhand/base/mutex.h"

namespace deskhand::gnome {

namespace {

using Clock = std::chrono::steady_clock;
using Representations = std::vector<std::pair<std::string, std::string>>;

// The name that selects the compositor's clipboard; any other name is a key of named_ and never
// reaches the bus.
constexpr const char* kGeneral = "general";
// A transfer (either way) that makes no progress for this long is given up.
constexpr auto kTransferTimeout = std::chrono::milliseconds(2000);
// The most a read takes from another client's clipboard.
constexpr size_t kMaxReadBytes = size_t{256} << 20;

struct TypeMimes {
  const char* type;
  std::vector<const char*> mimes;  // offered in this order; read in this order too
};

// Allocated once and never freed, so the table stays usable while static objects are destroyed at
// exit. Both directions of the mapping search it from the top, so the first matching entry wins.
const std::vector<TypeMimes>& typeTable() {
  static const auto* types = new std::vector<TypeMimes>{
      {"public.utf8-plain-text", {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"}},
      {"public.html", {"text/html"}},
      {"public.rtf", {"text/rtf", "application/rtf"}},
      {"public.png", {"image/png"}},
      {"public.jpeg", {"image/jpeg"}},
      {"public.tiff", {"image/tiff"}},
      {"com.compuserve.gif", {"image/gif"}},
      {"com.microsoft.bmp", {"image/bmp"}},
      {"public.svg-image", {"image/svg+xml"}},
      {"com.adobe.pdf", {"application/pdf"}},
      {"public.file-url", {"text/uri-list"}},
  };
  return *types;
}

std::vector<std::string> mimesForType(const std::string& type) {
  for (const TypeMimes& entry : typeTable()) {
    if (type == entry.type) return {entry.mimes.begin(), entry.mimes.end()};
  }
  // A type the table lacks is offered under its own name, so image/webp goes out as image/webp and
  // typeForMime gives the same name back.
  return {type};
}

// The type a MIME type is read as: the table's, or a MIME-looking name as itself.
std::optional<std::string> typeForMime(const std::string& mime) {
  for (const TypeMimes& entry : typeTable()) {
    for (const char* m : entry.mimes) {
      if (mime == m) return std::string(entry.type);
    }
  }
  // Names with neither a table entry nor a slash, such as the X11 target TIMESTAMP, are left out
  // of what readers see.
  if (mime.find('/') != std::string::npos) return mime;
  return std::nullopt;
}

// The data of the first representation whose type serves the MIME type.
std::optional<std::string> dataForMime(const Representations& item, const std::string& mime) {
  // The order of representations decides: if an item holds both public.utf8-plain-text and a type
  // literally named text/plain, a request for text/plain gets whichever comes first.
  for (const auto& [type, data] : item) {
    for (const std::string& m : mimesForType(type)) {
      if (m == mime) return data;
    }
  }
  return std::nullopt;
}

std::vector<platform::PasteboardItemRef> storedItems(const std::vector<Representations>& items) {
  std::vector<platform::PasteboardItemRef> refs;
  for (const Representations& item : items) refs.push_back(std::make_shared<platform::StoredPasteboardItem>(item));
  return refs;
}

// Waits until fd is ready for `events`, at most the transfer time-out.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(kTransferTimeout.count()));
    // An interrupted wait starts again with the full time-out.
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or an error on the descriptor also counts as ready; the read or write that follows
    // is what reports it.
    return r > 0;
  }
}

// Expects a non-blocking descriptor. The time-out applies to each stall and not to the whole
// transfer, so a slow reader that keeps taking bytes is served to the end. Empty data succeeds
// without a write.
bool writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!ready(fd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the writing side closes. An empty string is a valid result (the owner sent nothing);
// nullopt means an error, a stall or too much data, and whatever was read up to then is dropped.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      // Tested after the append, so exactly 256 MiB still passes and the string can exceed the
      // limit by at most one 64 KiB buffer before the read is given up.
      if (out.size() > kMaxReadBytes) return std::nullopt;
    } else if (n == 0) {
      return out;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!ready(fd, POLLIN)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

// A descriptor of a reply, duplicated (the message owns its own), non-blocking; -1 when none.
int takeFd(sd_bus_message* m) {
  int fd = -1;
  if (sd_bus_message_read_basic(m, 'h', &fd) <= 0 || fd < 0) return -1;
  // The copy is numbered 3 or higher, clear of the standard streams, and belongs to the caller,
  // who must close it. The original goes away with the message.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Without this flag a stalled peer would block read or write for good; with it they fail with
  // EAGAIN, and ready() can apply the time-out.
  if (own >= 0) ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
  return own;
}

// Writes an a{sv} with the single entry mime-types. The first failure is carried in r, skips every
// later step and is returned. An empty list still writes the entry, with an array of no strings,
// which is how the clipboard is cleared.
int writeMimeOptions(sd_bus_message* m, const std::vector<std::string>& mimes) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', "mime-types");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& mime : mimes) {
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', mime.c_str());
  }
  // Closed from the inside out: string array, variant, dictionary entry, outer array.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int writeNoOptions(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  return r >= 0 ? sd_bus_message_close_container(m) : r;
}

// "a{sv}" of SelectionOwnerChanged: its "mime-types" and "session-is-owner".
void readOwnerOptions(sd_bus_message* m, std::vector<std::string>& mimes, bool& ours) {
  // Fills only what the signal carries; for a missing key the caller's initial values stand.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) <= 0 || !key) break;
    const std::string k = key;
    char kind = 0;
    const char* contents = nullptr;
    // The variant's signature is looked at before entering, because the list comes in two shapes.
    // A mime-types value of another shape falls through to the skip below.
    if (k == "mime-types" && sd_bus_message_peek_type(m, &kind, &contents) > 0 && contents &&
        (std::string(contents) == "as" || std::string(contents) == "(as)") &&
        sd_bus_message_enter_container(m, 'v', contents) > 0) {
      // Mutter 43 sends the list inside a structure.
      const bool wrapped = std::string(contents) == "(as)";
      if (!wrapped || sd_bus_message_enter_container(m, 'r', "as") > 0) {
        atspi::readStrings(m, mimes);
        if (wrapped) sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else if (k == "session-is-owner" && sd_bus_message_enter_container(m, 'v', "b") > 0) {
      int b = 0;
      sd_bus_message_read_basic(m, 'b', &b);
      ours = b != 0;
      sd_bus_message_exit_container(m);
    } else {
      // sd-bus leaves a container only once its contents are consumed, so an unused value has to
      // be skipped before the entry is closed.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// What the session knows of the clipboard; shared with the connection thread's handlers.
struct ClipboardState {
  Mutex mutex;
  // What this session serves while it owns the clipboard; replaced, never changed in place.
  std::shared_ptr<const std::vector<Representations>> served GUARDED_BY(mutex);
  bool ours GUARDED_BY(mutex) = false;
  std::vector<std::string> offered GUARDED_BY(mutex);  // the current owner's MIME types
  // own() notes this count before its call and waits for it to grow, so a signal that arrives
  // before the wait begins is not missed.
  uint64_t ownerChanges GUARDED_BY(mutex) = 0;  // SelectionOwnerChanged signals so far
  std::condition_variable changed;
};

}  // namespace

class GnomePasteboards final : public platform::Pasteboards {
 public:
  explicit GnomePasteboards(MutterSession& session) : session_(session), state_(std::make_shared<ClipboardState>()) {
    const std::string path = session_.remoteDesktopPath();
    // The handlers hold the state weakly: one that runs after this object is gone finds no state,
    // and records or serves nothing.
    std::weak_ptr<ClipboardState> weak = state_;
    atspi::DBusConnection& bus = session_.bus();
    auto onOwner = [weak](sd_bus_message* m) {
      std::shared_ptr<ClipboardState> state = weak.lock();
      if (!state) return;
      std::vector<std::string> mimes;
      bool ours = false;
      readOwnerOptions(m, mimes, ours);
      MutexLock lock(state->mutex);
      state->offered = std::move(mimes);
      state->ours = ours;
      // Once another client owns the clipboard the old offer is dropped, which also makes a writer
      // still waiting in own() see that its offer is no longer the one served.
      if (!ours) state->served.reset();
      ++state->ownerChanges;
      state->changed.notify_all();
    };
    // A client pastes what this session owns: the data goes into the descriptor the
    // compositor gives for it.
    auto onTransfer = [weak, &bus, path](sd_bus_message* m) {
      const char* mime = nullptr;
      uint32_t serial = 0;
      if (sd_bus_message_read(m, "su", &mime, &serial) <= 0 || !mime) return;
      std::optional<std::string> data;
      // The data is copied under the lock and the bus is called after it is released, so a later
      // write to the clipboard does not disturb this transfer.
      if (std::shared_ptr<ClipboardState> state = weak.lock()) {
        MutexLock lock(state->mutex);
        if (state->served && !state->served->empty()) data = dataForMime(state->served->front(), mime);
      }
      // Reports the end of the transfer for this serial. Each path below reaches it once: no data
      // for the type, no descriptor, or the outcome of the write.
      auto done = [&bus, path, serial](bool ok) {
        atspi::MethodCall call;
        call.destination = kRemoteDesktopService;
        call.path = path;
        call.interface = kRemoteDesktopSession;
        call.member = "SelectionWriteDone";
        // The D-Bus type b is read from the variable arguments as an int, hence the conversion.
        call.args = [serial, ok](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, int{ok}); };
        bus.call(std::move(call));
      };
      if (!data) return done(false);
      atspi::MethodCall call;
      call.destination = kRemoteDesktopService;
      call.path = path;
      call.interface = kRemoteDesktopSession;
      call.member = "SelectionWrite";
      call.args = [serial](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); };
      call.timeout = MutterSession::kCallTimeout;
      call.onReply = [done, data = std::move(*data)](sd_bus_message* reply, const atspi::CallFailure* failure) {
        const int fd = failure ? -1 : takeFd(reply);
        const bool ok = fd >= 0 && writeAll(fd, data);
        if (fd >= 0) ::close(fd);
        done(ok);
      };
      bus.call(std::move(call));
    };
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(MutterSession::kCallTimeout);
    // The path limits both rules to this session's own signals.
    const std::string rule = "type='signal',interface='org.gnome.Mutter.RemoteDesktop.Session',path='" + path + "',member=";
    if (!bus.addMatch(rule + "'SelectionOwnerChanged'", onOwner, timeout) ||
        !bus.addMatch(rule + "'SelectionTransfer'", onTransfer, timeout)) {
      // A throw from here destroys state_, so a handler already registered finds its weak pointer
      // expired.
      throw MutterError("the session bus did not take the clipboard's signal rules");
    }
    std::string error;
    // Enabled after the rules are in place, so owner signals that follow it already have a
    // handler.
    if (!session_.callAndWait(kRemoteDesktopService, path, kRemoteDesktopSession, "EnableClipboard", writeNoOptions, {},
                              error)) {
      throw MutterError("RemoteDesktop.EnableClipboard: " + error);
    }
  }

  platform::PasteboardRef generalPasteboard() override { return {kGeneral}; }

  platform::PasteboardRef pasteboardWithName(const std::string& name) override {
    if (name != kGeneral) {
      MutexLock lock(mutex_);
      named_.try_emplace(name);
    }
    return {name};
  }

  std::optional<std::vector<platform::PasteboardItemRef>> pasteboardItems(const platform::PasteboardRef& pasteboard) override {
    if (pasteboard.name != kGeneral) {
      MutexLock lock(mutex_);
      auto it = named_.find(pasteboard.name);
      if (it == named_.end() || it->second.empty()) return std::nullopt;
      return storedItems(it->second);
    }
    std::vector<std::string> offered;
    {
      MutexLock lock(state_->mutex);
      // Both are needed: own() sets served before the compositor has confirmed the offer, and
      // until then the other client's types are still the current ones.
      if (state_->ours && state_->served) {
        if (state_->served->empty()) return std::nullopt;
        return storedItems(*state_->served);
      }
      offered = state_->offered;
    }
    // Another client's: one item of the types it offers, each read when asked for.
    std::vector<std::pair<std::string, std::vector<std::string>>> types;
    // Groups the offer by type: text/plain, UTF8_STRING and image/png become
    // public.utf8-plain-text with two MIME types and public.png with one. Types keep the order in
    // which they first appear.
    for (const std::string& mime : offered) {
      std::optional<std::string> type = typeForMime(mime);
      if (!type) continue;
      auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == *type; });
      if (it == types.end()) {
        types.emplace_back(*type, std::vector<std::string>{});
        // emplace_back may move the vector's storage, so the iterator is taken afresh.
        it = types.end() - 1;
      }
      it->second.push_back(mime);
    }
    if (types.empty()) return std::nullopt;
    // Each type's MIME types in the table's order of preference.
    for (auto& [type, mimes] : types) {
      // An offer of STRING, text/plain is tried as text/plain, STRING. A MIME type offered twice
      // is kept once.
      std::vector<std::string> ordered;
      for (const std::string& m : mimesForType(type)) {
        if (std::find(mimes.begin(), mimes.end(), m) != mimes.end()) ordered.push_back(m);
      }
      for (const std::string& m : mimes) {
        if (std::find(ordered.begin(), ordered.end(), m) == ordered.end()) ordered.push_back(m);
      }
      mimes = std::move(ordered);
    }
    return std::vector<platform::PasteboardItemRef>{std::make_shared<ClipboardItem>(this, std::move(types))};
  }

  void clearContents(const platform::PasteboardRef& pasteboard) override {
    if (pasteboard.name == kGeneral) {
      // Offers an empty list. served then points to an empty vector, which is not null, and
      // pasteboardItems reports that as nullopt.
      own({});
      return;
    }
    MutexLock lock(mutex_);
    named_[pasteboard.name].clear();
  }

  // Items are appended to a named pasteboard but replace the whole content of the general one.
  // There, other clients can paste only the first item, while reading back through this class
  // returns all of them.
  bool writeObjects(const platform::PasteboardRef& pasteboard, const std::vector<platform::NewPasteboardItem>& items) override {
    std::vector<Representations> added;
    for (const platform::NewPasteboardItem& item : items) added.push_back(item.representations);
    if (pasteboard.name != kGeneral) {
      MutexLock lock(mutex_);
      auto& board = named_[pasteboard.name];
      board.insert(board.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      return true;
    }
    return own(std::move(added));
  }

  void releaseGlobally(const platform::PasteboardRef& pasteboard) override {
    if (pasteboard.name == kGeneral) return;  // the clipboard itself cannot go away
    MutexLock lock(mutex_);
    named_.erase(pasteboard.name);
  }

  // One MIME type of the clipboard as the compositor gives it to a reader.
  std::optional<std::string> read(const std::string& mime) {
    int fd = -1;
    std::string error;
    if (!session_.callAndWait(
            kRemoteDesktopService, session_.remoteDesktopPath(), kRemoteDesktopSession, "SelectionRead",
            [mime](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); },
            [&fd](sd_bus_message* m) {
              fd = takeFd(m);
              return fd >= 0;
            },
            error)) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    std::optional<std::string> data = readAll(fd);
    ::close(fd);
    return data;
  }

 private:
  class ClipboardItem final : public platform::PasteboardItem {
   public:
    ClipboardItem(GnomePasteboards* owner, std::vector<std::pair<std::string, std::vector<std::string>>> types)
        : owner_(owner), types_(std::move(types)) {}
    std::vector<std::string> types() const override {
      std::vector<std::string> out;
      for (const auto& [type, mimes] : types_) out.push_back(type);
      return out;
    }
    // Nothing is cached: each call reads again, from whoever owns the clipboard at that moment. A
    // MIME type that fails gives way to the next one, while an empty result counts as data and
    // ends the search.
    std::optional<std::string> dataForType(const std::string& type) const override {
      for (const auto& [t, mimes] : types_) {
        if (t != type) continue;
        for (const std::string& mime : mimes) {
          if (std::optional<std::string> data = owner_->read(mime)) return data;
        }
      }
      return std::nullopt;
    }

   private:
    // Not owned: an item must not be asked for data after its GnomePasteboards is destroyed.
    GnomePasteboards* owner_;
    std::vector<std::pair<std::string, std::vector<std::string>>> types_;
  };

  // Makes the session the clipboard's owner with the items (the first one is served) and
  // waits for the compositor's word that the clipboard is that offer.
  bool own(std::vector<Representations> items) {
    std::vector<std::string> mimes;
    if (!items.empty()) {
      for (const auto& [type, data] : items.front()) {
        for (const std::string& mime : mimesForType(type)) {
          // Two types can share a MIME type, as public.rtf and text/rtf do; it is offered once, at
          // its first place.
          if (std::find(mimes.begin(), mimes.end(), mime) == mimes.end()) mimes.push_back(mime);
        }
      }
    }
    // The pointer also identifies this write: the wait below compares it with the state's, so a
    // later own() that replaces it is noticed even when its types are the same.
    auto served = std::make_shared<const std::vector<Representations>>(std::move(items));
    uint64_t before = 0;
    {
      MutexLock lock(state_->mutex);
      // Stored before SetSelection is sent, since a paste can be requested as soon as the
      // compositor accepts the offer.
      state_->served = served;
      before = state_->ownerChanges;
    }
    std::string error;
    if (!session_.callAndWait(kRemoteDesktopService, session_.remoteDesktopPath(), kRemoteDesktopSession,
                              "SetSelection", [mimes](sd_bus_message* m) { return writeMimeOptions(m, mimes); }, {},
                              error)) {
      return false;
    }
    // The compositor refuses a session the reading of its own selection; its word that the
    // clipboard now is this session's offer, with these types, is the read-back. Its data is
    // served from what was written.
    const auto deadline = Clock::now() + kTransferTimeout;
    MutexLock lock(state_->mutex);
    for (;;) {
      // A larger count alone is not enough, as the signal may tell of another client's change; the
      // wait then goes on until the deadline. For an empty offer there are no types to compare,
      // and any owner change after the call ends the wait.
      if (state_->ownerChanges > before &&
          (mimes.empty() || (state_->served == served && state_->ours && state_->offered == mimes))) {
        return true;
      }
      if (!lock.waitUntil(state_->changed, deadline) && state_->ownerChanges == before) return false;
      if (Clock::now() >= deadline) return false;
    }
  }

  MutterSession& session_;
  std::shared_ptr<ClipboardState> state_;
  // Guards the named pasteboards only; the clipboard's state has its own mutex, which the signal
  // handlers take.
  Mutex mutex_;
  std::map<std::string, std::vector<Representations>> named_ GUARDED_BY(mutex_);
};

// Waits for the compositor while the clipboard is enabled, and lets the constructor's MutterError
// through when the signal rules or the enabling fail.
std::unique_ptr<platform::Pasteboards> makeGnomePasteboards(MutterSession& session) {
  return std::make_unique<GnomePasteboards>(session);
}

}  // namespace deskhand::gnome
