#pragma once
// The Qt side of the shared result pictures: the 24-bit buffer of
// ResultsUnit to and from QImage, system colours, the colour wavefront map
// with its scale bar on a picture control, and the Zernike table.
// GUI thread only.
#include <QImage>
#include <QPixmap>

#include "ResultsUnit.h"

class QTableWidget;
class TImage;

// System colours (clBtnFace, clGrayText) from the application's palette;
// plain colours unchanged.
TColor ColorToRGB(TColor color);
QColor ToQColor(TColor color);

// The buffer as a 32-bit RGB picture for painting and showing.
void AssignRGB24ToBitmap(const TRGB24Image& image, QImage& bitmap);
QImage RGB24ToQImage(const TRGB24Image& image);
// Any picture as a 24-bit buffer of the same size (transparent parts as
// their colour without alpha).
TRGB24Image IntfImageToRGB24(const QImage& image);
TRGB24Image GraphicToRGB24Image(const QPixmap& graphic);
// A picture file that Qt reads, rendered on black as GraphicToRGB24Image
// does, as 0.2126 R + 0.7152 G + 0.0722 B of its 8-bit channels (0 to 255,
// not rescaled). The reader's errors are raised with its own message; the
// size is the caller's to check.
TDoubleImage LoadPictureLuminance(const QString& fileName);

// The displayed map as a colour map with its nanometre scale bar at the
// control's size; Scale multiplies margins, bar, ticks and font (values
// below 1 count as 1). Clears the picture when there is nothing to draw.
// The scale bar's labels fall on round values inside the range.
void DrawWavefrontMap(const TWavefrontResult& result, TImage* image, bool useSelected, int scale);
// The same with the colour range given (the range of the map the result was
// resampled from, so that it does not depend on the picture's size).
void DrawWavefrontMap(const TWavefrontResult& result, TImage* image, bool useSelected, int scale, double minimum,
                      double maximum);

// Writes only the cells that changed; column widths are set once per grid.
void FillZernikeGrid(const TWavefrontResult& result, QTableWidget* grid);
