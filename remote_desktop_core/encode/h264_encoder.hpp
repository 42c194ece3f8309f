#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remote_desktop_core/encode/i420_picture.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"

class ISVCEncoder;

namespace remote_desktop_core::encode {

// H.264 over OpenH264: one Annex B access unit per frame, quality-mode rate control with frame
// skipping. Used by one task at a time; not bound to the thread that created it.
//
// Frames of an odd width or height are encoded without their last column or row: I420 has one
// chroma sample per 2 × 2 block, so the codec is configured for the size rounded down to even.
// Frames must have the size the encoder was created or last resized for.
class H264Encoder final : public VideoEncoder {
 public:
  ~H264Encoder() override;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // One access unit, or none when the codec skipped the picture (frame skipping). A codec
  // that fails a picture (OpenH264 stops for good once its output buffer overflows) is replaced
  // by a fresh one, so the next picture starts the stream anew with an IDR.
  //
  // The encoder keeps its source picture: of a frame only the areas it lists as changed are
  // converted (all of the first frame's at each size), and a repeated frame encodes the kept
  // picture again, an error before any picture.
  error::Result<std::vector<EncodedFrame>> encode_frame(const capture::Frame& frame) override;
  // The next encode_frame gives an IDR with its parameter sets.
  void force_intra_frame() override;
  // A fresh codec for the new size, with the same bitrate; the old one stays when that fails
  // ("Failed to create encoder: {}").
  error::Result<void> resize(std::uint32_t width, std::uint32_t height) override;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  struct CodecDeleter {
    void operator()(ISVCEncoder* codec) const;
  };
  using Codec = std::unique_ptr<ISVCEncoder, CodecDeleter>;

  H264Encoder(Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate);
  static error::Result<Codec> open_codec(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bitrate);
  friend error::Result<std::unique_ptr<H264Encoder>> create_h264_encoder(std::uint32_t,
                                                                         std::uint32_t,
                                                                         std::uint32_t);

  Codec codec_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t bitrate_;
  I420Picture picture_;
  bool has_picture_ = false;  // picture_ holds the last frame given at this size
};

// Errors are of the Encoding kind, "Failed to create encoder: {}" with the codec's text; a size
// whose even-rounded width or height is 0 is refused by the codec.
error::Result<std::unique_ptr<H264Encoder>> create_h264_encoder(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t bitrate);

}  // namespace remote_desktop_core::encode
