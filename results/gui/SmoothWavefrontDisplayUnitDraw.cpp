#include "SmoothWavefrontDisplayUnitDraw.h"

#include <algorithm>

#include "InterferogramUnitDraw.h"
#include "OrvoImage.h"
#include "OrvoZoom.h"
#include "ResultsUnitDraw.h"

void DrawSmoothWavefront(const TWavefrontResult& result, TImage* image, bool useSelected, double obstruction) {
  DrawSmoothView(result, image, useSelected, false, DefaultInterferogramOptions(), obstruction);
}

void DrawSmoothInterferogram(const TWavefrontResult& result, TImage* image, const TInterferogramOptions& options,
                             bool useSelected, double obstruction) {
  DrawSmoothView(result, image, useSelected, true, options, obstruction);
}

void DrawSmoothView(const TWavefrontResult& result, TImage* image, bool useSelected, bool interferogram,
                    const TInterferogramOptions& options, double obstruction, int gridSize,
                    double pupilRadius) {
  if (!image) return;
  if (result.SORMap.Width() < 2 || result.Mask.Height() == 0) {
    image->ClearPicture();
    return;
  }
  image->SetStretch(false);
  const int cw = std::max(image->width(), 1), ch = std::max(image->height(), 1);
  const int n = gridSize > 0 ? gridSize : SmoothGridSize(cw, ch);
  const std::shared_ptr<const TWavefrontResult> cached =
      ResampleResultToDiscCached(result, n, pupilRadius > 0 ? pupilRadius : PupilRadiusFromCentre(result), obstruction);
  const TWavefrontResult& resampled = *cached;
  // The 4x picture, drawn by the ordinary views at scale 4 so that margins
  // and fonts come out at their normal size once averaged down.
  TImage big;
  big.resize(kSmoothSupersampling * cw, kSmoothSupersampling * ch);
  if (interferogram)
    DrawInterferogram(*SmoothInterferogramIntensityCached(cached, useSelected, options), resampled.Mask, &big,
                      options.BlackOutside);
  else {
    // The colours and the scale follow the measured map, whatever grid the
    // picture's size resampled it to.
    double minimum = 0, maximum = 0;
    if (WavefrontMapRange(result, useSelected, minimum, maximum))
      DrawWavefrontMap(resampled, &big, useSelected, kSmoothSupersampling, minimum, maximum);
  }
  // Nothing drawn (no finite pupil value): no picture rather than the last one.
  if (!big.HasPicture()) {
    image->ClearPicture();
    return;
  }
  image->setProperty(kZoomFixedRightProperty, big.property(kZoomFixedRightProperty).toInt() / kSmoothSupersampling);
  DownsampleSupersampled(big.Picture(), image);
}

void DownsampleSupersampled(const QImage& source, TImage* target) {
  if (!target || source.isNull() || source.width() == 0 || source.height() == 0) return;
  const TRGB24Image small =
      DownsampleRGB24(IntfImageToRGB24(source), std::max(target->width(), 1), std::max(target->height(), 1));
  target->SetStretch(false);
  target->SetPicture(RGB24ToQImage(small));
}
