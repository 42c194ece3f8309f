#include "remote_desktop_core/capture/dxgi_capturer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "remote_desktop_core/capture/platform_capturer.hpp"
#include "remote_desktop_core/platform/win32_error_text.hpp"

namespace remote_desktop_core::capture {
namespace {

using error::CoreError;
using Microsoft::WRL::ComPtr;
using platform::hresult_text;

constexpr UINT ACQUIRE_TIMEOUT_MS = 200;

CoreError failed(const char* what, HRESULT code) {
  return CoreError::capture(fmt::format("{}: {}", what, hresult_text(code)));
}

// A call that succeeded without handing out its object counts as E_POINTER.
HRESULT or_missing(HRESULT code, const void* object) {
  return SUCCEEDED(code) && !object ? E_POINTER : code;
}

// Every acquired frame is released exactly once before capture_frame returns.
class AcquiredFrame {
 public:
  explicit AcquiredFrame(IDXGIOutputDuplication* duplication) : duplication_(duplication) {}
  ~AcquiredFrame() { duplication_->ReleaseFrame(); }  // its own failure changes nothing
  AcquiredFrame(const AcquiredFrame&) = delete;
  AcquiredFrame& operator=(const AcquiredFrame&) = delete;

 private:
  IDXGIOutputDuplication* duplication_;
};

}  // namespace

error::Result<std::unique_ptr<DxgiCapturer>> open_desktop_duplication() {
  std::unique_ptr<DxgiCapturer> c(new DxgiCapturer());
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    const HRESULT hr = D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                         nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context);
    if (SUCCEEDED(hr)) {
      c->device_ = std::move(device);
      c->context_ = std::move(context);
      break;
    }
  }
  if (!c->device_ || !c->context_) {
    return CoreError::capture("D3D11CreateDevice не создал устройство (ни HARDWARE, ни WARP)");
  }

  ComPtr<IDXGIDevice> dxgi_device;
  HRESULT hr = c->device_.As(&dxgi_device);
  hr = or_missing(hr, dxgi_device.Get());
  if (FAILED(hr))
    return failed("cast ID3D11Device→IDXGIDevice", hr);

  ComPtr<IDXGIAdapter> adapter;
  hr = dxgi_device->GetAdapter(&adapter);
  if (FAILED(hr))
    return failed("GetAdapter", hr);
  if (!adapter)
    return failed("GetAdapter", E_POINTER);

  ComPtr<IDXGIOutput> output;
  hr = adapter->EnumOutputs(0, &output);  // only the first output is ever captured
  if (FAILED(hr))
    return failed("EnumOutputs(0)", hr);
  if (!output)
    return failed("EnumOutputs(0)", E_POINTER);

  DXGI_OUTPUT_DESC desc{};
  hr = output->GetDesc(&desc);
  if (FAILED(hr))
    return failed("IDXGIOutput::GetDesc", hr);
  c->width_ =
      static_cast<std::uint32_t>(desc.DesktopCoordinates.right - desc.DesktopCoordinates.left);
  c->height_ =
      static_cast<std::uint32_t>(desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top);

  hr = output.As(&c->output_);
  hr = or_missing(hr, c->output_.Get());
  if (FAILED(hr))
    return failed("cast IDXGIOutput→IDXGIOutput1", hr);

  hr = c->output_->DuplicateOutput(c->device_.Get(), &c->duplication_);
  hr = or_missing(hr, c->duplication_.Get());
  if (FAILED(hr))
    return failed("DuplicateOutput", hr);
  return c;
}

error::Result<Frame> DxgiCapturer::capture_frame() {
  DXGI_OUTDUPL_FRAME_INFO info{};  // not consulted: every acquisition is copied whole
  ComPtr<IDXGIResource> resource;
  const HRESULT hr = duplication_->AcquireNextFrame(ACQUIRE_TIMEOUT_MS, &info, &resource);
  if (hr == DXGI_ERROR_ACCESS_LOST) {
    staging_.Reset();
    ComPtr<IDXGIOutputDuplication> fresh;
    HRESULT again = output_->DuplicateOutput(device_.Get(), &fresh);
    again = or_missing(again, fresh.Get());
    // On failure the old duplication stays: the next call meets the loss again and retries.
    if (FAILED(again))
      return failed("DuplicateOutput", again);
    duplication_ = std::move(fresh);
    return last_frame();
  }
  if (hr == DXGI_ERROR_WAIT_TIMEOUT)
    return last_frame();
  if (FAILED(hr))
    return failed("AcquireNextFrame", hr);

  AcquiredFrame acquired(duplication_.Get());
  return copy_acquired(resource.Get());
}

error::Result<Frame> DxgiCapturer::copy_acquired(IDXGIResource* resource) {
  if (!resource)
    return CoreError::capture("пустой кадр DXGI");
  ComPtr<ID3D11Texture2D> texture;
  HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&texture));
  hr = or_missing(hr, texture.Get());
  if (FAILED(hr))
    return failed("cast IDXGIResource→ID3D11Texture2D", hr);

  if (!staging_) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width_;
    desc.Height = height_;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    hr = device_->CreateTexture2D(&desc, nullptr, &staging);
    if (FAILED(hr))
      return failed("CreateTexture2D", hr);
    if (!staging)
      return CoreError::capture("staging-текстура не создана");
    staging_ = std::move(staging);
  }

  context_->CopyResource(staging_.Get(), texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr))
    return failed("Map staging", hr);
  const std::size_t size = static_cast<std::size_t>(mapped.RowPitch) * height_;
  // The buffer of the last frame when its consumer gave it back, else a new one.
  std::vector<std::uint8_t> pixels = std::move(spare_);
  spare_ = {};
  pixels.resize(size);
  if (size)
    std::memcpy(pixels.data(), mapped.pData, size);  // rows keep their padding
  context_->Unmap(staging_.Get(), 0);

  copied_ = true;
  stride_ = mapped.RowPitch;
  handed_out_ = pixels.data();
  return Frame{.data = std::move(pixels),
               .timestamp = unix_millis_now(),
               .width = width_,
               .height = height_,
               .stride = stride_,
               .format = PixelFormat::Bgra,
               .changed = {},
               .repeated = false};
}

void DxgiCapturer::give_back(Frame&& frame) {
  if (frame.data.empty() || frame.data.data() != handed_out_)
    return;
  handed_out_ = nullptr;
  spare_ = std::move(frame.data);
}

error::Result<Frame> DxgiCapturer::last_frame() const {
  if (!copied_)
    return CoreError::capture("кадр ещё не готов");
  return Frame{.data = {},
               .timestamp = unix_millis_now(),
               .width = width_,
               .height = height_,
               .stride = stride_,
               .format = PixelFormat::Bgra,
               .changed = {},
               .repeated = true};
}

std::string_view platform_capture_method() {
  return "Windows — захват через DXGI Desktop Duplication";
}

error::Result<std::unique_ptr<ScreenCapturer>> open_platform_capturer() {
  auto capturer = open_desktop_duplication();
  if (!capturer)
    return capturer.error();
  return std::unique_ptr<ScreenCapturer>(std::move(*capturer));
}

}  // namespace remote_desktop_core::capture
