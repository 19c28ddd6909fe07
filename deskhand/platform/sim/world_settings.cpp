// Reading the top-level settings of a world file: trust, the pointer, the front app, staged faults
// (private functions, event creation, monitors, shareable content), processes, pasteboards, displays.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deskhand/base/base64.h"
#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/sim/world_values.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

// Reads one pasteboard in three levels: items, the representations of each item, and the members
// of each representation. The pointers grow along with them, so the first representation of the
// first item of "general" is /pasteboards/general/0/0. Order is kept, and an empty array gives an
// empty pasteboard.
std::vector<PasteboardItem> asPasteboardItems(const json::value& v, const std::string& p) {
  std::vector<PasteboardItem> items;
  const auto& array = asArray(v, p, "an array of pasteboard items");
  for (size_t i = 0; i < array.size(); ++i) {
    std::string ip = pointerTo(p, i);
    PasteboardItem item;
    const auto& reps = asArray(array[i], ip, "an item: an array of representations");
    for (size_t k = 0; k < reps.size(); ++k) {
      std::string rp = pointerTo(ip, k);
      const auto& o = asObject(reps[k], rp, "a representation {\"type\", \"text\" or \"base64\"}");
      onlyMembers(o, rp, {"type", "text", "base64"}, "a representation");
      Representation rep;
      // Tested before at(), which would throw a Boost exception for a missing member instead of a
      // WorldParseError with its pointer.
      if (!o.contains("type")) fail(pointerTo(rp, "type"), "expected a type identifier");
      rep.type = asString(o.at("type"), pointerTo(rp, "type"));
      // Without this check base64, which is read second, would silently overwrite the text.
      if (o.contains("text") && o.contains("base64")) {
        fail(pointerTo(rp, "base64"), "expected either \"text\" or \"base64\", not both");
      }
      // With neither member nothing is assigned to data, so a type can stand alone, as in {"type":
      // "c"}.
      if (const json::value* text = o.if_contains("text")) rep.data = asString(*text, pointerTo(rp, "text"));
      if (const json::value* b64 = o.if_contains("base64")) {
        rep.data = base64Decode(asString(*b64, pointerTo(rp, "base64")));
        // The decoder's result is empty when the text is not base64; "***" ends up here.
        if (!rep.data) fail(pointerTo(rp, "base64"), "expected base64 text");
      }
      item.push_back(std::move(rep));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Starts from a default Displays and changes only the members given. Since the caller replaces the
// whole record, a member left out goes back to its default and does not keep the world's current
// value.
Displays asDisplays(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "a displays object");
  onlyMembers(o, p, {"online", "models", "virtual", "nextVirtualId"}, "displays");
  Displays displays;
  if (const json::value* online = o.if_contains("online")) {
    std::string op = pointerTo(p, "online");
    // null and [] differ: null leaves the list unset, while [] is a list without displays.
    if (online->is_null()) {
      displays.online = std::nullopt;
    } else {
      const auto& ids = asArray(*online, op, "an array of display ids or null");
      std::vector<uint32_t> list;
      for (size_t i = 0; i < ids.size(); ++i) list.push_back(asUInt32(ids[i], pointerTo(op, i)));
      displays.online = std::move(list);
    }
  }
  if (const json::value* models = o.if_contains("models")) {
    std::string mp = pointerTo(p, "models");
    for (const auto& member : asObject(*models, mp, "an object display id -> model number")) {
      std::string key(member.key());
      std::string kp = pointerTo(mp, key);
      char* end = nullptr;
      // strtoull sets errno on failure but does not clear it on success, so an old value would
      // look like an overflow.
      errno = 0;
      // strtoull takes a leading minus and wraps the value around, so such keys, like empty ones,
      // never reach it. In both cases end stays null, which is why the next condition repeats
      // these two tests before it reads *end.
      unsigned long long id = key.empty() || key[0] == '-' ? 0 : std::strtoull(key.c_str(), &end, 10);
      // *end is the first character not used, so "3x" is refused at the x. errno catches values
      // too large for unsigned long long, and the last test those above 32 bits, such as
      // 4294967296.
      if (key.empty() || key[0] == '-' || *end != '\0' || errno != 0 || id > UINT32_MAX) {
        fail(kp, "expected a display id (a decimal number) as the member name");
      }
      displays.models[static_cast<uint32_t>(id)] = asUInt32(member.value(), kp);
    }
  }
  if (const json::value* mode = o.if_contains("virtual")) {
    std::string vp = pointerTo(p, "virtual");
    // A value that is not a string becomes an empty one, matches no mode and gets the same message
    // as an unknown word.
    std::string s = mode->is_string() ? std::string(mode->get_string()) : std::string();
    if (s == "available") {
      displays.virtualMode = VirtualDisplayMode::available;
    } else if (s == "missing") {
      displays.virtualMode = VirtualDisplayMode::missing;
    } else if (s == "throws") {
      displays.virtualMode = VirtualDisplayMode::throws;
    } else if (s == "create-fails") {
      displays.virtualMode = VirtualDisplayMode::createFails;
    } else if (s == "apply-fails") {
      displays.virtualMode = VirtualDisplayMode::applyFails;
    } else {
      fail(vp, "expected \"available\", \"missing\", \"throws\", \"create-fails\" or \"apply-fails\"");
    }
  }
  if (const json::value* next = o.if_contains("nextVirtualId")) {
    displays.nextVirtualId = asUInt32(*next, pointerTo(p, "nextVirtualId"));
  }
  return displays;
}

// The names "privateFunctions" accepts. The message in parseSetting spells the same list out, so
// the two must change together.
const char* const kPrivateFunctionNames[] = {"CGEventSetWindowLocation", "_SLPSSetFrontProcessWithOptions",
                                             "SLPSPostEventRecordTo", "GetProcessForPID",
                                             "_AXUIElementGetWindow"};

}  // namespace

// Applies one member to world_. Lists and maps are built in a local and moved in once fully read,
// so they replace the old value as a whole instead of adding to it. "apps" and "windows" are not
// handled here and would be refused as unknown, so a caller has to pick them out first.
void WorldParser::parseSetting(std::string_view key, const json::value& v, const std::string& p) {
  if (key == "trusted") {
    world_.trusted = asBool(v, p);
  } else if (key == "osVersion") {
    constexpr const char* kExpected = "expected a version \"major.minor\" or \"major.minor.patch\"";
    std::string s = asString(v, p);
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t start = 0;
    // Takes one piece per pass: "14.6.1" gives 14, 6 and 1. "15" leaves the loop with a count of 1
    // and is refused below it, while "15." is refused here for its empty last piece.
    while (true) {
      size_t dot = s.find('.', start);
      std::string piece = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // At most six digits keep std::stoi from overflowing, and count == 3 stops a fourth piece
      // before it is written past the end of parts.
      if (piece.empty() || piece.size() > 6 || count == 3 ||
          piece.find_first_not_of("0123456789") != std::string::npos) {
        fail(p, kExpected);
      }
      parts[count++] = std::stoi(piece);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (count < 2) fail(p, kExpected);
    // A missing third part stays 0, so "15.1" is read as 15, 1, 0.
    world_.osVersion = OsVersion{parts[0], parts[1], parts[2]};
  } else if (key == "pointer") {
    if (v.is_null()) {
      world_.pointer = std::nullopt;
    } else {
      const auto& o = asObject(v, p, "{\"x\", \"y\"} or null");
      onlyMembers(o, p, {"x", "y"}, "a point");
      if (!o.contains("x")) fail(pointerTo(p, "x"), "expected a number");
      if (!o.contains("y")) fail(pointerTo(p, "y"), "expected a number");
      world_.pointer = Point{asNumber(o.at("x"), pointerTo(p, "x")), asNumber(o.at("y"), pointerTo(p, "y"))};
    }
  } else if (key == "frontmost") {
    if (v.is_null()) {
      world_.frontmost = std::nullopt;
    } else {
      int32_t pid = asPid(v, p);
      // The lookup is in world_ as it stands now, so the apps must have been read before this
      // member.
      if (!world_.appWithPid(pid)) fail(p, "expected the pid of one of the apps, or null");
      world_.frontmost = pid;
    }
  } else if (key == "doubleClickInterval") {
    // Stored before the range check: a throw here leaves the refused number in world_, one reason
    // why callers parse into a copy.
    world_.doubleClickInterval = asNumber(v, p);
    if (world_.doubleClickInterval <= 0) fail(p, "expected a number of seconds above 0");
  } else if (key == "privateFunctions") {
    // Starts empty, so names left out of this object lose the entry they had before.
    std::map<std::string, bool> found;
    for (const auto& member : asObject(v, p, "an object function name -> bool")) {
      bool known = false;
      for (const char* name : kPrivateFunctionNames) known = known || member.key() == name;
      if (!known) {
        fail(pointerTo(p, member.key()),
             "expected one of CGEventSetWindowLocation, _SLPSSetFrontProcessWithOptions, SLPSPostEventRecordTo, "
             "GetProcessForPID, _AXUIElementGetWindow");
      }
      found[std::string(member.key())] = asBool(member.value(), pointerTo(p, member.key()));
    }
    world_.privateFunctions = std::move(found);
  } else if (key == "failEventCreation") {
    std::set<std::string> kinds;
    const auto& array = asArray(v, p);
    for (size_t i = 0; i < array.size(); ++i) {
      std::string kind = array[i].is_string() ? std::string(array[i].get_string()) : std::string();
      if (kind != "keyboard" && kind != "mouse" && kind != "scroll" && kind != "pointerProbe") {
        fail(pointerTo(p, i), "expected \"keyboard\", \"mouse\", \"scroll\" or \"pointerProbe\"");
      }
      // A set, so a kind listed twice counts once.
      kinds.insert(kind);
    }
    world_.failEventCreation = std::move(kinds);
  } else if (key == "monitorRefused") {
    world_.monitorRefused = asBool(v, p);
  } else if (key == "processes") {
    std::vector<SimProcess> processes;
    const auto& array = asArray(v, p);
    for (size_t i = 0; i < array.size(); ++i) {
      std::string ip = pointerTo(p, i);
      const auto& o = asObject(array[i], ip, "a process {\"pid\", \"executablePath\"}");
      onlyMembers(o, ip, {"pid", "executablePath"}, "a process");
      SimProcess process;
      if (!o.contains("pid")) fail(pointerTo(ip, "pid"), "expected the process id");
      process.pid = asPid(o.at("pid"), pointerTo(ip, "pid"));
      if (const json::value* path = o.if_contains("executablePath")) {
        process.executablePath = asString(*path, pointerTo(ip, "executablePath"));
      }
      processes.push_back(std::move(process));
    }
    world_.processes = std::move(processes);
  } else if (key == "shareableContentError") {
    world_.shareableContentError = asError(v, p);
  } else if (key == "pasteboards") {
    std::map<std::string, std::vector<PasteboardItem>> boards;
    for (const auto& member : asObject(v, p, "an object pasteboard name -> items")) {
      boards[std::string(member.key())] = asPasteboardItems(member.value(), pointerTo(p, member.key()));
    }
    // Keeps the "general" pasteboard present in a world whose setting names only others, such as
    // "find".
    if (!boards.count("general")) boards["general"] = {};
    world_.pasteboards = std::move(boards);
  } else if (key == "displays") {
    world_.displays = asDisplays(v, p);
  } else {
    fail(p, "unknown member of a world");
  }
}

}  // namespace deskhand::sim
