#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace remote_desktop_app::commands::testing {

// A next_frame body taken apart: its 16-byte header and the JPEG behind it, decoded to RGB.
struct FramePacket {
  std::uint64_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> jpeg;
  int jpeg_width = 0;
  int jpeg_height = 0;
  std::vector<std::uint8_t> rgb;

  // Whether the 9 x 9 pixels around (x, y) average within 40 of 0xRRGGBB in every channel.
  bool shows(int x, int y, std::uint32_t colour) const {
    int sum[3] = {0, 0, 0};
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const std::size_t at = (static_cast<std::size_t>(y + dy) * jpeg_width + (x + dx)) * 3;
        for (int c = 0; c < 3; ++c)
          sum[c] += rgb.at(at + c);
      }
    }
    for (int c = 0; c < 3; ++c) {
      const int want = static_cast<int>((colour >> (16 - 8 * c)) & 0xFF);
      if (std::abs(sum[c] / 81 - want) > 40)
        return false;
    }
    return true;
  }
};

template <class T>
T read_le(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(bytes.at(offset + i)) << (8 * i);
  return value;
}

// Nothing for an empty body, a short one or one whose JPEG does not decode.
inline std::optional<FramePacket> read_frame_packet(const std::vector<std::uint8_t>& body) {
  if (body.size() <= 16)
    return std::nullopt;
  FramePacket packet;
  packet.seq = read_le<std::uint64_t>(body, 0);
  packet.width = read_le<std::uint32_t>(body, 8);
  packet.height = read_le<std::uint32_t>(body, 12);
  packet.jpeg.assign(body.begin() + 16, body.end());
  tjhandle handle = tjInitDecompress();
  const auto size = static_cast<unsigned long>(packet.jpeg.size());
  int subsampling = 0;
  int colourspace = 0;
  bool ok = tjDecompressHeader3(handle, packet.jpeg.data(), size, &packet.jpeg_width,
                                &packet.jpeg_height, &subsampling, &colourspace) == 0;
  if (ok) {
    packet.rgb.resize(static_cast<std::size_t>(packet.jpeg_width) * packet.jpeg_height * 3);
    ok = tjDecompress2(handle, packet.jpeg.data(), size, packet.rgb.data(), packet.jpeg_width, 0,
                       packet.jpeg_height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok)
    return std::nullopt;
  return packet;
}

}  // namespace remote_desktop_app::commands::testing
