/*
 * Provides pasteboards: named ones live in memory, while "general" stands for the X CLIPBOARD
 * selection. Reading "general" uses the served items directly while this object owns the
 * selection; otherwise it returns an item that asks the owning client for data on demand. Writing
 * or clearing takes ownership, and requests from other clients are then answered on the event
 * thread, large data in chunks. Reader and server have a connection each, because the reader
 * discards queued events before a conversion. Served lists are replaced under a mutex, so an
 * answer under way keeps the list it started with.
 */
#include "deskhand/platform/x11/input/x11_pasteboards.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/x11/input/x11_input_connection.h"
#include "deskhand/platform/x11/input/x11_pasteboard_types.h"

namespace deskhand::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using Representations = std::vector<std::pair<std::string, std::string>>;

// The name that leads to the X selection; other names lead to the in-memory boards.
constexpr const char* kGeneral = "general";
// A selection owner that does not answer a conversion within this time gives no data.
constexpr auto kConversionTimeout = std::chrono::milliseconds(1000);
// An incremental transfer (either way) that makes no progress for this long is dropped.
constexpr auto kIncrStall = std::chrono::seconds(5);
// The most a read takes from another client's selection.
constexpr size_t kMaxReadBytes = size_t{256} << 20;
// Data above this size is served in INCR chunks of this size (or of the server's request
// limit when that is smaller).
constexpr size_t kIncrChunk = size_t{256} << 10;

Representations representationsOf(const platform::NewPasteboardItem& item) { return item.representations; }

std::vector<platform::PasteboardItemRef> storedItems(const std::vector<Representations>& items) {
  std::vector<platform::PasteboardItemRef> refs;
  refs.reserve(items.size());
  for (const Representations& item : items) refs.push_back(std::make_shared<platform::StoredPasteboardItem>(item));
  return refs;
}

std::vector<xcb_atom_t> atomsOf(const std::string& bytes) {
  // A format-32 property holds four bytes per atom; the division drops an incomplete tail, so 10
  // bytes give 2 atoms. The copy avoids reading atoms through a char buffer.
  std::vector<xcb_atom_t> atoms(bytes.size() / 4);
  std::memcpy(atoms.data(), bytes.data(), atoms.size() * 4);
  return atoms;
}

// The names of atoms (each looked up once per connection).
std::vector<std::string> namesOf(X11Connection& connection, const std::vector<xcb_atom_t>& atoms) {
  std::vector<std::string> names;
  names.reserve(atoms.size());
  for (xcb_atom_t atom : atoms) names.push_back(connection.atomName(atom));
  return names;
}

// ---- reading another client's CLIPBOARD ----

class ClipboardReader {
 public:
  explicit ClipboardReader(const std::string& displayName) : connection_(displayName) {
    connection_.x11().atoms({"CLIPBOARD", "TARGETS", "INCR", "_DESKHAND_SELECTION"});
    clipboard_ = connection_.atom("CLIPBOARD");
    targets_ = connection_.atom("TARGETS");
    incr_ = connection_.atom("INCR");
    property_ = connection_.atom("_DESKHAND_SELECTION");
  }

  xcb_window_t owner() {
    xcb_connection_t* c = connection_.xcb();
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    // A failed query looks the same as a clipboard without an owner.
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
  }

  // The targets the owner offers; nullopt when the owner does not answer TARGETS.
  std::optional<std::vector<std::string>> targets() {
    std::optional<Converted> converted = convert(targets_);
    // Atoms come in format 32; an answer in another format cannot be read as a list of targets.
    if (!converted || converted->format != 32) return std::nullopt;
    return namesOf(connection_.x11(), atomsOf(converted->data));
  }

  // The owner's data for a target, Latin-1 text already turned into UTF-8.
  std::optional<std::string> data(const std::string& target) {
    std::optional<Converted> converted = convert(connection_.atom(target));
    if (!converted) return std::nullopt;
    if (isLatin1Target(target)) return latin1ToUtf8(converted->data);
    return std::move(converted->data);
  }

 private:
  struct Converted {
    uint8_t format = 8;
    std::string data;
  };

  // Reads and deletes the property; nullopt when it is missing.
  std::optional<std::pair<xcb_get_property_reply_t, std::string>> takeProperty() {
    xcb_connection_t* c = connection_.xcb();
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 1, connection_.ownWindow(), property_, XCB_ATOM_ANY, 0, kMaxReadBytes / 4), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    std::string bytes(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    if (reply->bytes_after != 0) xcb_delete_property(c, connection_.ownWindow(), property_);
    return std::make_pair(*reply, std::move(bytes));
  }

  // Runs one conversion from request to complete data: ask the owner, wait for its notify, take
  // the property, and for an INCR answer go on collecting chunks. Gives nullopt on refusal,
  // timeout or too much data. The lock is held throughout, so a slow owner also holds up other
  // readers.
  std::optional<Converted> convert(xcb_atom_t target) {
    MutexLock lock(mutex_);
    xcb_connection_t* c = connection_.xcb();
    const xcb_window_t window = connection_.ownWindow();
    // Answers to conversions that timed out earlier are dropped here.
    while (xcb_generic_event_t* stale = xcb_poll_for_event(c)) std::free(stale);
    // A value left by an earlier conversion must not be mistaken for the answer to this one.
    xcb_delete_property(c, window, property_);
    xcb_convert_selection(c, window, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c);
    Reply<xcb_generic_event_t> notify =
        awaitEvent(c, Clock::now() + kConversionTimeout, [&](const xcb_generic_event_t& e) {
          // The top bit marks events sent by a client, as a selection owner's notify is; without
          // the mask the comparison would fail.
          if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
          // Matching the target too keeps a late answer to an earlier request for a different
          // target from being taken for this one.
          return n.requestor == window && n.selection == clipboard_ && n.target == target;
        });
    if (!notify) return std::nullopt;
    // An owner refuses a conversion by naming no property.
    if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_ATOM_NONE) return std::nullopt;

    auto first = takeProperty();
    if (!first || first->first.bytes_after != 0) return std::nullopt;  // missing, or beyond the limit
    Converted out;
    out.format = first->first.format;
    // For INCR the property holds a size hint rather than data, so its content is ignored. Taking
    // it has already deleted it, which tells the owner to begin.
    if (first->first.type != incr_) {
      out.data = std::move(first->second);
      return out;
    }
    // Incremental: each deletion asks for the next chunk; an empty chunk ends it.
    xcb_flush(c);
    for (;;) {
      // The deadline starts anew for each chunk: it limits the pause between chunks, not the
      // length of the whole transfer.
      Reply<xcb_generic_event_t> next = awaitEvent(c, Clock::now() + kIncrStall, [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        // The deletions made here raise property events as well; only a new value means that a
        // chunk has arrived.
        return n.window == window && n.atom == property_ && n.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!next) return std::nullopt;
      auto chunk = takeProperty();
      // An event can announce a value that has already been taken; there is nothing to read then,
      // so wait for the next one.
      if (!chunk) continue;
      xcb_flush(c);
      out.format = chunk->first.format;
      if (chunk->second.empty()) return out;
      // Checked before appending, so the collected data stays within the limit whatever the owner
      // sends.
      if (out.data.size() + chunk->second.size() > kMaxReadBytes) return std::nullopt;
      out.data += chunk->second;
    }
  }

  InputConnection connection_;
  xcb_atom_t clipboard_;
  xcb_atom_t targets_;
  xcb_atom_t incr_;
  xcb_atom_t property_;
  Mutex mutex_;  // one conversion at a time: the event stream of the connection is its
};

// The clipboard as another client holds it: one item whose data is converted on demand.
class ClipboardItem final : public platform::PasteboardItem {
 public:
  ClipboardItem(std::shared_ptr<ClipboardReader> reader, std::vector<std::pair<std::string, std::vector<std::string>>> types)
      : reader_(std::move(reader)), types_(std::move(types)) {}

  std::vector<std::string> types() const override {
    std::vector<std::string> out;
    for (const auto& [type, targets] : types_) out.push_back(type);
    return out;
  }
  // Tries the type's targets in order and returns the first that converts. Nothing is cached: each
  // call asks the clipboard's owner of that moment, so the result may differ from the call before,
  // or be nullopt if the owner has changed.
  std::optional<std::string> dataForType(const std::string& type) const override {
    for (const auto& [t, targets] : types_) {
      if (t != type) continue;
      for (const std::string& target : targets) {
        if (std::optional<std::string> data = reader_->data(target)) return data;
      }
    }
    return std::nullopt;
  }

 private:
  // Shared, so an item handed out keeps the reader and its connection alive even after the
  // pasteboards object is gone.
  std::shared_ptr<ClipboardReader> reader_;
  std::vector<std::pair<std::string, std::vector<std::string>>> types_;  // type, targets to try
};

// ---- owning CLIPBOARD ----

class ClipboardServer {
 public:
  explicit ClipboardServer(const std::string& displayName) : connection_(displayName) {
    connection_.x11().atoms({"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "ATOM_PAIR", "UTF8_STRING", "TEXT"});
    clipboard_ = connection_.atom("CLIPBOARD");
    targets_ = connection_.atom("TARGETS");
    timestamp_ = connection_.atom("TIMESTAMP");
    multiple_ = connection_.atom("MULTIPLE");
    incr_ = connection_.atom("INCR");
    atomPair_ = connection_.atom("ATOM_PAIR");
    utf8String_ = connection_.atom("UTF8_STRING");
    text_ = connection_.atom("TEXT");
    // The server reports the limit in 4-byte units.
    const size_t maxRequest = static_cast<size_t>(xcb_get_maximum_request_length(connection_.xcb())) * 4;
    // Leaves 1024 bytes of room for the request around the data. A limit of 65535 units is 262140
    // bytes, which gives chunks of 261116; with a much larger limit kIncrChunk decides.
    chunk_ = std::min(kIncrChunk, maxRequest > 4096 ? maxRequest - 1024 : size_t{1024});
    // Comes last, because the handler uses the atoms and chunk_ set above.
    connection_.startEvents([this](const xcb_generic_event_t& event) { onEvent(event); });
  }
  // The handler works on this object's members, so events have to stop before the members are
  // destroyed.
  ~ClipboardServer() { connection_.stopEvents(); }

  // The items served, when the service owns the clipboard.
  std::shared_ptr<const std::vector<Representations>> items() {
    MutexLock lock(mutex_);
    // Null means that the clipboard is not owned; an owned but cleared clipboard gives an empty
    // list instead. pasteboardItems() relies on the difference.
    if (!owned_) return nullptr;
    return items_;
  }

  // Takes the clipboard with these items (append: after the items served now, when the
  // service still owns it). False when the server did not make the service the owner.
  bool own(std::vector<Representations> items, bool append) {
    // Held to the end, so that two callers cannot mix their time stamps and ownership requests.
    // mutex_ is held only for short steps, which lets the event thread go on answering during the
    // round trips.
    MutexLock ownLock(ownMutex_);
    // A real server time is needed, not XCB_CURRENT_TIME, because later requests and clears are
    // compared with since_.
    std::optional<xcb_timestamp_t> time = connection_.freshTimestamp(kConversionTimeout);
    if (!time) return false;
    {
      MutexLock lock(mutex_);
      // Copies the current items in front of the new ones; the old list itself stays intact for an
      // answer that may still be using it.
      if (append && owned_) items.insert(items.begin(), items_->begin(), items_->end());
      items_ = std::make_shared<const std::vector<Representations>>(std::move(items));
      // Set before the server is asked, so that a request arriving right after the change already
      // finds the new items.
      owned_ = true;
      since_ = *time;
    }
    // A new time stamp even when the service owns it already: clipboard watchers see the
    // change.
    xcb_connection_t* c = connection_.xcb();
    xcb_set_selection_owner(c, connection_.ownWindow(), clipboard_, *time);
    // Setting the owner has no reply of its own, and the server ignores it when the time is out of
    // date, so the result has to be asked for.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    if (owner && owner->owner == connection_.ownWindow()) return true;
    MutexLock lock(mutex_);
    if (since_ == *time) {
      // The items served before the call are not brought back; the service ends up owning nothing.
      owned_ = false;
      items_ = std::make_shared<const std::vector<Representations>>();
    }
    return false;
  }

 private:
  // One INCR transfer to another client. Bytes before sent have been written to the property, and
  // type is the data's real type, which each chunk carries in place of INCR.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    size_t sent = 0;
    Clock::time_point lastProgress;
  };

  void onEvent(const xcb_generic_event_t& event) {
    const Clock::time_point now = Clock::now();
    // Expiry is tested when an event arrives, not by a timer, so a stalled transfer keeps its data
    // until the next event.
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.lastProgress > kIncrStall; });
    switch (event.response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
        MutexLock lock(mutex_);
        // A clear older than the latest ownership belongs to an earlier one.
        if (clear.selection == clipboard_ && static_cast<int32_t>(clear.time - since_) >= 0) {
          owned_ = false;
          items_ = std::make_shared<const std::vector<Representations>>();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        // The requestor deletes the property once it has read it, which is its call for the next
        // chunk.
        if (notify.state == XCB_PROPERTY_DELETE) continueTransfer(notify.window, notify.atom);
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        // Nobody is left to delete the property, so the transfer could not go on.
        std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == destroyed.window; });
        break;
      }
      default:
        break;
    }
  }

  // Answers one request. The requestor gets a notify in either case, so that a refusal does not
  // leave it waiting for its timeout.
  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = connection_.xcb();
    // Obsolete clients name no property: the target then names it.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    std::shared_ptr<const std::vector<Representations>> items;
    xcb_timestamp_t since = 0;
    {
      MutexLock lock(mutex_);
      // The signed difference keeps the order right when the 32-bit server time wraps: 0x10 minus
      // 0xFFFFFFF0 is 0x20, so the request counts as later. A request from before the ownership is
      // refused.
      const bool current = request.time == XCB_CURRENT_TIME || static_cast<int32_t>(request.time - since_) >= 0;
      // Taking the pointer is enough: the conversion below runs without the lock, and own() may
      // replace items_ meanwhile without touching this list.
      if (owned_ && current && request.selection == clipboard_) items = items_;
      since = since_;
    }
    bool converted = items && convertInto(*items, since, request.requestor, property, request.target, true);
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // Naming no property tells the requestor that the conversion failed.
    notify.property = converted ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
  }

  // The data of a target: the first item with a type that serves it (file URLs: every
  // item's, one a line).
  std::optional<std::string> dataFor(const std::vector<Representations>& items, const std::string& target) {
    std::optional<std::string> out;
    for (const Representations& item : items) {
      for (const auto& [type, data] : item) {
        // A type is matched through the targets it serves, so an item holding
        // public.utf8-plain-text answers UTF8_STRING as well as text/plain.
        std::vector<std::string> served = targetsForType(type);
        if (std::find(served.begin(), served.end(), target) == served.end()) continue;
        if (!out) {
          out = data;
        } else if (type == "public.file-url") {
          *out += "\r\n" + data;
        }
        // At most one representation per item is used. Two items with the file URLs A and B thus
        // give A, a line break (CR LF), then B.
        break;
      }
      if (out && target != "text/uri-list") break;
    }
    if (out && isLatin1Target(target)) return utf8ToLatin1(*out);
    return out;
  }

  // Writes the answer for one target into the requestor's property and returns whether it could.
  // It calls itself for the pairs of a MULTIPLE request, with allowMultiple false so that one such
  // request cannot nest inside another.
  bool convertInto(const std::vector<Representations>& items, xcb_timestamp_t since, xcb_window_t requestor,
                   xcb_atom_t property, xcb_atom_t target, bool allowMultiple) {
    xcb_connection_t* c = connection_.xcb();
    if (target == targets_) {
      std::vector<xcb_atom_t> atoms{targets_, timestamp_, multiple_};
      for (const Representations& item : items) {
        for (const auto& [type, data] : item) {
          for (const std::string& t : targetsForType(type)) {
            xcb_atom_t atom = connection_.atom(t);
            // Different types can share a target, and each atom is listed once.
            if (atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
          }
        }
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(atoms.size()), atoms.data());
      return true;
    }
    if (target == timestamp_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &since);
      return true;
    }
    if (target == multiple_) {
      if (!allowMultiple) return false;
      // The requestor has put its wishes into the property itself, as pairs of target and
      // property.
      std::optional<Property> pairs = connection_.x11().property(requestor, property, atomPair_);
      if (!pairs || pairs->format != 32) return false;
      std::vector<xcb_atom_t> atoms = pairs->items32();
      for (size_t i = 0; i + 1 < atoms.size(); i += 2) {
        // The pair's second atom is the property to fill. For T1 P1 T2 P2 where T2 fails, the list
        // written back is T1 P1 T2 None, which shows the requestor which part is missing.
        if (!convertInto(items, since, requestor, atoms[i + 1], atoms[i], false)) atoms[i + 1] = XCB_ATOM_NONE;
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atomPair_, 32,
                          static_cast<uint32_t>(atoms.size()), atoms.data());
      return true;
    }
    const std::string name = connection_.x11().atomName(target);
    if (name.empty()) return false;
    std::optional<std::string> data = dataFor(items, name);
    if (!data) return false;
    // TEXT leaves the encoding to the owner, so the answer has to name the encoding actually used.
    const xcb_atom_t type = target == text_ ? utf8String_ : target;
    if (data->size() <= chunk_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, static_cast<uint32_t>(data->size()),
                          data->data());
      return true;
    }
    // Too large for one request: announce INCR and send chunks as the requestor deletes them.
    const uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // Selected before INCR is announced: otherwise the requestor could delete the property unseen
    // and the transfer would never start. The structure events report the window's destruction.
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, events);
    // The announced size is only a hint to the requestor, so capping it at 32 bits loses no data.
    const auto size = static_cast<uint32_t>(std::min<size_t>(data->size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    // This runs on the event thread, as continueTransfer() does, so the requestor's deletion
    // cannot be handled before the transfer is listed.
    transfers_.push_back(Transfer{requestor, property, type, std::move(*data), 0, Clock::now()});
    return true;
  }

  // Writes the next chunk after a deletion. With a chunk size of 262144, 600000 bytes go out as
  // 262144, 262144 and 75712, and then an empty write, which tells the requestor that the data is
  // complete.
  void continueTransfer(xcb_window_t window, xcb_atom_t property) {
    xcb_connection_t* c = connection_.xcb();
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    // Watched windows also report deletions of properties that have nothing to do with a transfer.
    if (it == transfers_.end()) return;
    const size_t length = std::min(chunk_, it->data.size() - it->sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, it->type, 8, static_cast<uint32_t>(length),
                        it->data.data() + it->sent);
    it->sent += length;
    it->lastProgress = Clock::now();
    if (length == 0) {
      // Erased only after the empty chunk was written, since that write still needs the entry's
      // type.
      transfers_.erase(it);
      // The requestor's window no longer needs watching once nothing goes to it.
      if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == window; })) {
        const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, none);
      }
    }
    xcb_flush(c);
  }

  InputConnection connection_;
  xcb_atom_t clipboard_, targets_, timestamp_, multiple_, incr_, atomPair_, utf8String_, text_;
  size_t chunk_ = kIncrChunk;

  Mutex ownMutex_;  // one ownership change at a time; taken before mutex_
  Mutex mutex_;
  bool owned_ GUARDED_BY(mutex_) = false;
  xcb_timestamp_t since_ GUARDED_BY(mutex_) = 0;  // the time of the latest ownership
  // What is served; replaced, never changed in place.
  std::shared_ptr<const std::vector<Representations>> items_ GUARDED_BY(mutex_) =
      std::make_shared<const std::vector<Representations>>();
  std::vector<Transfer> transfers_;  // event thread only
};

class X11Pasteboards final : public platform::Pasteboards {
 public:
  explicit X11Pasteboards(const std::string& displayName)
      : reader_(std::make_shared<ClipboardReader>(displayName)), server_(displayName) {}

  platform::PasteboardRef generalPasteboard() override { return {kGeneral}; }

  platform::PasteboardRef pasteboardWithName(const std::string& name) override {
    if (name != kGeneral) {
      MutexLock lock(mutex_);
      // An existing board keeps its items; a new name starts out empty.
      named_.try_emplace(name);
    }
    return {name};
  }

  std::optional<std::vector<platform::PasteboardItemRef>> pasteboardItems(const platform::PasteboardRef& pasteboard) override {
    if (pasteboard.name != kGeneral) {
      MutexLock lock(mutex_);
      auto it = named_.find(pasteboard.name);
      // An unknown board and an empty one look alike to the caller.
      if (it == named_.end() || it->second.empty()) return std::nullopt;
      return storedItems(it->second);
    }
    // While the service owns the clipboard it answers from memory, without converting its own
    // selection through the server.
    if (std::shared_ptr<const std::vector<Representations>> own = server_.items()) {
      if (own->empty()) return std::nullopt;
      return storedItems(*own);
    }
    if (reader_->owner() == XCB_WINDOW_NONE) return std::nullopt;
    // An owner that does not answer TARGETS is assumed to offer plain text. Whether it really does
    // shows when the data is asked for.
    std::vector<std::string> offered =
        reader_->targets().value_or(std::vector<std::string>{"UTF8_STRING", "STRING"});
    std::vector<std::pair<std::string, std::vector<std::string>>> types;
    for (const std::string& target : offered) {
      std::optional<std::string> type = typeForTarget(target);
      // Several targets can mean one type: UTF8_STRING and text/plain both give
      // public.utf8-plain-text, which is added once, at the first of them, with both targets to
      // try.
      if (!type || std::any_of(types.begin(), types.end(), [&](const auto& t) { return t.first == *type; })) continue;
      std::vector<std::string> targets = readableTargets(*type, offered);
      if (targets.empty()) targets.push_back(target);
      types.emplace_back(*type, std::move(targets));
    }
    if (types.empty()) return std::nullopt;
    return std::vector<platform::PasteboardItemRef>{std::make_shared<ClipboardItem>(reader_, std::move(types))};
  }

  void clearContents(const platform::PasteboardRef& pasteboard) override {
    if (pasteboard.name == kGeneral) {
      // Clearing takes the clipboard with an empty list rather than giving it up, so what another
      // client held there is gone too.
      server_.own({}, false);
      return;
    }
    MutexLock lock(mutex_);
    // Creates the board when the name is new, so clearing needs no earlier pasteboardWithName().
    named_[pasteboard.name].clear();
  }

  bool writeObjects(const platform::PasteboardRef& pasteboard, const std::vector<platform::NewPasteboardItem>& items) override {
    std::vector<Representations> added;
    added.reserve(items.size());
    for (const platform::NewPasteboardItem& item : items) added.push_back(representationsOf(item));
    // Adds to the items served now; when another client owns the clipboard, the new items replace
    // its content instead.
    if (pasteboard.name == kGeneral) return server_.own(std::move(added), true);
    MutexLock lock(mutex_);
    auto& board = named_[pasteboard.name];
    board.insert(board.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return true;
  }

  void releaseGlobally(const platform::PasteboardRef& pasteboard) override {
    // The clipboard itself cannot go away.
    if (pasteboard.name == kGeneral) return;
    MutexLock lock(mutex_);
    named_.erase(pasteboard.name);
  }

 private:
  std::shared_ptr<ClipboardReader> reader_;
  ClipboardServer server_;
  Mutex mutex_;
  std::map<std::string, std::vector<Representations>> named_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<platform::Pasteboards> makeX11Pasteboards(const std::string& displayName) {
  return std::make_unique<X11Pasteboards>(displayName);
}

}  // namespace deskhand::x11
