#include "tests/app_e2e/picture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

namespace remote_desktop_app::testing {

bool near_colour(std::uint32_t actual, std::uint32_t expected, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance)
      return false;
  }
  return true;
}

bool save_png(const Picture& picture, const std::string& path) {
  std::vector<guchar> rgb;
  rgb.reserve(picture.pixels.size() * 3);
  for (std::uint32_t pixel : picture.pixels) {
    rgb.push_back(static_cast<guchar>(pixel >> 16));
    rgb.push_back(static_cast<guchar>(pixel >> 8));
    rgb.push_back(static_cast<guchar>(pixel));
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width,
                               picture.height, picture.width * 3, nullptr, nullptr);
  if (pixbuf == nullptr)
    return false;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  if (error != nullptr)
    g_error_free(error);
  g_object_unref(pixbuf);
  return saved == TRUE;
}

}  // namespace remote_desktop_app::testing
