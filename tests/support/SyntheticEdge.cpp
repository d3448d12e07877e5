/*
 * Draws anti-aliased rings by counting sub-samples and overwrites angular sectors of an image,
 * from a given radius outwards, with a constant.
 */
#include "SyntheticEdge.h"

#include <cmath>

TDoubleImage EdgeDiscImage(int width, int height, double cx, double cy, double radius, double innerRadius,
                           double level, double background) {
  TDoubleImage img(width, height, background);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // The sub-samples lie at -0.375, -0.125, 0.125 and 0.375 from the pixel centre on each
          // axis.
          const double r = std::hypot(x - 0.375 + 0.25 * sx - cx, y - 0.375 + 0.25 * sy - cy);
          if (r <= radius && r >= innerRadius) ++inside;
        }
      // With 8 of 16 sub-samples inside, a level of 800 adds 400.
      img[y][x] += level * inside / 16.0;
    }
  return img;
}

void EdgeNotch(TDoubleImage& image, double cx, double cy, double angle, double halfWidth, double fromRadius,
               double value) {
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      if (std::hypot(x - cx, y - cy) < fromRadius) continue;
      // The remainder lies between -pi and pi, so a sector across the atan2 jump stays in one
      // piece.
      const double d = std::remainder(std::atan2(y - cy, x - cx) - angle, 2 * M_PI);
      if (std::fabs(d) <= halfWidth) image[y][x] = value;
    }
}
