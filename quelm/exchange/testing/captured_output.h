// Everything a piece of code writes to the standard output and error file descriptors, for tests
// of what the library prints (which is nothing, but for one report line).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quelm::exchange::testing {

// Sends everything written to the standard output and error file descriptors to a temporary file
// until read() restores them.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      ::dup2(::fileno(file_), fd);
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() {
    restore();
    std::fclose(file_);
  }

  std::string read() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void restore() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
      saved_[fd - 1] = -1;
    }
  }

  std::FILE* file_;
  int saved_[2] = {-1, -1};
};

}  // namespace quelm::exchange::testing
