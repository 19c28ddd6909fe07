#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "deskhand/platform/accessibility.h"

namespace deskhand::platform {

// A system library loaded at run time.
struct LibraryHandle {
  uint64_t id = 0;
};

// A private function found at run time. Holding one is the proof that the look-up succeeded;
// the calls below take it so that no caller can reach a function that was not found.
struct PrivateSymbol {
  uint64_t id = 0;
  std::string name;
};

// The process serial number of the classic process manager.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN = 0;
  uint32_t lowLongOfPSN = 0;
};

// Run-time look-up of private platform functions, and the calls through them.
// Thread-safe.
class PrivateFunctions {
 public:
  virtual ~PrivateFunctions() = default;

  // Loads a library lazily; nullopt when it cannot be loaded.
  virtual std::optional<LibraryHandle> loadLibrary(const std::string& path) = 0;
  // Resolves a symbol of a loaded library; nullopt when it is not there.
  virtual std::optional<PrivateSymbol> lookupSymbol(LibraryHandle library, const std::string& symbol) = 0;

  // _AXUIElementGetWindow: the window number behind an accessibility element.
  virtual int32_t axUIElementGetWindow(const PrivateSymbol& fn, const Element& element,
                                       uint32_t& windowId) = 0;
  // GetProcessForPID.
  virtual int32_t getProcessForPID(const PrivateSymbol& fn, int32_t pid, ProcessSerialNumber& psn) = 0;
  // _SLPSSetFrontProcessWithOptions: makes the process frontmost, naming one of its windows
  // (0: none). 0 when the window server accepted the switch.
  virtual int32_t setFrontProcessWithOptions(const PrivateSymbol& fn, const ProcessSerialNumber& psn,
                                             uint32_t windowId, uint32_t options) = 0;
  // SLPSPostEventRecordTo: posts a raw window-server event record to the process.
  virtual int32_t postEventRecordTo(const PrivateSymbol& fn, const ProcessSerialNumber& psn,
                                    std::span<const uint8_t> record) = 0;
};

}  // namespace deskhand::platform
