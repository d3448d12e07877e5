#pragma once
// Records of the Ronchi test model: the optics, the grating, the pupil
// geometry and Zernike terms of the modal form, and the validity report.
#include <cstdint>
#include <string>
#include <vector>

enum TRonchiProfile { rpSquare, rpSine };
enum TRonchiPassMode { rpmSinglePass, rpmDoublePass };

struct TRonchiOptics {
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double Obstruction = 0.0;   // linear ratio, 0 .. 0.95
  double WavelengthNm = 0.0;  // used by RonchiValidity only
  TRonchiPassMode PassMode = rpmSinglePass;
};

struct TRonchiGrating {
  double LinesPerMm = 0.0;
  double RotationDeg = 0.0;  // angle of the grating's normal from the x axis
  double DistanceMm = 0.0;   // signed distance from the focus along the axis
  double OffsetMm = 0.0;     // shift across the lines
  TRonchiProfile Profile = rpSquare;
  double Softness = 0.0;  // edge blur: Gaussian standard deviation in periods
};

struct TRonchiPupilGeometry {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  double CenterX = 0.0;
  double CenterY = 0.0;
  double RadiusPx = 0.0;
  std::int32_t Supersample = 1;  // sub-samples per pixel side (below 1 counts as 1)
};

struct TRonchiMode {
  std::int32_t N = 0;
  std::int32_t M = 0;  // negative for sine terms
  double Coefficient = 0.0;  // nm
};
using TRonchiModes = std::vector<TRonchiMode>;

struct TRonchiValidity {
  double LinesAcrossPupil = 0.0;
  double DiffractionShear = 0.0;  // fraction of the pupil
  std::string Message;            // empty when fine
};

// 200 mm, 1000 mm, no obstruction, 555 nm, single pass.
TRonchiOptics DefaultRonchiOptics();
// 10 lines/mm, rotation 0, -2.5 mm from focus, offset 0, square bars, softness 0.08.
TRonchiGrating DefaultRonchiGrating();
// Size raised to 3; square, centred, radius 0.48 x size, no supersampling.
TRonchiPupilGeometry DefaultRonchiGeometry(std::int32_t size);
TRonchiMode RonchiMode(std::int32_t n, std::int32_t m, double coefficient);
// 2 for a double pass, else 1.
double RonchiPassFactor(const TRonchiOptics& optics);
