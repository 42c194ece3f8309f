#pragma once

#include <cstdint>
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

// The colours that the last sequence parameter set in an Annex B access unit describes (its VUI
// video_signal_type): BT.601 studio range for what it leaves out, and for a matrix other than
// BT.601, BT.709 or BT.2020 (non-constant luminance). Nothing when the access unit has no
// readable SPS, so that the colours of the stream's last one stay in force.
std::optional<YuvColours> colours_of_access_unit(std::span<const std::uint8_t> access_unit);

}  // namespace remote_desktop_core::decode
