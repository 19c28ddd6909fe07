// The floor of a pipe round trip: reads lines and writes each back at once, flushed.

#include <string>
#include <unistd.h>

int main() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl + 1 - start);
      (void)!::write(1, line.data(), line.size());
    }
    pending.erase(0, start);
  }
}
