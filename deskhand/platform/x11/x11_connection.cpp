#include "deskhand/platform/x11/x11_connection.h"

#include <cstdlib>
#include <cstring>

namespace deskhand::x11 {

std::vector<uint32_t> Property::items32() const {
  std::vector<uint32_t> items;
  if (format != 32) return items;
  items.resize(data.size() / 4);
  if (!items.empty()) std::memcpy(items.data(), data.data(), items.size() * 4);
  return items;
}

std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

X11Connection::X11Connection(const std::string& displayName) {
  const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
  displayName_ = name ? name : "";
  if (displayName_.empty()) throw DisplayError("cannot open the X display: DISPLAY is not set");
  connection_ = xcb_connect(displayName_.c_str(), &screenNumber_);
  if (int error = xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    const char* why = error == XCB_CONN_CLOSED_PARSE_ERR ? "not a valid display name"
                      : error == XCB_CONN_CLOSED_INVALID_SCREEN ? "no such screen"
                                                                : "connection refused or failed";
    throw DisplayError("cannot open the X display " + displayName_ + ": " + why);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; it.rem && i < screenNumber_; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw DisplayError("cannot open the X display " + displayName_ + ": no such screen");
  }
  screen_ = it.data;
}

X11Connection::~X11Connection() {
  if (connection_) xcb_disconnect(connection_);
}

xcb_atom_t X11Connection::atom(std::string_view name) {
  {
    MutexLock lock(atomsMutex_);
    auto it = atomsByName_.find(name);
    if (it != atomsByName_.end()) return it->second;
  }
  return atoms({name}).front();
}

std::vector<xcb_atom_t> X11Connection::atoms(std::initializer_list<std::string_view> names) {
  std::vector<xcb_atom_t> result(names.size(), XCB_ATOM_NONE);
  std::vector<std::pair<size_t, xcb_intern_atom_cookie_t>> pending;
  {
    MutexLock lock(atomsMutex_);
    size_t i = 0;
    for (std::string_view name : names) {
      auto it = atomsByName_.find(name);
      if (it != atomsByName_.end()) {
        result[i] = it->second;
      } else {
        pending.emplace_back(i, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()));
      }
      ++i;
    }
  }
  if (pending.empty()) return result;
  std::vector<std::string_view> list(names);
  for (auto& [i, cookie] : pending) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE) continue;
    result[i] = reply->atom;
    MutexLock lock(atomsMutex_);
    atomsByName_.emplace(std::string(list[i]), reply->atom);
    namesByAtom_.emplace(reply->atom, std::string(list[i]));
  }
  return result;
}

std::string X11Connection::atomName(xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return "";
  {
    MutexLock lock(atomsMutex_);
    auto it = namesByAtom_.find(atom);
    if (it != namesByAtom_.end()) return it->second;
  }
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
  if (!reply) return "";
  std::string name(xcb_get_atom_name_name(reply.get()), static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
  MutexLock lock(atomsMutex_);
  namesByAtom_.emplace(atom, name);
  atomsByName_.emplace(name, atom);
  return name;
}

xcb_get_property_cookie_t X11Connection::requestProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                         uint32_t maxBytes) {
  return xcb_get_property(connection_, 0, window, property, type, 0, (maxBytes + 3) / 4);
}

std::optional<Property> X11Connection::property(xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, &error));
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  int length = xcb_get_property_value_length(reply.get());
  if (length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    p.data.assign(bytes, bytes + length);
  }
  return p;
}

std::optional<std::vector<uint32_t>> X11Connection::cardinals(xcb_window_t window, std::string_view name) {
  auto p = property(window, atom(name));
  if (!p || p->format != 32) return std::nullopt;
  return p->items32();
}

std::optional<uint32_t> X11Connection::cardinal(xcb_window_t window, std::string_view name) {
  auto items = cardinals(window, name);
  if (!items || items->empty()) return std::nullopt;
  return items->front();
}

std::optional<std::string> X11Connection::textOf(const std::optional<Property>& p) {
  if (!p || p->format != 8) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(p->data.data()), p->data.size());
  // A list of strings is NUL-separated; a title is the first.
  if (size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  if (p->type == XCB_ATOM_STRING) return latin1ToUtf8(raw);
  return std::string(raw);  // UTF8_STRING, and COMPOUND_TEXT as far as it is plain text
}

std::optional<std::string> X11Connection::text(xcb_window_t window, std::string_view name) {
  return textOf(property(window, atom(name)));
}

std::optional<std::string> X11Connection::windowTitle(xcb_window_t window) {
  auto netName = requestProperty(window, atom("_NET_WM_NAME"));
  auto wmName = requestProperty(window, XCB_ATOM_WM_NAME);
  auto first = textOf(property(netName));
  auto second = textOf(property(wmName));
  return first ? first : second;
}

std::optional<WmClass> X11Connection::wmClassOf(const std::optional<Property>& p) {
  if (!p || p->format != 8) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(p->data.data()), p->data.size());
  size_t nul = raw.find('\0');
  WmClass c;
  c.instance = latin1ToUtf8(raw.substr(0, nul));
  if (nul != std::string_view::npos) {
    std::string_view rest = raw.substr(nul + 1);
    c.className = latin1ToUtf8(rest.substr(0, rest.find('\0')));
  }
  return c;
}

std::optional<WmClass> X11Connection::wmClass(xcb_window_t window) {
  return wmClassOf(property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));
}

std::optional<int32_t> X11Connection::netWmPid(xcb_window_t window) {
  auto pid = cardinal(window, "_NET_WM_PID");
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

xcb_window_t X11Connection::topLevelOf(xcb_window_t window) {
  const xcb_window_t rootWindow = root();
  for (int depth = 0; depth < 64 && window != XCB_WINDOW_NONE; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    if (tree->parent == rootWindow || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return XCB_WINDOW_NONE;
}

std::optional<RootRect> X11Connection::rootGeometry(xcb_window_t window) {
  auto geometryCookie = xcb_get_geometry(connection_, window);
  auto translateCookie = xcb_translate_coordinates(connection_, window, root(), 0, 0);
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, geometryCookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(connection_, translateCookie, nullptr));
  if (!geometry || !origin) return std::nullopt;
  return RootRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool X11Connection::check(xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
  if (!error) return ok();
  std::free(error);
  return false;
}

bool X11Connection::hasExtension(xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
  return reply && reply->present;
}

}  // namespace deskhand::x11
