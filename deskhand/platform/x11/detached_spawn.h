#pragma once

// Starting a program that is not the service's child: it runs in a session of its own, with
// standard input and output on /dev/null (the service's are its protocol), none of the
// service's other descriptors, and it is never the service's to reap (the program is the
// grandchild of a short-lived child, so it belongs to the system's reaper at once).

#include <string>
#include <sys/types.h>
#include <vector>

namespace deskhand::x11 {

struct SpawnOutcome {
  pid_t pid = 0;      // the program's process; 0 when it did not start
  std::string error;  // why it did not: "NAME: not found", or the system's words
};

// arguments[0] is the program: a path, or a name looked up in PATH. No shell is involved: the
// words are the program's arguments exactly.
SpawnOutcome spawnDetached(const std::vector<std::string>& arguments);

}  // namespace deskhand::x11
