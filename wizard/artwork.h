// The wizard's pictures, drawn by the program itself: the side pictures of the pages, the
// player icon strips of the list, the search animation and the window icon. Each is looked up
// by the resource id the pages ask for.
#pragma once

#include <QIcon>
#include <QImage>
#include <QRect>

namespace ostak::wizard {

enum BitmapId : int {
  kBitmapSide24 = 129,      // 424 x 79, 24 bits per pixel
  kBitmapSide8 = 130,       // 424 x 79, 8 bits with a 256-colour table
  kBitmapSide4 = 8273,      // 424 x 79, 4 bits (16 colours)
  kBitmapIcons4 = 8271,     // 592 x 16, 16 colours, 37 images
  kBitmapIcons24 = 8272,    // 592 x 16, 24 bits, 37 images
  kAnimationSearch = 8270,  // 29 frames of 80 x 50
  kIconApplication = 128,
};

constexpr int kSideWidth = 424;
constexpr int kSideHeight = 79;
constexpr int kIconCount = 37;
constexpr int kAnimationFrames = 29;
constexpr int kAnimationWidth = 80;
constexpr int kAnimationHeight = 50;
constexpr QRgb kIconMaskColor = 0xFFFF00FF;
// Where the side picture's subtitle ("Firmware Wizard", in the wizard's language) is drawn,
// in the picture's logical coordinates: under the product name, left of the data dots.
constexpr QRect kBannerSubtitleRect(23, 44, 222, 20);

// Every picture is drawn for a device pixel ratio: its pixel size is its logical size times
// the ratio (rounded), and the image carries that ratio (QImage::devicePixelRatio), so that it
// stays sharp on a scaled screen (1x, 1.5x, 2x) while painting at its logical size.
int PixelsFor(int logical, qreal device_pixel_ratio);

// A bitmap resource; a null image for an unknown id. Icon strips carry the mask colour
// (magenta) where they are transparent.
QImage LoadBitmapResource(int id, qreal device_pixel_ratio = 1.0);
// One frame of an animation resource (transparent background); null when out of range.
QImage AnimationFrame(int id, int frame, qreal device_pixel_ratio = 1.0);
// The window icon (resource 128) at the usual sizes.
QIcon ApplicationIcon();

}  // namespace ostak::wizard
