#include "device/PreviewImage.h"

#include <string>
#include <utility>

namespace device {

namespace {

std::uint32_t bigEndian16(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (bigEndian16(bytes, at) << 16) | bigEndian16(bytes, at + 2);
}

std::uint32_t littleEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

// The Exif orientation (1 to 8) an APP1 segment's body holds, or 1.
int exifOrientation(std::string_view segment) {
  if (segment.size() < 14 || segment.substr(0, 6) != std::string_view("Exif\0\0", 6))
    return 1;
  std::string_view tiff = segment.substr(6);
  bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM")
    return 1;
  auto u16 = [&](std::size_t at) {
    return little ? littleEndian16(tiff, at) : bigEndian16(tiff, at);
  };
  auto u32 = [&](std::size_t at) {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  std::size_t directory = u32(4);
  if (directory + 2 > tiff.size())
    return 1;
  std::size_t entries = u16(directory);
  for (std::size_t i = 0; i < entries; ++i) {
    std::size_t entry = directory + 2 + i * 12;
    if (entry + 12 > tiff.size())
      break;
    if (u16(entry) == 0x0112) {
      auto value = static_cast<int>(u16(entry + 8));
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

std::optional<PixelSize> jpegPixelSize(std::string_view bytes) {
  int orientation = 1;
  std::size_t at = 2;  // after the start-of-image marker
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff)
      return std::nullopt;
    auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda)  // end of image, start of scan: no frame header
      return std::nullopt;
    std::size_t length = bigEndian16(bytes, at + 2);
    if (length < 2 || at + 2 + length > bytes.size())
      return std::nullopt;
    std::string_view body = bytes.substr(at + 4, length - 2);
    if (marker == 0xe1) {
      orientation = exifOrientation(body);
    } else if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
               marker != 0xcc) {
      // Start of frame: precision, height, width.
      if (body.size() < 5)
        return std::nullopt;
      PixelSize size{bigEndian16(body, 3), bigEndian16(body, 1)};
      // Orientations 5 to 8 turn the picture by a quarter.
      if (orientation >= 5)
        std::swap(size.width, size.height);
      if (size.width == 0 || size.height == 0)
        return std::nullopt;
      return size;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PixelSize> imagePixelSize(std::string_view bytes) {
  if (bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      bytes.substr(12, 4) == "IHDR") {
    PixelSize size{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    if (size.width == 0 || size.height == 0)
      return std::nullopt;
    return size;
  }
  if (bytes.size() >= 10 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    PixelSize size{littleEndian16(bytes, 6), littleEndian16(bytes, 8)};
    if (size.width == 0 || size.height == 0)
      return std::nullopt;
    return size;
  }
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "\xff\xd8\xff")
    return jpegPixelSize(bytes);
  return std::nullopt;
}

}  // namespace device
