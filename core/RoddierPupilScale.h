#pragma once
// Pupil scale of a defocused pair: where the pupil edge lies on the image.
//
// A known defocus fixes the disc: a plane dz from focus shows the pupil of
// diameter D as a geometric disc of D dz / f on the detector (paraxial
// optics), D dz / f / p pixels for a pixel pitch p (camera pixel x binning x
// software scale).
//
// A measured disc is not that disc. Its edge is diffracted: near the edge
// the defocused pupil image is the Fresnel pattern of a straight edge, whose
// intensity is a quarter of the plateau at the geometric edge and half of it
// at w = 0.3536 on the lit side (Born & Wolf (1999) 8.7.3, w the Fresnel
// variable; (C(w) + 1/2)^2 + (S(w) + 1/2)^2 = 1). The quadratic phase of a
// defocus of W020 waves gives, in units of the pupil radius, w = 2
// sqrt(W020) x distance from the edge, so a half-level edge lies
//     delta = 0.3536 / (2 sqrt(W020))
// of the pupil radius on the lit side of the geometric edge: inside the
// outer edge, outside the edge of a central obstruction (the distance scales
// with the pupil radius, not with the obstruction's). On pairs of the
// wave-optics pair model (discs 68 - 300 px, 15 - 35 waves, f/4 - f/10,
// obstruction 0 - 0.35) the mean INTRA / EXTRA radius of the robust disc
// measurement matches R (1 - delta) within 0.5 % of R with moderate
// aberrations; strong spherical aberration (150 nm RMS at 15 waves) widens
// it by up to 1 %. Edges of the geometric bench (no diffraction) measure at
// R itself.
#include <cstdint>
#include <string>

#include "RoddierCalibration.h"

// The Fresnel variable of the half-level point of a straight edge.
constexpr double kFresnelHalfLevelW = 0.3536;
// Measured (after the correction) and geometric discs that differ by more
// than this fraction are reported.
constexpr double kPupilScaleTolerance = 0.01;

// W020 in waves of a plane DefocusMm from focus: dz / (8 N^2 lambda); NaN
// unless every input is above 0.
double PlaneW020Waves(double apertureMm, double focalLengthMm, double defocusMm, double wavelengthNm);
double PlaneW020Waves(const TRoddierInstrument& instrument, double defocusMm);

// Geometric disc radius in pixels of PitchUm: D dz / (2 f) / p; NaN unless
// every input is above 0.
double GeometricDiscRadiusPx(double apertureMm, double focalLengthMm, double defocusMm, double pitchUm);
// The same with p = PixelSizeUm x Binning x SamplingScale (loaded-image
// pixels per map pixel; 0 or below counts as 1).
double GeometricDiscRadiusPx(const TRoddierInstrument& instrument, double defocusMm, double samplingScale = 1.0);

// The defocus whose geometric disc has this radius (the inverse of the
// above), mm; NaN unless every input is above 0.
double DefocusForDiscRadiusMm(const TRoddierInstrument& instrument, double radiusPx, double samplingScale = 1.0);

// delta: the distance between the geometric edge and the half-level point
// as a fraction of the pupil radius; NaN unless W020 is above 0.
double FresnelEdgeOffset(double w020Waves);

// Where the half level of each edge lies for a geometric pupil (outer radius
// R, inner radius r, both px): R (1 - delta) and r + delta R.
double HalfLevelOuterRadiusPx(double geometricOuterPx, double w020Waves);
double HalfLevelInnerRadiusPx(double geometricInnerPx, double geometricOuterPx, double w020Waves);

// The geometric edges from measured half-level edges: R = r_half / (1 -
// delta) and r = r_half - delta R (R the geometric outer radius).
double GeometricOuterRadiusPx(double halfLevelOuterPx, double w020Waves);
double GeometricInnerRadiusPx(double halfLevelInnerPx, double geometricOuterPx, double w020Waves);

// The geometric outer radius from a half-level radius when the defocus is
// not known either: W020 follows from the corrected disc itself (dz = 2 R p
// N), solved by fixed-point iteration. NaN unless the radius and the
// instrument's aperture, focal length, pixel and wavelength are above 0.
double GeometricOuterRadiusUnknownDefocusPx(double halfLevelOuterPx, const TRoddierInstrument& instrument,
                                            double samplingScale = 1.0);

// The fastest focal ratio the paraxial pupil mapping of the Roddier road
// holds for. The rays of a real beam reach the defocused plane at dz
// tan(theta), not at dz sin(theta) (sine condition): the disc is wider by
// 1 / cos of the rim angle (1 / sqrt(1 - 1 / (4 N^2))) and the pupil is
// mapped onto it non-linearly. An exact ray trace through an aplanatic
// system (the geometric bench's exact rays, benchmarks/RoddierAccuracy.cpp
// section 12: 120 px discs at 25 waves with 30 nm of Z(4,0) and 20 nm each
// of Z(2,2) and Z(3,1)) costs the SOR road's RMS -1.1 % at f/4, -1.9 % at
// f/3, -2.3 % at f/2.5, -4.3 % at f/2 and -9.2 % at f/1.2, and spherical
// aberration 1.7 nm at f/2.5 and 2.5 nm at f/2: within 3 % and 2 nm down to
// f/2.5, not below.
constexpr double kParaxialFRatioLimit = 2.5;

// Empty for a focal ratio of kParaxialFRatioLimit or slower, else the
// warning that the paraxial mapping does not hold.
std::string ParaxialDomainWarning(const TRoddierInstrument& instrument);

// From how far spherical aberration moves the rays at the pupil edge, as a
// fraction of the disc radius (|dW/drho| / (2 W020) at rho = 1: 12 sqrt(5)
// / (1 - eps^2) per nm of the annular Z(4,0) of obstruction eps), the SOR
// road's linearised transport and the diffracted edge read it low: about
// 3 % from 2 % of shift, 4 % from 3 %, up to 14 % at 8 % (simulated
// wave-optics pairs, benchmarks/RoddierAccuracy.cpp section 11). The
// forward refinement takes it out. The shift of the road's own reading is
// compared, which falls up to a third short with an obstruction and other
// modes beside it: 1.5 %.
constexpr double kStrongSphericalEdgeShift = 0.015;

// The edge shift of a Z(4,0) coefficient in nm at W020 waves of defocus;
// NaN when W020 or the wavelength is not above 0 or the obstruction not
// below 1.
double SphericalEdgeShift(double z40Nm, double w020Waves, double wavelengthNm, double obstruction = 0.0);

// Empty below kStrongSphericalEdgeShift, else the warning that the SOR
// road reads the spherical aberration low (for a result the forward
// refinement did not correct), ending with Remedy.
inline constexpr const char* kPairSphericalRemedy =
    "the forward refinement that corrects it did not run - the DM road measures it";
std::string StrongSphericalWarning(double z40Nm, double w020Waves, double wavelengthNm, double obstruction = 0.0,
                                   const std::string& remedy = kPairSphericalRemedy);

// Where the pupil radius of a pair comes from.
enum TPupilScaleSource : std::int32_t {
  pssDefocus,         // the known defocus: the geometric disc
  pssCorrectedEdge,   // the measured half-level edge, corrected for the Fresnel offset
  pssEntered,         // a disc diameter entered by the user, taken as the outer edge
};

struct TPupilScale {
  double RadiusPx = 0.0;  // the pupil radius every road uses (map px)
  TPupilScaleSource Source = pssEntered;
  double DefocusMm = 0.0;           // the defocus that goes with RadiusPx
  double W020Waves = 0.0;           // of that defocus
  double GeometricRadiusPx = 0.0;   // from the known defocus; NaN when unknown
  double MeasuredRadiusPx = 0.0;    // the half-level edge measured on the pair; NaN when none
  double CorrectedRadiusPx = 0.0;   // that edge corrected for the Fresnel offset; NaN when none
  double EnteredRadiusPx = 0.0;     // the disc entry / 2
  std::string Text;                 // one line for the notes (no line feed)
  std::string Warning;              // measured and geometric disc differ by more than 1 %; else empty
};

// The pupil radius of a pair on a map of SamplingScale loaded-image pixels
// per map pixel.
//  - DefocusKnown (the instrument's DefocusMm given, above 0): the geometric
//    radius of that defocus.
//  - Otherwise the entered radius: corrected for the Fresnel offset when it
//    is the program's own half-level measurement (EnteredIsHalfLevel), as
//    entered when the user typed it. The defocus follows from it.
// MeasuredHalfLevelRadiusPx (NaN or 0 when none) is the program's half-level
// measurement of the pair; with a known defocus its corrected value is
// compared with the geometric one and a difference beyond 1 % gives Warning.
TPupilScale ResolvePupilScale(const TRoddierInstrument& instrument, bool defocusKnown, double enteredRadiusPx,
                              bool enteredIsHalfLevel, double measuredHalfLevelRadiusPx, double samplingScale = 1.0);
