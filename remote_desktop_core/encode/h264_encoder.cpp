#include "remote_desktop_core/encode/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <cstring>

#include <fmt/format.h>

#include "remote_desktop_core/encode/openh264_error.hpp"

namespace remote_desktop_core::encode {

void H264Encoder::CodecDeleter::operator()(ISVCEncoder* codec) const {
  codec->Uninitialize();
  WelsDestroySVCEncoder(codec);
}

H264Encoder::H264Encoder(Codec codec, std::uint32_t width, std::uint32_t height,
                         std::uint32_t bitrate)
    : codec_(std::move(codec)), width_(width), height_(height), bitrate_(bitrate) {
  picture_.reset(width, height);
}

H264Encoder::~H264Encoder() = default;

error::Result<H264Encoder::Codec> H264Encoder::open_codec(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t bitrate) {
  auto failed = [](long native) {
    return error::CoreError::encoding(
        fmt::format("Failed to create encoder: {}", openh264_error_text(native)));
  };
  ISVCEncoder* raw = nullptr;
  if (const int rv = WelsCreateSVCEncoder(&raw); rv != 0 || raw == nullptr)
    return failed(rv);
  Codec codec{raw};

  // Quiet before initialisation too: a refused configuration is reported through the result.
  int trace_level = WELS_LOG_QUIET;
  if (const int rv = codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rv != 0)
    return failed(rv);

  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  if (const int rv = codec->GetDefaultParams(&params); rv != 0)
    return failed(rv);
  params.iPicWidth = static_cast<int>(width & ~1u);
  params.iPicHeight = static_cast<int>(height & ~1u);
  params.iTargetBitrate = static_cast<int>(bitrate);
  params.iRCMode = RC_QUALITY_MODE;
  params.fMaxFrameRate = 0.0f;
  params.bEnableFrameSkip = true;
  params.bEnableDenoise = false;
  // Says how the pictures' YUV is to be read, so that a standard decoder need not guess: the
  // matrix and range of I420Picture (BT.601, studio range) and the sRGB primaries and transfer
  // of the desktop it came from.
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
  layer.uiColorMatrix = CM_SMPTE170M;
  if (const int rv = codec->InitializeExt(&params); rv != 0)
    return failed(rv);
  if (const int rv = codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rv != 0)
    return failed(rv);
  int format = videoFormatI420;
  if (const int rv = codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rv != 0)
    return failed(rv);
  return codec;
}

error::Result<std::unique_ptr<H264Encoder>> create_h264_encoder(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t bitrate) {
  error::Result<H264Encoder::Codec> codec = H264Encoder::open_codec(width, height, bitrate);
  if (codec.has_error())
    return codec.error();
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(*codec), width, height, bitrate));
}

void H264Encoder::force_intra_frame() {
  // Only fails for a codec that was never initialised, which create_h264_encoder rules out.
  codec_->ForceIntraFrame(true);
}

error::Result<void> H264Encoder::resize(std::uint32_t width, std::uint32_t height) {
  error::Result<Codec> fresh = open_codec(width, height, bitrate_);
  if (fresh.has_error())
    return fresh.error();
  codec_ = std::move(*fresh);
  width_ = width;
  height_ = height;
  picture_.reset(width, height);
  has_picture_ = false;
  return {};
}

error::Result<std::vector<EncodedFrame>> H264Encoder::encode_frame(const capture::Frame& frame) {
  if (frame.width != width_ || frame.height != height_) {
    return error::CoreError::encoding(fmt::format("Frame size {}x{} does not match encoder {}x{}",
                                                  frame.width, frame.height, width_, height_));
  }
  if (frame.repeated) {
    if (!has_picture_)
      return error::CoreError::encoding("no picture to repeat");
  } else {
    picture_.update(frame, has_picture_ ? I420Picture::Span::changed : I420Picture::Span::whole);
    has_picture_ = true;
  }
  const int w = static_cast<int>(picture_.width());
  const int h = static_cast<int>(picture_.height());

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = w;
  picture.iStride[1] = w / 2;
  picture.iStride[2] = w / 2;
  picture.pData[0] = picture_.y();
  picture.pData[1] = picture_.u();
  picture.pData[2] = picture_.v();
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.uiTimeStamp = 0;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (const int rv = codec_->EncodeFrame(&picture, &info); rv != 0) {
    // Kept when no fresh codec can be had: the next picture tries again.
    if (error::Result<Codec> fresh = open_codec(width_, height_, bitrate_); fresh.has_value())
      codec_ = std::move(*fresh);
    return error::CoreError::encoding(fmt::format("Encoding failed: {}", openh264_error_text(rv)));
  }

  EncodedFrame out;
  out.timestamp = frame.timestamp;
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  // The NAL units of a layer lie back to back in its buffer, start codes included.
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& l = info.sLayerInfo[layer];
    std::size_t size = 0;
    for (int nal = 0; nal < l.iNalCount; ++nal)
      size += static_cast<std::size_t>(l.pNalLengthInByte[nal]);
    out.data.insert(out.data.end(), l.pBsBuf, l.pBsBuf + size);
  }
  std::vector<EncodedFrame> frames;
  // A skipped picture has no layers. No access unit is given for it: a standard decoder fails on
  // an empty one.
  if (!out.data.empty())
    frames.push_back(std::move(out));
  return frames;
}

}  // namespace remote_desktop_core::encode
