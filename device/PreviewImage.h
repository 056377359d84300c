// Reading an image's size in pixels from its header, for the preview page:
// JPEG (turned by its Exif orientation), PNG and GIF. Pure functions of the
// bytes given; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace device {

// An image's size in pixels as its JPEG, PNG or GIF header gives it.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PixelSize> imagePixelSize(std::string_view bytes);

}  // namespace device
