#pragma once

// Reading world-file values into a World. Used by the world loader and by the control
// commands that take world-file values ("setWorld", "launchApp", "openWindow", "setAttribute").

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "deskhand/platform/sim/world.h"

namespace deskhand::sim {

// A member that is not what the world file allows: its JSON pointer and what was expected.
struct WorldParseError {
  std::string pointer;
  std::string expected;
  // "POINTER: EXPECTED", or just EXPECTED for the whole value.
  std::string text() const;
};

// JSON pointer of a member or an element below `base` (escaping "~" and "/").
std::string pointerTo(const std::string& base, std::string_view key);
std::string pointerTo(const std::string& base, size_t index);

// Reads world-file values into one World. Element references by id ({"ref"}, {"element"},
// "focusedWindow", ...) may name elements defined later in the same value; they are resolved
// by finish(), which must be called before the world is used. Throws WorldParseError; on a
// throw the world may be half changed, so callers parse into a copy.
class WorldParser {
 public:
  explicit WorldParser(World& world) : world_(world) {}

  // A whole world file: every member optional, defaults as documented in world.h.
  void parseWorld(const boost::json::value& value);
  // One top-level member other than "apps" and "windows" (for "setWorld" too).
  void parseSetting(std::string_view key, const boost::json::value& value, const std::string& pointer);
  // One app record with its accessibility hierarchy, appended to the workspace.
  void parseApp(const boost::json::value& value, const std::string& pointer);
  SimWindow parseWindow(const boost::json::value& value, const std::string& pointer);
  // A new window element of an app, appended to its "AXWindows".
  NodeId parseWindowElement(int32_t pid, const boost::json::value& value, const std::string& pointer);
  // A typed value; element ids must already be known.
  TypedValue parseTypedValue(const boost::json::value& value, const std::string& pointer);
  // Resolves the element references read so far, then refuses a hierarchy ("AXChildren",
  // "AXWindows", pop-ups) in which an element read by this parser would contain itself: every
  // walk over it would go round for ever. An element listed under several parents is fine.
  void finish();

 private:
  NodeId parseElement(const boost::json::value& value, const std::string& pointer, int32_t pid,
                      const std::string& path, std::optional<NodeId> parent, bool isApplication);
  // An element list member ("children", "windows", "popups"): definitions and {"ref": id}
  // entries. `list` is the attribute it fills, or "popups".
  void parseElementList(NodeId owner, const std::string& list, const boost::json::value& value,
                        const std::string& pointer, int32_t pid, const std::string& pathPrefix);
  NodeId resolve(const std::string& name, const std::string& pointer);
  // Where the hierarchy entry owner -> element was written (for error messages).
  void noteEntry(NodeId owner, NodeId element, const std::string& pointer, bool reference);
  void refuseCycles();

  struct Entry {
    std::string pointer;
    bool reference = false;  // a {"ref"} entry or an element list of "attributes"
  };

  World& world_;
  NodeId firstNew_ = static_cast<NodeId>(world_.elements.size());  // elements read by this parser
  std::vector<std::function<void()>> deferred_;
  std::map<std::pair<NodeId, NodeId>, Entry> entries_;
};

}  // namespace deskhand::sim
