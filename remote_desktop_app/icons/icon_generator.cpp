// Writes the application's icon files, drawn by the shell's icon code at each size:
//   icon_generator OUTPUT_FOLDER
// gives OUTPUT_FOLDER/32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.png (256 px) and
// icon.ico, which holds all six sizes as PNG images of 32 bits a pixel.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote_desktop_app/shell/window_icon.hpp"

namespace {

using remote_desktop_app::shell::icon_rgba;
using remote_desktop_app::shell::ICON_SIZES;

std::vector<std::uint8_t> png_of(int size) {
  const std::vector<std::uint8_t> pixels = icon_rgba(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  std::vector<std::uint8_t> out(length);
  if (png_image_write_to_memory(&image, out.data(), &length, 0, pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  out.resize(length);
  return out;
}

void put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::size_t value) {
  put16(out, static_cast<unsigned>(value & 0xFFFF));
  put16(out, static_cast<unsigned>((value >> 16) & 0xFFFF));
}

// An ICO file: the directory (one 16-byte entry an image) and then the PNG images. A width or
// height of 256 is written as 0.
std::vector<std::uint8_t> ico_of(const std::vector<std::vector<std::uint8_t>>& pngs) {
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(ICON_SIZES.size()));
  std::size_t offset = 6 + 16 * ICON_SIZES.size();
  for (std::size_t i = 0; i < ICON_SIZES.size(); ++i) {
    const auto side = static_cast<std::uint8_t>(ICON_SIZES[i] & 0xFF);
    out.insert(out.end(), {side, side, 0, 0});
    put16(out, 1);   // planes
    put16(out, 32);  // bits a pixel
    put32(out, pngs[i].size());
    put32(out, offset);
    offset += pngs[i].size();
  }
  for (const auto& png : pngs)
    out.insert(out.end(), png.begin(), png.end());
  return out;
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::vector<std::vector<std::uint8_t>> pngs;
    for (const int size : ICON_SIZES)
      pngs.push_back(png_of(size));
    const auto png = [&](int size) -> const std::vector<std::uint8_t>& {
      for (std::size_t i = 0; i < ICON_SIZES.size(); ++i) {
        if (ICON_SIZES[i] == size)
          return pngs[i];
      }
      throw std::logic_error("no icon of " + std::to_string(size) + " pixels");
    };
    write(folder / "32x32.png", png(32));
    write(folder / "128x128.png", png(128));
    write(folder / "128x128@2x.png", png(256));
    write(folder / "icon.png", png(256));
    write(folder / "icon.ico", ico_of(pngs));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
