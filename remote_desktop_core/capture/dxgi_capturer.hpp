#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "remote_desktop_core/capture/screen_capturer.hpp"

namespace remote_desktop_core::capture {

// Captures output 0 of the default Direct3D 11 adapter through DXGI Desktop Duplication.
//
// capture_frame waits up to 200 ms for a new desktop image and copies it whole through one
// staging texture, created at the first frame and kept, into the buffer of the last frame when
// that was given back; a time-out answers with a repeated frame ("кадр ещё не готов" before the
// first), an access loss duplicates the output again. The size is
// read once at opening and never follows a change of the desktop. The mouse pointer is not part
// of the image. Not bound to a thread: one call at a time, from any thread.
class DxgiCapturer final : public ScreenCapturer {
 public:
  DxgiCapturer(const DxgiCapturer&) = delete;
  DxgiCapturer& operator=(const DxgiCapturer&) = delete;

  error::Result<Frame> capture_frame() override;
  void give_back(Frame&& frame) override;
  // A frame that repeats the last copy with a new timestamp; "кадр ещё не готов" before the
  // first copy.
  error::Result<Frame> last_frame() const;
  std::uint32_t capturer_width() const override { return width_; }
  std::uint32_t capturer_height() const override { return height_; }

 private:
  friend error::Result<std::unique_ptr<DxgiCapturer>> open_desktop_duplication();
  DxgiCapturer() = default;
  error::Result<Frame> copy_acquired(IDXGIResource* resource);

  bool copied_ = false;                       // a frame was copied
  std::vector<std::uint8_t> spare_;           // the last frame's buffer, given back
  const std::uint8_t* handed_out_ = nullptr;  // the last frame's buffer while it is out
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
  Microsoft::WRL::ComPtr<IDXGIOutput1> output_;  // kept to duplicate again after an access loss
  Microsoft::WRL::ComPtr<IDXGIOutputDuplication> duplication_;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;  // row pitch of the last mapped staging texture; 0 until the first
};

error::Result<std::unique_ptr<DxgiCapturer>> open_desktop_duplication();

}  // namespace remote_desktop_core::capture
