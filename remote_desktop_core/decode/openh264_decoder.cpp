#include "remote_desktop_core/decode/openh264_decoder.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"
#include "remote_desktop_core/decode/openh264_error.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::decode {
namespace {

constexpr log::Target logger{"remote_desktop_core::decode::openh264_decoder"};

constexpr std::string_view FLUSH_NOTE =
    "Buffer status invalid, we have outstanding frames but failed to flush them.";

bool has_picture(const SBufferInfo& info) {
  return info.iBufferStatus == 1 && info.pDst[0] != nullptr && info.pDst[1] != nullptr &&
         info.pDst[2] != nullptr;
}

}  // namespace

void H264Decoder::CodecDeleter::operator()(ISVCDecoder* codec) const {
  codec->Uninitialize();
  WelsDestroyDecoder(codec);
}

H264Decoder::H264Decoder(Codec codec) : codec_(std::move(codec)) {}

H264Decoder::~H264Decoder() = default;

error::Result<std::unique_ptr<H264Decoder>> create_h264_decoder() {
  auto failed = [](long native) {
    return error::CoreError::decoding(
        fmt::format("Не удалось создать декодер: {}", openh264_error_text(native)));
  };
  ISVCDecoder* raw = nullptr;
  if (const long rv = WelsCreateDecoder(&raw); rv != 0 || raw == nullptr)
    return failed(rv);
  H264Decoder::Codec codec{raw};

  SDecodingParam params;
  std::memset(&params, 0, sizeof params);
  if (const long rv = codec->Initialize(&params); rv != 0)
    return failed(rv);
  int trace_level = WELS_LOG_QUIET;
  if (const long rv = codec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace_level); rv != 0)
    return failed(rv);
  int threads = 0;
  if (const long rv = codec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rv != 0)
    return failed(rv);
  int concealment = ERROR_CON_DISABLE;
  if (const long rv = codec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rv != 0)
    return failed(rv);
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(codec)));
}

std::optional<I420View> H264Decoder::decode_picture(std::span<const std::uint8_t> data) {
  // Read before decoding: the picture this packet gives may be the first under its SPS.
  if (const std::optional<YuvColours> described = colours_reader_.read(data))
    colours_ = *described;
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  std::uint8_t* planes[3] = {};
  // The failure's text, or nothing when the packet decoded (with or without a picture).
  const auto failure = [&]() -> std::optional<std::string> {
    const DECODING_STATE state =
        codec_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
    if (state != dsErrorFree)
      return openh264_error_text(state, state);
    if (info.iBufferStatus == 1)
      return std::nullopt;
    int remaining = 0;
    if (const long rv =
            codec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
        rv != 0)
      return openh264_error_text(rv);
    if (remaining <= 0)
      return std::nullopt;
    if (const DECODING_STATE flushed = codec_->FlushFrame(planes, &info); flushed != dsErrorFree)
      return openh264_error_text(flushed, flushed);
    if (info.iBufferStatus != 1)
      return openh264_error_text(0, 0, FLUSH_NOTE);
    return std::nullopt;
  }();
  if (failure) {
    logger.warn("Пакет не декодировался ({} байт): {}", data.size(), *failure);
    return std::nullopt;
  }
  if (!has_picture(info))
    return std::nullopt;
  const SSysMEMBuffer& layout = info.UsrData.sSystemBuffer;
  return I420View{.y = info.pDst[0],
                  .u = info.pDst[1],
                  .v = info.pDst[2],
                  .y_stride = static_cast<std::size_t>(layout.iStride[0]),
                  .uv_stride = static_cast<std::size_t>(layout.iStride[1]),
                  .width = static_cast<std::uint32_t>(layout.iWidth),
                  .height = static_cast<std::uint32_t>(layout.iHeight)};
}

error::Result<std::optional<DecodedFrame>> H264Decoder::decode_packet(
    std::span<const std::uint8_t> data, std::uint64_t timestamp) {
  const std::optional<I420View> picture = decode_picture(data);
  if (!picture)
    return std::optional<DecodedFrame>{};
  DecodedFrame frame{
      .rgba = {}, .timestamp = timestamp, .width = picture->width, .height = picture->height};
  frame.rgba.resize(std::size_t{picture->width} * picture->height * 4);
  i420_to_rgba(*picture, colours_, frame.rgba.data());
  return std::optional<DecodedFrame>{std::move(frame)};
}

error::Result<DecodeOutcome> H264Decoder::decode_into(std::span<const std::uint8_t> data,
                                                      std::uint64_t timestamp, DecodedFrame* into) {
  return decode_written(data, timestamp, into, false);
}

error::Result<DecodeOutcome> H264Decoder::decode_planes_into(std::span<const std::uint8_t> data,
                                                             std::uint64_t timestamp,
                                                             DecodedFrame* into) {
  return decode_written(data, timestamp, into, true);
}

error::Result<DecodeOutcome> H264Decoder::decode_written(std::span<const std::uint8_t> data,
                                                         std::uint64_t timestamp,
                                                         DecodedFrame* into, bool as_planes) {
  const std::optional<I420View> picture = decode_picture(data);
  if (!picture)
    return DecodeOutcome{};
  DecodeOutcome outcome{DecodeOutcome::Kind::picture, picture->width, picture->height};
  if (into == nullptr)
    return outcome;
  if (!remember(*picture)) {
    outcome.kind = DecodeOutcome::Kind::unchanged;
    return outcome;
  }
  into->timestamp = timestamp;
  into->width = picture->width;
  into->height = picture->height;
  if (as_planes) {
    // The samples just remembered, copied into the frame's own buffers (kept from picture to
    // picture): a third of the RGBA's bytes, and no conversion until someone reads it.
    into->rgba = {};
    into->planes.y.assign(written_.y.begin(), written_.y.end());
    into->planes.u.assign(written_.u.begin(), written_.u.end());
    into->planes.v.assign(written_.v.begin(), written_.v.end());
    into->planes.colours = written_.colours;
    return outcome;
  }
  into->planes = {};
  // Every byte is written by the conversion: only a new size touches the buffer's memory.
  into->rgba.resize(std::size_t{picture->width} * picture->height * 4);
  i420_to_rgba(*picture, colours_, into->rgba.data());
  return outcome;
}

bool H264Decoder::remember(const I420View& p) {
  const std::size_t width = p.width, height = p.height;
  const std::size_t chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2;
  const bool fresh =
      written_.width != p.width || written_.height != p.height || !(written_.colours == colours_);
  if (fresh) {
    written_.y.resize(width * height);
    written_.u.resize(chroma_width * chroma_height);
    written_.v.resize(chroma_width * chroma_height);
    written_.width = p.width;
    written_.height = p.height;
    written_.colours = colours_;
  }
  // Row by row, so that a picture that changed in a few lines costs a comparison and the copy of
  // those lines.
  bool changed = fresh;
  const auto plane = [&](const std::uint8_t* from, std::size_t stride,
                         std::vector<std::uint8_t>& to, std::size_t row_bytes, std::size_t rows) {
    for (std::size_t row = 0; row < rows; ++row) {
      const std::uint8_t* source = from + row * stride;
      std::uint8_t* kept = to.data() + row * row_bytes;
      if (fresh || std::memcmp(source, kept, row_bytes) != 0) {
        std::memcpy(kept, source, row_bytes);
        changed = true;
      }
    }
  };
  plane(p.y, p.y_stride, written_.y, width, height);
  plane(p.u, p.uv_stride, written_.u, chroma_width, chroma_height);
  plane(p.v, p.uv_stride, written_.v, chroma_width, chroma_height);
  return changed;
}

}  // namespace remote_desktop_core::decode
