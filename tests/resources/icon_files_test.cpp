// The icon files the build writes: each PNG, and each image inside the ICO, decodes to its size
// at 32 bits a pixel (8-bit RGBA) and to exactly the picture the application draws at it.
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/window_icon.hpp"

namespace {

using remote_desktop_app::shell::icon_rgba;

const std::filesystem::path ICONS = RD_ICONS_DIR;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8);
}

std::size_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | (static_cast<std::size_t>(le16(b, at + 2)) << 16);
}

std::size_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (static_cast<std::size_t>(b.at(at)) << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) |
         b.at(at + 3);
}

// Checks that `png` is a PNG of `size` pixels square, 8 bits per channel RGBA (colour type 6),
// holding the picture drawn at that size.
void expect_icon_png(const std::vector<std::uint8_t>& png, int size) {
  static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GE(png.size(), 33u);
  ASSERT_TRUE(std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), png.begin()));
  ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), static_cast<std::size_t>(size)) << "width";
  EXPECT_EQ(be32(png, 20), static_cast<std::size_t>(size)) << "height";
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type: RGBA";

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  ASSERT_EQ(image.width, static_cast<png_uint_32>(size));
  ASSERT_EQ(image.height, static_cast<png_uint_32>(size));
  EXPECT_TRUE(pixels == icon_rgba(size)) << "not the picture drawn at " << size << " px";
}

TEST(IconFiles, EachPngIsThePictureAtItsSize) {
  const struct {
    const char* name;
    int size;
  } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_icon_png(read_file(ICONS / c.name), c.size);
  }
}

TEST(IconFiles, TheIcoHoldsTheSixSizesAsPngImagesOf32BitsAPixel) {
  const std::vector<std::uint8_t> ico = read_file(ICONS / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u) << "type: icon";
  const unsigned count = le16(ico, 4);
  std::vector<int> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    ASSERT_LE(entry + 16, ico.size());
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const int height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
    SCOPED_TRACE(width);
    EXPECT_EQ(width, height);
    EXPECT_EQ(le16(ico, entry + 4), 1u) << "planes";
    EXPECT_EQ(le16(ico, entry + 6), 32u) << "bits a pixel";
    const std::size_t length = le32(ico, entry + 8);
    const std::size_t offset = le32(ico, entry + 12);
    ASSERT_LE(offset + length, ico.size());
    expect_icon_png({ico.begin() + static_cast<std::ptrdiff_t>(offset),
                     ico.begin() + static_cast<std::ptrdiff_t>(offset + length)},
                    width);
    sizes.push_back(width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

// The same picture at every size, drawn for it: the screen at the centre, the navy square below
// the foot, the corners rounded off, the frame's top edge light, and thin lines.
TEST(IconFiles, EverySizeShowsTheSamePictureWithLinesThinnerThanTheGrid) {
  for (const int size : remote_desktop_app::shell::ICON_SIZES) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> pixels = icon_rgba(size);
    const auto rgba = [&](int x, int y) {
      const std::uint8_t* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
      return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    const int unit = size / 16;
    EXPECT_EQ(rgba(size / 2, size / 2), 0x2F4B7AFFu) << "screen";
    EXPECT_EQ(rgba(size / 2, 14 * unit), 0x1A2A44FFu) << "navy";
    EXPECT_EQ(rgba(0, 0) & 0xFF, 0u) << "corner";
    EXPECT_EQ(rgba(size - 1, size - 1) & 0xFF, 0u) << "corner";
    EXPECT_EQ(rgba(0, size / 2) & 0xFF, 0xFFu) << "edge";
    EXPECT_EQ(rgba(size / 2, 3 * unit), 0xE8ECF2FFu) << "the frame's top edge";
    // The frame ends where the screen begins, less than one grid unit down once there is room.
    int frame = 0;
    while (rgba(size / 2, 3 * unit + frame) == 0xE8ECF2FFu)
      ++frame;
    EXPECT_EQ(rgba(size / 2, 3 * unit + frame), 0x2F4B7AFFu);
    if (size >= 48)
      EXPECT_LT(frame, unit);
    else
      EXPECT_LE(frame, unit);
  }
}

}  // namespace
