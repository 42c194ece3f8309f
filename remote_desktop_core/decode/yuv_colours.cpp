#include "remote_desktop_core/decode/yuv_colours.hpp"

// GStreamer calls its codec parsers' API unstable: it may change between minor versions, which
// the build would show. The parser itself has been in wide use for years.
#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>

#include <memory>

namespace remote_desktop_core::decode {
namespace {

struct SpsOwner {
  GstH264SPS sps{};
  ~SpsOwner() { gst_h264_sps_clear(&sps); }
};

// matrix_coefficients of the VUI (ITU-T H.264 table E-5).
YuvMatrix matrix_of(unsigned code) {
  switch (code) {
    case 1:
      return YuvMatrix::bt709;
    case 9:
      return YuvMatrix::bt2020;
    default:  // 5 and 6 are BT.601; others are not ours to read
      return YuvMatrix::bt601;
  }
}

YuvColours colours_of(const GstH264SPS& sps) {
  YuvColours colours;
  if (!sps.vui_parameters_present_flag)
    return colours;
  const GstH264VUIParams& vui = sps.vui_parameters;
  if (!vui.video_signal_type_present_flag)
    return colours;
  colours.range = vui.video_full_range_flag ? YuvRange::full : YuvRange::studio;
  if (vui.colour_description_present_flag)
    colours.matrix = matrix_of(vui.matrix_coefficients);
  return colours;
}

}  // namespace

struct YuvColoursReader::Parser {
  // Never null: GLib aborts when it cannot allocate.
  GstH264NalParser* nal = gst_h264_nal_parser_new();
  ~Parser() { gst_h264_nal_parser_free(nal); }
};

YuvColoursReader::YuvColoursReader() : parser_(std::make_unique<Parser>()) {}

YuvColoursReader::~YuvColoursReader() = default;

std::optional<YuvColours> YuvColoursReader::read(std::span<const std::uint8_t> access_unit) {
  if (access_unit.empty())
    return std::nullopt;
  // Each SPS is parsed into one of our own, not into the parser's table of them, so that the
  // answer depends on this access unit alone.
  GstH264NalParser* parser = parser_->nal;
  std::optional<YuvColours> found;
  GstH264NalUnit nal{};
  guint offset = 0;
  for (;;) {
    const GstH264ParserResult identified =
        gst_h264_parser_identify_nalu(parser, access_unit.data(), offset, access_unit.size(), &nal);
    // The last unit of the access unit has no start code after it.
    if (identified != GST_H264_PARSER_OK && identified != GST_H264_PARSER_NO_NAL_END)
      return found;
    if (nal.type == GST_H264_NAL_SPS) {
      SpsOwner parsed;
      if (gst_h264_parse_sps(&nal, &parsed.sps) == GST_H264_PARSER_OK)
        found = colours_of(parsed.sps);
    }
    if (identified == GST_H264_PARSER_NO_NAL_END)
      return found;
    offset = nal.offset + nal.size;
  }
}

}  // namespace remote_desktop_core::decode
