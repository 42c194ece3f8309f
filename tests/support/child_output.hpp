#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace remote_desktop_tests {

// All a child has written so far to `file`, its redirected output. Reads without moving the file
// offset, which the child shares.
inline std::string written_so_far(std::FILE* file) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(fileno(file), buffer, sizeof buffer, offset);
    if (got <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace remote_desktop_tests
