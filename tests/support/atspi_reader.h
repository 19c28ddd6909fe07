#pragma once

// The tests' own AT-SPI reader (tests/fixtures/atspi_read.py, a script of its own): what the
// accessibility side says without deskhand in between.

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/desktop_support.h"

namespace deskhand::testing {

// The reader's JSON lines about a process; mode: "" (its elements), "--windows" (its top
// levels) or "--paragraphs".
inline std::vector<boost::json::object> atspiReaderLines(int pid, const std::string& mode = "") {
  const std::string out = commandOutput("/usr/bin/python3 " + std::string(DESKHAND_FIXTURES_DIR) + "/atspi_read.py " +
                                        std::to_string(pid) + (mode.empty() ? "" : " " + mode));
  std::vector<boost::json::object> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    boost::system::error_code error;
    boost::json::value row = boost::json::parse(out.substr(start, end - start), error);
    if (!error && row.is_object()) rows.push_back(row.as_object());
    start = end + 1;
  }
  return rows;
}

// The reader's element rows of a process, by accessible name.
inline boost::json::object atspiReaderRows(int pid) {
  boost::json::object byName;
  for (boost::json::object& row : atspiReaderLines(pid)) {
    if (const boost::json::value* name = row.if_contains("name"); name && name->is_string()) byName[name->as_string()] = row;
  }
  return byName;
}

}  // namespace deskhand::testing
