#pragma once

// The table between the home platform's pasteboard type identifiers and X11 selection
// targets. Pure: no connection needed.

#include <optional>
#include <string>
#include <vector>

namespace deskhand::x11 {

// The targets that serve a type, the preferred first. A type of the table serves its MIME
// targets (plain text also the legacy UTF8_STRING, STRING and TEXT); any other type serves
// the target of its own name.
std::vector<std::string> targetsForType(const std::string& type);

// The type a target is read as: the table's type for its targets, a MIME-looking target
// (one with a slash) as itself; nullopt for the selection protocol's own targets (TARGETS,
// TIMESTAMP, MULTIPLE...) and other non-data names.
std::optional<std::string> typeForTarget(const std::string& target);

// The targets a reader asks for a type, best first, among those the owner offers.
std::vector<std::string> readableTargets(const std::string& type, const std::vector<std::string>& offered);

// Text targets whose data is Latin-1 rather than UTF-8.
bool isLatin1Target(const std::string& target);

// UTF-8 as Latin-1: '?' for characters beyond U+00FF and for malformed bytes.
std::string utf8ToLatin1(const std::string& utf8);

}  // namespace deskhand::x11
