#pragma once

#include <optional>
#include <string>

#include "deskhand/platform/system.h"
#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

// Clocks, pauses and settings of an X session. The double-click interval is the XSETTINGS
// value Net/DoubleClickTime of the session's settings manager (GNOME, Xfce, LXDE... run one),
// 400 ms without one, as GTK assumes. The operating-system version is reported in the
// vocabulary the service's logic decides by (the home platform's releases): this backend
// offers everything the logic asks of a 15.0 system. Thread-safe.
class X11System final : public platform::System {
 public:
  explicit X11System(X11Connection& x) : x_(x) {}

  double nowMilliseconds() override;
  double uptimeSeconds() override;
  void sleepMicroseconds(int64_t micros) override;
  double doubleClickInterval() override;
  int32_t ownPid() override;

 private:
  X11Connection& x_;
};

// An integer setting from the bytes of an _XSETTINGS_SETTINGS property; nullopt when it is
// not there or the bytes are malformed.
std::optional<int32_t> xsettingsInteger(const std::string& bytes, const std::string& name);

}  // namespace deskhand::x11
