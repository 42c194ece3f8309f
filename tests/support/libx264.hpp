#pragma once

// A standard H.264 encoder for tests: ffmpeg's libx264, at test time.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace remote_desktop_tests {

// What ffmpeg is told for a stream in BT.709 full range: how to make the YUV, and what to say of
// it in the SPS.
inline constexpr const char* BT709_FULL_SCALE = "scale=out_color_matrix=bt709:out_range=full";
inline constexpr const char* BT709_FULL_FLAGS =
    "-colorspace bt709 -color_range pc -color_primaries bt709 -color_trc bt709";

// The binary PPM picture at `picture` as one Annex B access unit, an IDR picture of Constrained
// Baseline profile, written to `stream`: its YUV made by the scale filter `scale` and described
// by the ffmpeg options `flags`. Empty when ffmpeg fails.
inline std::vector<std::uint8_t> libx264_stream(const std::string& picture,
                                                const std::string& stream, const std::string& scale,
                                                const std::string& flags) {
  const std::string command = "ffmpeg -nostdin -v error -y -i " + picture + " -vf " + scale +
                              ",format=yuv420p -c:v libx264 -profile:v baseline -qp 8 " + flags +
                              " -frames:v 1 -f h264 " + stream;
  if (std::system(command.c_str()) != 0)
    return {};
  std::ifstream in(stream, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

}  // namespace remote_desktop_tests
