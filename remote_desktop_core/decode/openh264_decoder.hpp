#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/decode/yuv_colours.hpp"

class ISVCDecoder;

namespace remote_desktop_core::decode {

// H.264 over OpenH264, one access unit at a time, pictures converted to RGBA with the matrix and
// range that the stream's last sequence parameter set describes (BT.601 studio range, as our
// encoder writes, until one says otherwise). Used by the decode task alone; not bound to the
// thread that created it.
class H264Decoder final : public VideoDecoder {
 public:
  ~H264Decoder() override;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Packets must come in the order they were encoded (the codec keeps reference pictures).
  // Never returns an error: an undecodable packet is logged at WARN and yields nothing.
  error::Result<std::optional<DecodedFrame>> decode_packet(std::span<const std::uint8_t> data,
                                                           std::uint64_t timestamp) override;
  // As decode_packet; a picture whose samples, size and colours equal those of the last picture
  // written into a frame is reported unchanged (a sharing side sends an all-skip picture now and
  // then on a still screen).
  error::Result<DecodeOutcome> decode_into(std::span<const std::uint8_t> data,
                                           std::uint64_t timestamp, DecodedFrame* into) override;
  // As decode_into, a picture written as its planes (the RGBA left empty).
  error::Result<DecodeOutcome> decode_planes_into(std::span<const std::uint8_t> data,
                                                  std::uint64_t timestamp,
                                                  DecodedFrame* into) override;

 private:
  struct CodecDeleter {
    void operator()(ISVCDecoder* codec) const;
  };
  using Codec = std::unique_ptr<ISVCDecoder, CodecDeleter>;

  // The samples of the last picture written into a frame, plane by plane without padding.
  struct Written {
    std::vector<std::uint8_t> y, u, v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    YuvColours colours;
  };

  explicit H264Decoder(Codec codec);
  friend error::Result<std::unique_ptr<H264Decoder>> create_h264_decoder();

  // The picture this packet gives, valid until the next call, or nothing (failures logged).
  std::optional<I420View> decode_picture(std::span<const std::uint8_t> data);
  // Makes `written_` hold `picture`; false when it held it already.
  bool remember(const I420View& picture);
  // decode_into's body: the picture written as RGBA or as planes.
  error::Result<DecodeOutcome> decode_written(std::span<const std::uint8_t> data,
                                              std::uint64_t timestamp, DecodedFrame* into,
                                              bool as_planes);

  Codec codec_;
  YuvColoursReader colours_reader_;
  YuvColours colours_;
  Written written_;
};

// Errors are of the Decoding kind, "Не удалось создать декодер: {}" with the codec's text.
error::Result<std::unique_ptr<H264Decoder>> create_h264_decoder();

}  // namespace remote_desktop_core::decode
