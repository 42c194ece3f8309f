#pragma once

// Messages between a test and a peer process it started: a 4-byte little-endian length, then
// that many bytes. Blocking; for test code outside the runtime's threads.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace remote_desktop_core::testing {

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool write_message(int fd, const std::string& message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  const unsigned char length[4] = {
      static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
      static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  return write_all(fd, length, sizeof length) && write_all(fd, message.data(), message.size());
}

// Nothing once the other side has closed its end.
inline std::optional<std::string> read_message(int fd) {
  unsigned char length[4];
  if (!read_all(fd, length, sizeof length)) {
    return std::nullopt;
  }
  const std::uint32_t size =
      length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::uint32_t>(length[3]) << 24;
  std::string message(size, '\0');
  if (!read_all(fd, message.data(), size)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace remote_desktop_core::testing
