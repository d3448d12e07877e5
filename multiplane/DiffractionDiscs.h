#pragma once
// Plane positions and the pupil from the defocused discs. The joint fit has
// no parameters for a wrong plane position, central obstruction, aperture
// edge shape or obstruction offset, and would turn them into Zernike terms.
// So before the fit the measured discs are compared with model discs of the
// forward model, made from the same pupil and positions (rings and blur then
// affect both alike), and the difference is either reported (dsmCheck) or
// applied (dsmScale). None of the measurements raises for bad data: a
// missing precondition ends in a text; model errors pass on to the caller.
#include <cstdint>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionPlan.h"
#include "ImageTypes.h"
#include "RoddierPupilGeometry.h"

// OPD (nm) of the model discs: zeros, or the fitted wavefront of
// RemeasureCoefficients when it matches the mode list of Order.
TDoubleImage ModelOpd(const TPupilModel& pupil, const TDiffractionOptions& options);

// Median of the samples at r - 0.5, r, r + 0.5 along the ray of angle T from
// the disc's fitted centre; false when one lies outside the image.
bool RaySample(const TDoubleImage& image, const TDiscMeasurement& disc, double t, double r, double& value);

// Edge of the central shadow (half level) on 180 rays, walking outwards.
void ShadowEdgeRadii(const TDoubleImage& image, const TDiscMeasurement& disc, TDoubleVector& radii,
                     TDoubleVector& angles);
// Median shadow edge radius (px), NaN with fewer than 60 edges.
double ShadowRadius(const TDoubleImage& image, const TDiscMeasurement& disc);
// Offset of the shadow's centre from the disc's centre, in disc radii.
bool ShadowCentre(const TDoubleImage& image, const TDiscMeasurement& disc, double& dx, double& dy);

// Offset of the obstruction in pupil coordinates (aperture radii): the
// intercept at 1/z = 0 of the per-disc offsets; needs both sides of focus.
bool ObstructionOffsetFromImages(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                                 double obstruction, double& ox, double& oy, std::int32_t& count);

// The aperture edge of one disc as harmonics (cos 2, sin 2, .., sin 4)
// relative to its mean radius, in pupil angles; edges within 0.15 rad of an
// excluded angle are dropped.
bool EdgeHarmonicsOfDisc(const TDoubleImage& image, const TDiscMeasurement& disc, const TPlaneGeometry& geometry,
                         const TDoubleVector& excludedAngles, TDoubleVector& harmonics);
// The part of the edge harmonics common to all discs (intercept at 1/z = 0).
bool CommonEdgeHarmonics(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                         double obstruction, const TDoubleVector& excludedAngles, TDoubleVector& harmonics,
                         std::int32_t& count);
std::string HarmonicsText(const TDoubleVector& harmonics);

// Working planes (positions scaled with dsmScale) and, per given plane, the
// data and model disc radii (px) and the factor applied (1 when none). The
// model discs carry the wavefront of RemeasureCoefficients (flat without).
// A common shift of all planes is the focus term of the wavefront, and the
// disc edges of an aberrated wavefront move as if the planes had shifted:
// that part is left to the wavefront, and only the rest is scaled or, with
// dsmCheck, reported (the model radius shown is the data radius over the
// factor found).
bool CheckPositionsAgainstDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                const TDiffractionOptions& options, TMeasurementPlaneArray& workingPlanes,
                                TDoubleVector& dataRadii, TDoubleVector& modelRadii, TDoubleVector& factors,
                                std::string& text, std::string& warning);

bool MeasureObstructionFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                 const TDiffractionOptions& options, double& obstruction, double& dataRatio,
                                 std::string& text, std::string& warning);
// Harmonics stay empty unless the edge is to be applied.
bool MeasurePupilEdgeFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                               const TDiffractionOptions& options, TDoubleVector& harmonics, std::string& text,
                               std::string& warning);
void MeasureObstructionOffset(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                              const TDiffractionOptions& options, TPupilModel& pupilToUse, std::string& text,
                              std::string& warning);

// What the pupil measurements of the reconstruction driver read and write.
struct TPupilMeasurementState {
  const TMeasurementPlaneArray* Planes = nullptr;  // the working planes
  TDiffractionOptions Options;                     // the working options
  TPupilModel Pupil;                               // the working pupil
  std::string ObstructionText;
  std::string ObstructionWarning;
  std::string EdgeText;
  std::string EdgeWarning;
  std::string OffsetText;
  std::string OffsetWarning;
};

// Obstruction, edge shape and obstruction offset in this order, starting
// from the given pupil. A model error becomes "not measured (" + message +
// ")"; EDiffractionCancelled passes.
void MeasurePupilFromDiscs(const TPupilModel& givenPupil, TPupilMeasurementState& state);
