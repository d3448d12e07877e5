#pragma once
// Synthetic defocused star discs with a known answer: a flat annular disc on a
// flat background, each pixel the area average of the ideal disc over the pixel
// (supersampled where an edge crosses it), optionally with Gaussian noise and a
// notch cut into the outer edge.
#include <cstdint>

#include "ImageTypes.h"

struct TSyntheticDisc {
  int Width = 128;
  int Height = 128;
  double CenterX = 63.5;  // pixel (x, y) covers x - 0.5 .. x + 0.5
  double CenterY = 63.5;
  double Radius = 40.0;       // outer edge, px
  double Obstruction = 0.0;   // inner radius / outer radius
  double Background = 100.0;
  double Plateau = 1100.0;    // level inside the disc
  double NoiseSigma = 0.0;    // Gaussian noise added to every pixel
  double EdgeBlurSigma = 0.0; // Gaussian blur (px) before the noise: the soft
                              // edge of a real, diffraction-blurred disc
  std::uint64_t Seed = 1;
  int Supersample = 16;       // sub-samples per axis in edge pixels
  // A notch: inside the sector NotchAngle +/- NotchHalfWidth (radians, the
  // angle measured from +x towards +y) the outer edge lies NotchDepth px in.
  double NotchAngle = 0.0;
  double NotchHalfWidth = 0.0;  // 0 = no notch
  double NotchDepth = 0.0;
};

TDoubleImage MakeSyntheticDisc(const TSyntheticDisc& disc);

// Adds (Plateau - Background) x coverage of the disc to Image, visiting only
// the disc's bounding box (star fields with many discs); Width, Height,
// Background, noise and blur of the disc are not used.
void AddSyntheticDisc(TDoubleImage& image, const TSyntheticDisc& disc);

// Fraction of pixel (x, y) covered by the ideal disc (0..1).
double SyntheticDiscCoverage(const TSyntheticDisc& disc, int x, int y);

// Separable Gaussian blur, neighbours clamped at the border.
TDoubleImage GaussianBlurClamped(const TDoubleImage& image, double sigma);

// Adds zero-mean Gaussian noise from a fixed-seed generator (Box-Muller on
// mt19937_64, so the images are the same on every platform).
void AddGaussianNoise(TDoubleImage& image, double sigma, std::uint64_t seed);

// A small star field of 360 x 220: flat discs of radius 20 at x = 60, 150,
// 240 (y = 100) on a background of 10, moved by (dx, dy), with a little noise
// for a detection's estimate.
TDoubleImage FullFrameField(int dx, int dy, std::uint64_t seed);

// Whole-pixel shift: out[y][x] = in[y - dy][x - dx], Fill outside.
TDoubleImage ShiftImageWhole(const TDoubleImage& image, int dx, int dy, double fill);
