#pragma once

// Helpers of the tests that run in a private headless GNOME session (scripts/desktop.sh
// --gnome starts one for them): the service's Mutter session, shared by the tests of one
// program, and the full-screen GTK form (tests/fixtures/gnome_form.py).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/atspi_reader.h"
#include "support/desktop_support.h"
#include "deskhand/platform/gnome/mutter_session.h"

namespace deskhand::testing {

// Skips the test outside a Wayland session, fails it when the compositor offers no
// remote-desktop session.
#define DESKHAND_REQUIRE_GNOME()                                                                \
  do {                                                                                          \
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "run inside scripts/desktop.sh --gnome"; \
    ASSERT_NE(::deskhand::testing::gnomeSession(), nullptr) << "no Mutter remote-desktop session";  \
  } while (0)

// The program's one session with the compositor (null when it cannot be made).
inline gnome::MutterSession* gnomeSession() {
  static std::unique_ptr<gnome::MutterSession> session = [] {
    // The shell's animations move and scale a new window for a while after it is drawn: a
    // click then can miss what it aims at.
    commandOutput("gsettings set org.gnome.desktop.interface enable-animations false");
    // The shell starts in its overview, which takes the keys; it shows it once more when its
    // start-up completes.
    const std::string property = "busctl --user %s org.gnome.Shell /org/gnome/Shell org.gnome.Shell OverviewActive";
    auto overview = [&](const char* verb) {
      char command[256];
      std::snprintf(command, sizeof command, property.c_str(), verb);
      if (std::string(verb) == "set-property") std::snprintf(command, sizeof command, (property + " b false").c_str(), verb);
      return commandOutput(command);
    };
    int quiet = 0;
    waitUntil(
        [&] {
          if (overview("get-property").find("false") == std::string::npos) {
            overview("set-property");
            quiet = 0;
          }
          return ++quiet > 30;  // hidden for a while
        },
        std::chrono::seconds(10));
    try {
      return gnome::MutterSession::start();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return std::unique_ptr<gnome::MutterSession>();
    }
  }();
  return session.get();
}

// The full-screen form of one GTK version, started and waited for (drawn full-screen).
struct GnomeForm {
  GnomeForm(int gtk, const std::string& title, const std::string& colour = "")
      : app([&] {
          std::vector<std::string> argv{std::string(DESKHAND_FIXTURES_DIR) + "/gnome_form.py", std::to_string(gtk),
                                        title};
          if (!colour.empty()) argv.push_back(colour);
          return argv;
        }()) {
    ready = waitUntil([&] { return hasButton("Clicks 0"); });
  }
  // The names of the window's push buttons (the click counter among them).
  std::vector<std::string> buttons() const {
    std::vector<std::string> names;
    for (const auto& row : atspiReaderLines(app.pid(), "--windows")) {
      if (const auto* list = row.if_contains("buttons"); list && list->is_array()) {
        for (const auto& b : list->as_array()) {
          if (b.is_string()) names.emplace_back(b.as_string());
        }
      }
    }
    return names;
  }
  bool hasButton(const std::string& name) const {
    for (const std::string& b : buttons()) {
      if (b == name) return true;
    }
    return false;
  }
  // The text view's reader row ("text", "count").
  boost::json::object textRow() const {
    boost::json::object rows = atspiReaderRows(app.pid());
    const auto* row = rows.if_contains("Text");
    return row && row->is_object() ? row->as_object() : boost::json::object{};
  }
  DesktopApp app;
  bool ready = false;
};

}  // namespace deskhand::testing
