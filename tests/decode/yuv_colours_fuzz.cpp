// Any bytes as an access unit from the sharer: the colour-description reader walks its NAL units
// and the SPS parser of GStreamer's codecparsers reads each SPS. Besides memory safety and an
// end to the walk, the answer is the same each time the same bytes are read, by the reader that
// has read every input before or by a fresh one.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote_desktop_core/decode/yuv_colours.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace decode = remote_desktop_core::decode;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> access_unit(data, size);
  static decode::YuvColoursReader reader;
  const auto colours = reader.read(access_unit);
  check(reader.read(access_unit) == colours);
  check(decode::YuvColoursReader().read(access_unit) == colours);
  if (colours) {
    check(colours->matrix == decode::YuvMatrix::bt601 ||
          colours->matrix == decode::YuvMatrix::bt709 ||
          colours->matrix == decode::YuvMatrix::bt2020);
    check(colours->range == decode::YuvRange::studio || colours->range == decode::YuvRange::full);
  }
  return 0;
}
