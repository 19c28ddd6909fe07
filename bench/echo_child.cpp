// The floor of a pipe round trip: answers each line read with a fixed answer line as long as
// the answer of a ping carrying a short id, written and flushed at once (getline, fputs,
// fflush: what the smallest line-at-a-time server does).

#include <cstdio>
#include <cstdlib>

int main() {
  static const char kAnswer[] =
      R"({"id":"x","version":1,"ok":true,"result":{"service":"Deskhand","protocolVersion":1}})" "\n";
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, stdin) > 0) {
    std::fputs(kAnswer, stdout);
    std::fflush(stdout);
  }
  std::free(line);
  return 0;
}
