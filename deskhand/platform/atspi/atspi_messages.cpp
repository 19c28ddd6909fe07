/*
 * Translates between C++ values and sd-bus messages. A writer is a closure that appends its
 * arguments once the call's message exists; a parser reads the reply at its current position into
 * an output parameter. Callers pass one of each to a single call or a batch.
 */
#include "deskhand/platform/atspi/atspi_messages.h"

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

bool isNullRef(const ObjectRef& ref) { return ref.bus.empty() || ref.path.empty() || ref.path == kNullPath; }

ArgWriter intArg(int32_t value) {
  return [value](sd_bus_message* m) { return sd_bus_message_append(m, "i", value); };
}
ArgWriter twoIntArgs(int32_t a, int32_t b) {
  return [a, b](sd_bus_message* m) { return sd_bus_message_append(m, "ii", a, b); };
}

// An empty writer stands for a call without arguments.
ArgWriter noArgs() { return {}; }

ArgWriter propertyArgs(const char* interface, const char* property) {
  // The pointers are captured, not the characters, so both strings must outlive the writer;
  // literals and the constants of the header do.
  return [interface, property](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, property); };
}

bool parseStates(sd_bus_message* m, StateSet& states) {
  if (sd_bus_message_enter_container(m, 'a', "u") <= 0) return false;
  uint64_t bits = 0;
  for (int word = 0;; ++word) {
    uint32_t value = 0;
    int r = sd_bus_message_read_basic(m, 'u', &value);
    if (r < 0) return false;
    if (r == 0) break;
    // The first word holds the low bits: value 1 in the second word sets bit 32. Further words are
    // read but dropped, because the array must be used up before its container can be left.
    if (word < 2) bits |= static_cast<uint64_t>(value) << (32 * word);
  }
  states.bits = bits;
  return sd_bus_message_exit_container(m) >= 0;
}

bool parseUint(sd_bus_message* m, uint32_t& value) { return sd_bus_message_read_basic(m, 'u', &value) > 0; }
bool parseInt(sd_bus_message* m, int32_t& value) { return sd_bus_message_read_basic(m, 'i', &value) > 0; }
bool parseBool(sd_bus_message* m, bool& value) {
  // sd-bus stores a 'b' as an int, so reading straight into a bool would write past it.
  int b = 0;
  if (sd_bus_message_read_basic(m, 'b', &b) <= 0) return false;
  value = b != 0;
  return true;
}

bool parseInterfaces(sd_bus_message* m, uint32_t& interfaces) {
  std::vector<std::string> names;
  if (!readStrings(m, names)) return false;
  interfaces = 0;
  for (const std::string& name : names) interfaces |= interfaceBit(name);
  // Remember that the list was read even when it holds nothing this facility uses.
  interfaces |= 1u << 31;
  return true;
}

bool parseRefs(sd_bus_message* m, std::vector<ObjectRef>& refs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!readObjectRefs(m, pairs)) return false;
  refs.reserve(pairs.size());
  for (auto& [bus, path] : pairs) refs.push_back(ObjectRef{std::move(bus), std::move(path)});
  return true;
}

bool parseRef(sd_bus_message* m, ObjectRef& ref) { return readObjectRef(m, ref.bus, ref.path); }

bool parseVariantRef(sd_bus_message* m, ObjectRef& ref) {
  if (sd_bus_message_enter_container(m, 'v', "(so)") <= 0) return false;
  bool good = parseRef(m, ref);
  // Leaving the variant is tried even after a failed read; both must succeed.
  return sd_bus_message_exit_container(m) >= 0 && good;
}

bool parseVariantInt(sd_bus_message* m, int32_t& value) {
  double d = 0;
  if (!readVariantNumber(m, d)) return false;
  // A double holds each int32 value exactly, so the detour loses nothing; a fraction is cut toward
  // zero (2.9 gives 2).
  value = static_cast<int32_t>(d);
  return true;
}

bool parseVariantString(sd_bus_message* m, std::string& value) { return readVariantString(m, value); }
bool parseVariantDouble(sd_bus_message* m, double& value) { return readVariantNumber(m, value); }

// The parentheses matter: the four numbers arrive as one struct, not as four separate arguments.
bool parseExtents(sd_bus_message* m, Extents& e) { return sd_bus_message_read(m, "(iiii)", &e.x, &e.y, &e.w, &e.h) > 0; }

}  // namespace deskhand::atspi
