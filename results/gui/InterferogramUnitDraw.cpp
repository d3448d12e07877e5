/*
 * Composes intensity and mask into pixels at the control's current size; the wavefront entry point
 * simulates that intensity first, then draws through the same path.
 */
#include "InterferogramUnitDraw.h"

#include "OrvoImage.h"
#include "ResultsUnitDraw.h"

void DrawInterferogram(const TDoubleImage& intensity, const TByteMask& mask, TImage* image, bool blackOutside) {
  if (!image) return;
  const TRGB24Image pixels = ComposeInterferogramImage(intensity, mask, image->width(), image->height(), blackOutside);
  image->SetPicture(RGB24ToQImage(pixels));
}

void GenerateAndDrawInterferogram(const TWavefrontResult& result, TImage* image,
                                  const TInterferogramOptions& options, bool useSelected) {
  // Both branches are lvalues, so the reference binds to the map inside the result without copying
  // it.
  const TDoubleImage& map =
      useSelected && result.ModalMap.Width() > 0 && result.ModalMap.Height() > 0 ? result.ModalMap : result.SORMap;
  TDoubleImage intensity;
  GenerateInterferogram(map, result.Mask, options, intensity);
  DrawInterferogram(intensity, result.Mask, image, options.BlackOutside);
}
