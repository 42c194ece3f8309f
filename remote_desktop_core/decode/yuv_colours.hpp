#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace remote_desktop_core::decode {

// How a stream's YUV samples map to RGB: the matrix of its luma and chroma equations and the
// range of its sample values. A stream that does not say is read as our encoder writes it.
enum class YuvMatrix : std::uint8_t { bt601, bt709, bt2020 };
enum class YuvRange : std::uint8_t { studio, full };

struct YuvColours {
  YuvMatrix matrix = YuvMatrix::bt601;
  YuvRange range = YuvRange::studio;
  friend bool operator==(const YuvColours&, const YuvColours&) = default;
};

// Reads the colours of a stream's access units, one after another. It keeps GStreamer's NAL
// parser (some 240 KB, made and zeroed once) from one access unit to the next, and nothing else:
// each answer depends on its access unit alone. One access unit at a time; any thread.
class YuvColoursReader {
 public:
  YuvColoursReader();
  ~YuvColoursReader();
  YuvColoursReader(const YuvColoursReader&) = delete;
  YuvColoursReader& operator=(const YuvColoursReader&) = delete;

  // The colours that the last sequence parameter set in an Annex B access unit describes (its
  // VUI video_signal_type): BT.601 studio range for what it leaves out, and for a matrix other
  // than BT.601, BT.709 or BT.2020 (non-constant luminance). Nothing when the access unit has
  // no readable SPS, so that the colours of the stream's last one stay in force.
  std::optional<YuvColours> read(std::span<const std::uint8_t> access_unit);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace remote_desktop_core::decode
