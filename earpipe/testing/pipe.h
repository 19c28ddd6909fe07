// A pipe whose read end can be drained without blocking, for component tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace earpipe::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readFd() const { return read_; }
  int writeFd() const { return write_; }
  void closeRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Everything written so far.
  std::string drain() {
    std::string result;
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(read_, buffer, sizeof buffer);
      if (count <= 0) break;
      result.append(buffer, static_cast<std::size_t>(count));
    }
    return result;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace earpipe::testing
