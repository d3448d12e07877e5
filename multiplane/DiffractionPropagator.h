#pragma once
// Forward model of the multi-plane solver and its adjoint. Scalar
// Fraunhofer/Fresnel diffraction: the pupil field a exp(i 2 pi (OPD +
// defocus) / lambda) in the top-left corner of an N x N grid, one forward
// FFT, and each detector pixel integrated over s x s sub-samples, each the
// bilinear interpolation of |E|^2 between FFT samples. A spectral band is the
// plain mean of its monochromatic images. The adjoint turns dJ/dI of every
// model pixel into dJ/dOPD per pupil sample (nm), dJ/dlog-amplitude and
// dJ/dAxis of the plane.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ComplexMathUnit.h"
#include "DiffractionData.h"
#include "DiffractionGpu.h"
#include "DiffractionPlan.h"
#include "ImageTypes.h"

// The RMS-normalised Zernike term of the pupil (cos for m > 0, sin for m < 0).
double PupilZernike(std::int32_t n, std::int32_t m, double rho, double theta);

// OPD in nm on the pupil grid (Samples x Samples) from Zernike coefficients:
// samples outside the pupil mask stay 0. Rows run on the diffraction pool.
TDoubleImage PupilOpdFromZernike(const TPupilModel& pupil, const TIntArray& nList, const TIntArray& mList,
                                 const TDoubleVector& coefs);

// Images the propagator keeps by reference; an upload cache compares them by
// identity, which a shared owner keeps meaningful.
using TOpdImageRef = std::shared_ptr<const TDoubleImage>;

// Geometry tables of one band plane, built once per geometry and reused by
// every evaluation. The FFT coordinates (u, v) of a detector sub-sample are a
// column part (column c, sub-column k at c x s + k) plus a row part (row r,
// sub-row m at r x s + m), both for the optical axis at pixel 0, plus one
// offset from the axis: a shift of the plane moves the offset and rebuilds
// nothing.
struct TPlaneSampling {
  TPlaneGeometry Geometry;
  TDoubleVector Defocus;  // nm per pupil point
  TDoubleVector ColumnU;
  TDoubleVector ColumnV;
  TDoubleVector RowU;
  TDoubleVector RowV;
  double Scale = 0.0;  // PitchX PitchY / D^2 / (N^2 PupilPower)
  bool Separable = false;  // RowU and ColumnV all 0 (no rotation): u by column, v by row alone
  bool Built = false;
};

class TMultiPlanePropagator {
 public:
  // Raises "Propagator: " + the pupil check's message, "Propagator: pupil
  // grid %d differs from the plan (%d)" or "Propagator: plane count differs
  // from the plan".
  TMultiPlanePropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes, const TPropagationPlan& plan);
  ~TMultiPlanePropagator();
  TMultiPlanePropagator(const TMultiPlanePropagator&) = delete;
  TMultiPlanePropagator& operator=(const TMultiPlanePropagator&) = delete;

  // Amplitude = exp(LogAmp) x the amplitude at creation; the intensity
  // scale keeps the creation's pupil power.
  void SetLogAmplitude(const TDoubleImage& logAmp);
  // The CPU adjoint adds dJ/dlog-amplitude into this pupil-grid image; null
  // or empty = not computed.
  void SetLogAmplitudeGradient(std::shared_ptr<TDoubleImage> gradient);

  std::int32_t GetPlaneCount() const { return static_cast<std::int32_t>(planes_.size()); }
  const TPlaneGeometry& GetGeometry(std::int32_t plane) const;
  // Only the axis, the rotation and the mirroring may change.
  void SetGeometry(std::int32_t plane, const TPlaneGeometry& geometry);

  // Model image (Width x Height) of measured plane Plane. Keep holds the
  // fields for the next Adjoint of the same plane.
  void Simulate(std::int32_t plane, TDoubleImage& image, const TOpdImageRef& opd, bool keep);
  // Adds dJ/dOPD (per nm) into OpdGrad (pupil grid) for the weights dJ/dI of
  // the last Simulate with Keep, and returns dJ/dAxisX and dJ/dAxisY.
  void Adjoint(std::int32_t plane, const TDoubleImage& weights, TDoubleImage& opdGrad, double& gradX, double& gradY);
  // On the CPU, Simulate and Adjoint of different planes may run at the same
  // time on several threads (each plane keeps its own fields and buffers),
  // unless a log-amplitude gradient is collected. The GPU context serves one
  // call at a time.
  bool PlanesRunConcurrently() const { return !gpu_ && !(logAmplitudeGradient_ && !logAmplitudeGradient_->Empty()); }

  // The modal road of a GPU context with the modes on the device: without
  // one the image stays empty and the others answer false.
  void SimulateCoefs(std::int32_t plane, const TDoubleVector& coefs, TDoubleImage& image);
  bool AdjointAccumulate(std::int32_t plane, const TDoubleImage& weights, double& gradX, double& gradY);
  bool ProjectModes(TDoubleVector& values);

  // GPU state: a context opened at creation when the library allows it;
  // the first failure leaves it for good (BackendName tells why).
  bool UsesGpu() const { return gpu_ != nullptr; }
  bool GpuModesAvailable() const;
  // Uploads the mode basis (one value per sample (X, Y) of a GridSize grid)
  // for Owner; false without a GPU context.
  bool GpuSetModes(const void* owner, const std::vector<TDoubleVector>& modes, const TIntArray& xList,
                   const TIntArray& yList, std::int32_t gridSize);
  const void* ModesOwner() const { return modesOwner_; }
  void GpuReleaseModes(const void* owner);
  // The 15-value geometry and the wavelength scale of a band plane on the device.
  TMPGeometry GpuGeometry(std::int32_t bandPlane) const;
  double GpuScale(std::int32_t bandPlane) const;
  const std::string& BackendName() const { return backendName_; }

  const TPropagationPlan& Plan() const { return plan_; }
  std::int32_t BandSamples() const { return bandSamples_; }
  std::int32_t PointCount() const { return static_cast<std::int32_t>(pointX_.size()); }
  const TIntArray& PointX() const { return pointX_; }
  const TIntArray& PointY() const { return pointY_; }
  const TDoubleVector& Amplitude() const { return amplitude_; }
  double PupilPower() const { return pupilPower_; }
  // Tables of band plane b (b x plane count + plane), built when needed.
  const TPlaneSampling& Sampling(std::int32_t bandPlane);

 private:
  std::int32_t BandPlaneCount() const { return static_cast<std::int32_t>(samplings_.size()); }
  void CheckPlane(std::int32_t plane) const;
  double PlaneWavelengthNm(std::int32_t bandPlane) const;
  double PlaneDefocusNm(double zMm, double r2, double distanceMm) const;
  void EnsureSampling(std::int32_t bandPlane);
  void BuildSampling(std::int32_t bandPlane);
  void SimulateOne(std::int32_t bandPlane, TDoubleImage& image, const TOpdImageRef& opd, bool keep);
  void AdjointOne(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad, double& gradX,
                  double& gradY);
  void SimulateCpu(std::int32_t bandPlane, TDoubleImage& image, const TDoubleImage& opd, bool keep);
  void AdjointCpu(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad, double& gradX,
                  double& gradY);
  void SetGeometryOne(std::int32_t bandPlane, const TPlaneGeometry& geometry);
  struct TPlaneWork;
  void PlaceFootprint(const TPlaneSampling& s, TPlaneWork& w) const;
  // The adjoint of a plane whose sub-samples do not separate: scatter band by
  // band of detector rows, then the backward transform into w's buffer.
  void AdjointScatter(const TPlaneSampling& s, TPlaneWork& w, const TDoubleImage& weights, double a11, double a12,
                      double a21, double a22, double& gradX, double& gradY) const;
  // The backward transform read at the pupil points into OpdGrad (and the
  // log-amplitude gradient); the kept fields are used up.
  void AdjointPoints(std::int32_t bandPlane, TPlaneWork& w, TDoubleImage& opdGrad);
  void TryOpenGpu();
  void DropGpu(std::string reason);  // a copy: it often is the context's own text

  TPropagationPlan plan_;
  double referenceWavelengthNm_ = 0.0;
  double focalLengthMm_ = 0.0;
  TIntArray pointX_;
  TIntArray pointY_;
  TIntArray pointIndex_;
  TDoubleVector amplitude_;
  TDoubleVector baseAmplitude_;
  std::shared_ptr<TDoubleImage> logAmplitudeGradient_;
  TDoubleVector radiusSquared_;
  std::vector<TPlaneSampling> samplings_;
  TPlaneGeometryArray planes_;
  std::int32_t bandSamples_ = 1;
  std::vector<TOpdImageRef> bandOpd_;  // per measured plane
  double pupilPower_ = 0.0;
  std::vector<std::unique_ptr<TPlaneWork>> work_;  // per band plane: buffers and kept fields
  std::string backendName_ = "CPU";
  std::unique_ptr<TDiffractionGpuContext> gpu_;
  std::int32_t gpuForwardPlane_ = -1;
  TDoubleVector opdPoints_;
  TDoubleVector gradPoints_;
  TOpdImageRef cachedOpd_;  // compared by identity
  double cachedOpdScale_ = 0.0;
  const void* modesOwner_ = nullptr;
  TDoubleVector cachedCoefs_;
  double cachedCoefScale_ = 0.0;
  bool coefsValid_ = false;
};
