/*
 * Checks the diffraction propagator against physical laws, against itself by a second route, and
 * against finite differences. A bench is planned first, because the plan sets the pupil grid on
 * which the pupil model is then built. A propagator made from pupil, planes and plan turns a
 * wavefront map into the image of one plane. Simulate with its last argument true prepares one
 * Adjoint call for that plane, which turns pixel weights into gradients for the wavefront, the log
 * amplitude and the axis. Further tests pin the error texts, the pupil points, the behaviour
 * without a GPU, Zernike synthesis and simulated noise.
 */
#include "DiffractionPropagator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>

#include "MultiPlaneSimulator.h"

namespace {

// 50 mm f/5 at 550 nm; padding 2 keeps the grid at 256.
constexpr double kAperture = 50.0, kFocal = 250.0, kLambda = 550.0;

// The axis sits near the middle of 32 pixels (15.5) with different fractions in X and Y, so
// exchanging the two would change the image. At f/5 a plane 0.5 mm from focus shows a disc of
// about 0.5 / 5 = 0.1 mm, or 26 pixels of 3.8 um, which still fits the default size.
TPlaneGeometry Detector(double zMm, int size = 32, double pitchUm = 3.8) {
  TPlaneGeometry g;
  g.Width = g.Height = size;
  g.PitchXUm = g.PitchYUm = pitchUm;
  g.AxisX = 15.37;
  g.AxisY = 16.21;
  g.ZMm = zMm;
  return g;
}

TPropagationSettings SmallSettings() {
  TPropagationSettings s = DefaultPropagationSettings();
  s.MinPad = 2;
  return s;
}

struct TBench {
  TPropagationPlan Plan;
  TPupilModel Pupil;
  TPlaneGeometryArray Planes;
};

// The pupil comes after the plan because its grid size is a result of the planning. EXPECT is used
// instead of ASSERT since a function that returns a value cannot contain a fatal assertion; a
// failed plan is reported with its message and the bench is still returned.
TBench MakeBench(const TPlaneGeometryArray& planes, const TPropagationSettings& settings = SmallSettings(),
                 double obstruction = 0.3) {
  TBench bench;
  bench.Planes = planes;
  std::string message;
  EXPECT_TRUE(PlanPropagation(planes, settings, bench.Plan, message, kAperture, kFocal, kLambda)) << message;
  bench.Pupil = CreatePupilModel(kAperture, obstruction, kFocal, kLambda, bench.Plan.PupilSamples, 4);
  return bench;
}

// Coefficient k, in nm, belongs to the pair (n[k], m[k]), so {0.0, c} is pure defocus (2,0).
// Shorter lists are allowed because the synthesis stops at the common length, and an empty list
// gives a flat wavefront.
TOpdImageRef Opd(const TPupilModel& pupil, const TDoubleVector& coefs) {
  static const TIntArray n = {2, 2, 2, 3, 3, 4, 3, 3};
  static const TIntArray m = {-2, 0, 2, -1, 1, 0, -3, 3};
  return std::make_shared<const TDoubleImage>(PupilOpdFromZernike(pupil, n, m, coefs));
}

// The start value 0.0 makes the accumulation run in double; an integer 0 would truncate at each
// step.
double Sum(const TDoubleImage& image) { return std::accumulate(image.begin(), image.end(), 0.0); }
// Needs a non-empty image, as the iterator is dereferenced without a check.
double Peak(const TDoubleImage& image) { return *std::max_element(image.begin(), image.end()); }

// Returns the exception text so that a test can compare it whole. The placeholder makes a missing
// exception show up as a readable mismatch; exceptions not derived from std::exception pass
// through.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Tripling the amplitude multiplies the pupil power by 9, yet the image sum must remain 1, which
// proves that the propagator divides by the power of the pupil it was given.
TEST(DiffractionPropagator, FluxIsOneOverTheWholeField) {
  for (const double amplitudeScale : {1.0, 3.0}) {
    SCOPED_TRACE(amplitudeScale);
    TPropagationSettings settings = SmallSettings();
    // One sub-sample per pixel lets each pixel read exactly one FFT sample in the first part; the
    // second part raises it to 3 on a copy of the plan.
    settings.PixelSubsamples = 1;
    TBench bench = MakeBench({Detector(0.0)}, settings);
    // The scaling must come before the propagators are built from this pupil.
    for (double& a : bench.Pupil.Amplitude) a *= amplitudeScale;
    const int n = bench.Plan.GridSize;
    const double step = bench.Plan.FFTStepUm[0];

    // N x N pixels of one FFT step, integer axis: every FFT sample once.
    TPlaneGeometry exact = Detector(0.0, n, step);
    exact.AxisX = exact.AxisY = n / 2;
    TMultiPlanePropagator one(bench.Pupil, {exact}, bench.Plan);
    TDoubleImage image;
    one.Simulate(0, image, Opd(bench.Pupil, {}), false);
    EXPECT_NEAR(Sum(image), 1.0, 1e-12);

    // Coarser pixels with sub-samples, nearly the whole field: close to 1.
    TPropagationPlan coarse = bench.Plan;
    coarse.PixelSubsamples = 3;
    // With n = 256 this gives 170 pixels of 1.5 steps, so the detector spans 255 of 256 steps. The
    // little light beyond its edge and the bilinear sampling are why the tolerance is 2e-3 here
    // and not 1e-12.
    TPlaneGeometry wide = Detector(0.0, static_cast<int>(n / 1.5), 1.5 * step);
    // Close to the middle of 170 pixels (84.5), but off it, so the pixel centres do not coincide
    // with FFT samples.
    wide.AxisX = wide.AxisY = 84.6;
    TMultiPlanePropagator three(bench.Pupil, {wide}, coarse);
    three.Simulate(0, image, Opd(bench.Pupil, {40, -30, 25, 10, 0, 0, 0, 0}), false);
    EXPECT_NEAR(Sum(image), 1.0, 2e-3);
  }
}

// Moving the detector by dz must give the same image as adding the matching defocus to the
// wavefront at the old position. The two differ by a piston, which leaves the intensity unchanged.
TEST(DiffractionPropagator, PositionChangeEqualsZ20) {
  const double z = 0.4, dz = 0.25;
  const TBench bench = MakeBench({Detector(z), Detector(z + dz)});
  TMultiPlanePropagator propagator(bench.Pupil, bench.Planes, bench.Plan);
  // The path difference at the pupil edge is dz / (8 N^2) = 0.25 / (8 * 25) mm = 1250 nm. The term
  // sqrt(3) (2 rho^2 - 1) rises by 2 sqrt(3) from centre to edge, so c = 1250 / 3.4641 = 360.8 nm;
  // the factor 1e6 turns mm into nm.
  const double c = dz * kAperture * kAperture / (kFocal * kFocal * 16.0 * std::sqrt(3.0)) * 1e6;
  TDoubleImage moved, defocused;
  propagator.Simulate(1, moved, Opd(bench.Pupil, {}), false);
  propagator.Simulate(0, defocused, Opd(bench.Pupil, {0.0, c}), false);
  double worst = 0.0;
  for (std::size_t i = 0; i < moved.Size(); ++i) worst = std::max(worst, std::fabs(moved.Data()[i] - defocused.Data()[i]));
  EXPECT_LT(worst, 1e-9 * Peak(moved));
  // Two black images would also agree, so the peak has to be positive.
  EXPECT_GT(Peak(moved), 0.0);
}

// J = sum of w I over the plane, and its gradients by the adjoint checked
// against central differences.
class GradientCheck {
 public:
  // The propagator is built from the argument, while bench_ keeps a copy of plan and planes for
  // Run, so a temporary bench may be passed.
  GradientCheck(const TBench& bench, int plane)
      : bench_(bench), propagator_(bench.Pupil, bench.Planes, bench.Plan), plane_(plane) {
    // The fixed seed gives the same weights and directions on each run, so a failure can be
    // reproduced.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const TPlaneGeometry& g = bench.Planes[plane];
    weights_.Resize(g.Width, g.Height);
    // Weights of both signs make J sensitive to where the light goes; equal weights would leave
    // little more than the nearly constant total flux.
    for (double& w : weights_) w = uniform(random);
    const int np = bench.Plan.PupilSamples;
    base_ = *Opd(bench.Pupil, {60, -25, 35, 20, -15, 30, 10, -10});
    // A smooth, uneven log amplitude of at most 0.1 in size, so the wavefront gradient is also
    // tested on a pupil that is not uniform.
    logAmp_.Resize(np, np, 0.0);
    for (int i = 0; i < np; ++i)
      for (int j = 0; j < np; ++j) logAmp_[i][j] = 0.1 * std::sin(0.05 * i + 0.03 * j);
    // Testing each pupil sample would cost two simulations per sample. A random direction mixes
    // them all into one directional derivative, and the second guards against a chance agreement.
    for (int d = 0; d < 2; ++d) {
      TDoubleImage direction(np, np, 0.0);
      for (double& v : direction) v = uniform(random);
      directions_.push_back(direction);
    }
  }

  // Sets the log amplitude on each call, so the result does not depend on what an earlier call
  // left in the propagator. Nothing is kept for an adjoint, as only the value is needed.
  double J(const TDoubleImage& opd, const TDoubleImage& logAmp) {
    propagator_.SetLogAmplitude(logAmp);
    TDoubleImage image;
    propagator_.Simulate(plane_, image, std::make_shared<const TDoubleImage>(opd), false);
    double j = 0.0;
    for (std::size_t i = 0; i < image.Size(); ++i) j += weights_.Data()[i] * image.Data()[i];
    return j;
  }

  // Takes the analytic gradients from one simulation and one adjoint at the base point, then
  // compares them with differences of J. The adjoint part comes first because it needs the state
  // kept by the simulation directly before it.
  void Run() {
    const int np = bench_.Plan.PupilSamples;
    // Shared with the propagator, which adds the log-amplitude gradient to it during Adjoint; it
    // must therefore start at zero and have the size of the pupil grid.
    auto logGrad = std::make_shared<TDoubleImage>(np, np, 0.0);
    propagator_.SetLogAmplitudeGradient(logGrad);
    propagator_.SetLogAmplitude(logAmp_);
    TDoubleImage image, opdGrad(np, np, 0.0);
    propagator_.Simulate(plane_, image, std::make_shared<const TDoubleImage>(base_), true);
    double gradX = 0.0, gradY = 0.0;
    propagator_.Adjoint(plane_, weights_, opdGrad, gradX, gradY);
    // Detaches the buffer, so that logGrad stays as the adjoint left it while the differences are
    // taken.
    propagator_.SetLogAmplitudeGradient(nullptr);

    for (const TDoubleImage& d : directions_) {
      // The slope of J along d is the scalar product of gradient and direction, which is what the
      // central difference below approximates with an error of order h squared.
      const double analytic = Dot(opdGrad, d);
      const double h = 0.05;  // nm
      const double numeric = (J(Step(base_, d, h), logAmp_) - J(Step(base_, d, -h), logAmp_)) / (2 * h);
      EXPECT_NEAR(numeric, analytic, 1e-6 * std::fabs(analytic)) << "OPD";
      const double analyticLog = Dot(*logGrad, d);
      // A much smaller step than for the wavefront, since a log amplitude has no unit and a change
      // of 1 would already scale the amplitude by e.
      const double hl = 1e-4;
      const double numericLog = (J(base_, Step(logAmp_, d, hl)) - J(base_, Step(logAmp_, d, -hl))) / (2 * hl);
      EXPECT_NEAR(numericLog, analyticLog, 1e-6 * std::fabs(analyticLog)) << "log-amplitude";
    }

    // The axis: bilinear sampling is linear inside a sample cell, so a tiny
    // step that crosses no cell boundary is exact.
    const double h = 1e-6;
    const TPlaneGeometry g = bench_.Planes[plane_];
    for (const bool alongX : {true, false}) {
      TPlaneGeometry plus = g, minus = g;
      (alongX ? plus.AxisX : plus.AxisY) += h;
      (alongX ? minus.AxisX : minus.AxisY) -= h;
      propagator_.SetGeometry(plane_, plus);
      const double jp = J(base_, logAmp_);
      propagator_.SetGeometry(plane_, minus);
      const double jm = J(base_, logAmp_);
      // Puts the base geometry back, so the second axis is tested from the same point as the
      // first.
      propagator_.SetGeometry(plane_, g);
      const double analytic = alongX ? gradX : gradY;
      EXPECT_NEAR((jp - jm) / (2 * h), analytic, 1e-6 * std::fabs(analytic)) << (alongX ? "AxisX" : "AxisY");
      // With a zero gradient the comparison above could pass without testing anything.
      EXPECT_GT(std::fabs(analytic), 0.0);
    }
  }

  TMultiPlanePropagator& Propagator() { return propagator_; }

 private:
  // Runs over the flat data, so both images must have the same size.
  static double Dot(const TDoubleImage& a, const TDoubleImage& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.Size(); ++i) s += a.Data()[i] * b.Data()[i];
    return s;
  }
  // Works on a copy; the base point must stay unchanged because it serves both signs and each
  // direction.
  static TDoubleImage Step(const TDoubleImage& x, const TDoubleImage& d, double h) {
    TDoubleImage r = x;
    for (std::size_t i = 0; i < r.Size(); ++i) r.Data()[i] += h * d.Data()[i];
    return r;
  }

  TBench bench_;
  TMultiPlanePropagator propagator_;
  int plane_;
  TDoubleImage weights_, base_, logAmp_;
  std::vector<TDoubleImage> directions_;
};

// A rotation rules out the separable passes, so this covers the general sampling and its adjoint.
// The plane is the second of two, which also shows that the index reaches the right one.
TEST(DiffractionPropagator, GradientsOfARotatedPlane) {
  TPlaneGeometry rotated = Detector(0.6);
  rotated.Rotation = 0.3;
  GradientCheck({MakeBench({Detector(-0.5), rotated})}, 1).Run();
}

// Mirroring reverses the direction in which the image follows the axis, so a sign lost in the
// adjoint would show in the AxisX gradient.
TEST(DiffractionPropagator, GradientsOfAMirroredPlane) {
  TPlaneGeometry mirrored = Detector(-0.5);
  mirrored.MirrorX = true;
  mirrored.Rotation = -0.2;
  GradientCheck(MakeBench({mirrored, Detector(0.6)}), 0).Run();
}

TEST(DiffractionPropagator, GradientsOfABandOfThree) {
  TPropagationSettings settings = SmallSettings();
  settings.BandSamples = 3;
  settings.BandNm = 60;
  TPlaneGeometry fresnelPlane = Detector(0.5);
  settings.Propagation = dpmFresnel;
  const TBench bench = MakeBench({Detector(-0.5), fresnelPlane}, settings);
  // Without this check a plan reduced to one wavelength would pass, and the sum over the band in
  // the adjoint would go untested.
  ASSERT_EQ(bench.Plan.BandSamples, 3);
  GradientCheck(bench, 1).Run();
}

// A plane without rotation is sampled in two one-dimensional passes; the
// same plane turned by a vanishing angle takes the general road. Both give
// the same image and the same gradients, mirrored or not.
TEST(DiffractionPropagator, SeparableSamplingEqualsTheGeneralOne) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored);
    TPropagationSettings settings = SmallSettings();
    settings.PixelSubsamples = 3;
    TPlaneGeometry straight = Detector(0.5);
    straight.MirrorX = mirrored;
    TPlaneGeometry turned = straight;
    // Not zero, so the general path is chosen, yet far too small to matter: the cosine is exactly
    // 1 and the sine terms vanish when added to coordinates of ordinary size.
    turned.Rotation = 1e-200;
    const TBench bench = MakeBench({Detector(-0.5), straight}, settings);
    TMultiPlanePropagator a(bench.Pupil, {Detector(-0.5), straight}, bench.Plan);
    TMultiPlanePropagator b(bench.Pupil, {Detector(-0.5), turned}, bench.Plan);
    // Both conditions are needed for the comparison to mean anything; if the two took the same
    // path, they would agree trivially.
    ASSERT_TRUE(a.Sampling(1).Separable);
    ASSERT_FALSE(b.Sampling(1).Separable);
    const TOpdImageRef opd = Opd(bench.Pupil, {60, -25, 35, 20, -15, 30, 10, -10});
    TDoubleImage ia, ib;
    // Kept, because the adjoints below start from these two simulations.
    a.Simulate(1, ia, opd, true);
    b.Simulate(1, ib, opd, true);
    double worst = 0.0;
    for (std::size_t i = 0; i < ia.Size(); ++i) worst = std::max(worst, std::fabs(ia.Data()[i] - ib.Data()[i]));
    EXPECT_LT(worst, 1e-12 * Peak(ia));
    TDoubleImage weights(ia.Width(), ia.Height());
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (double& w : weights) w = uniform(random);
    const int np = bench.Plan.PupilSamples;
    TDoubleImage ga(np, np, 0.0), gb(np, np, 0.0);
    double ax = 0, ay = 0, bx = 0, by = 0;
    a.Adjoint(1, weights, ga, ax, ay);
    b.Adjoint(1, weights, gb, bx, by);
    // The largest gradient entry sets the scale, so the tolerance is relative and entries near
    // zero are not judged by their own size.
    double scale = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < ga.Size(); ++i) {
      scale = std::max(scale, std::fabs(ga.Data()[i]));
      diff = std::max(diff, std::fabs(ga.Data()[i] - gb.Data()[i]));
    }
    EXPECT_GT(scale, 0.0);
    EXPECT_LT(diff, 1e-10 * scale);
    EXPECT_NEAR(ax, bx, 1e-10 * std::fabs(bx));
    EXPECT_NEAR(ay, by, 1e-10 * std::fabs(by));
  }
}

// The image of a plane with a band must be the plain average of monochromatic images, with equal
// weight for each wavelength.
TEST(DiffractionPropagator, BandIsTheMeanOfItsWavelengths) {
  TPropagationSettings settings = SmallSettings();
  settings.BandSamples = 3;
  settings.BandNm = 30;
  const TBench band = MakeBench({Detector(-0.5), Detector(0.5)}, settings);
  TMultiPlanePropagator banded(band.Pupil, band.Planes, band.Plan);

  // The three wavelengths of plane 2 as planes of their own, on the same grid.
  TPlaneGeometryArray single = {Detector(0.5), Detector(0.5), Detector(0.5)};
  // A 30 nm band in three samples is three strips of 10 nm, represented by their middles 540, 550
  // and 560 nm. The first plane keeps the default wavelength field and so takes 550 nm; the order
  // has no effect on the mean.
  single[1].WavelengthNm = kLambda + 10;
  single[2].WavelengthNm = kLambda - 10;
  TPropagationSettings mono = SmallSettings();
  // Planning the three planes freely could choose other grids; fixing both sizes lets the same
  // pupil and wavefront serve both propagators and leaves the wavelength as the one difference.
  mono.PupilSamples = band.Plan.PupilSamples;
  mono.GridSize = band.Plan.GridSize;
  TPropagationPlan plan;
  std::string message;
  ASSERT_TRUE(PlanPropagation(single, mono, plan, message, kAperture, kFocal, kLambda)) << message;
  TMultiPlanePropagator separate(band.Pupil, single, plan);

  const TOpdImageRef opd = Opd(band.Pupil, {50, 20, -30, 15});
  TDoubleImage mean, image;
  TDoubleImage grad(band.Plan.PupilSamples, band.Plan.PupilSamples, 0.0);
  double gx = 0, gy = 0;
  // This must stand before the simulation below, which keeps its state and would make the call
  // valid.
  EXPECT_EQ(RaisedMessage([&] { banded.Adjoint(1, TDoubleImage(32, 32, 1.0), grad, gx, gy); }),
            "Propagator.Adjoint: the plane was not simulated with Keep = True");
  banded.Simulate(1, mean, opd, true);
  double worst = 0.0;
  TDoubleImage sum(mean.Width(), mean.Height(), 0.0);
  for (int p = 0; p < 3; ++p) {
    separate.Simulate(p, image, opd, false);
    for (std::size_t i = 0; i < sum.Size(); ++i) sum.Data()[i] += image.Data()[i] / 3;
  }
  for (std::size_t i = 0; i < sum.Size(); ++i) worst = std::max(worst, std::fabs(sum.Data()[i] - mean.Data()[i]));
  EXPECT_LT(worst, 1e-12 * Peak(mean));
}

// Pins the exact texts and the conditions that raise them. The first part follows the kept state
// through a sequence of calls, so the order of these lines matters.
TEST(DiffractionPropagator, Messages) {
  const TBench bench = MakeBench({Detector(-0.5), Detector(0.5)});
  const int np = bench.Plan.PupilSamples;
  TMultiPlanePropagator propagator(bench.Pupil, bench.Planes, bench.Plan);
  TDoubleImage image, grad(np, np, 0.0);
  double gx = 0, gy = 0;
  const TOpdImageRef flat = Opd(bench.Pupil, {});
  const std::string notKept = "Propagator.Adjoint: the plane was not simulated with Keep = True";
  EXPECT_EQ(RaisedMessage([&] { propagator.Adjoint(0, TDoubleImage(32, 32, 1.0), grad, gx, gy); }), notKept);
  propagator.Simulate(0, image, flat, true);
  // State kept for plane 0 does not serve plane 1.
  EXPECT_EQ(RaisedMessage([&] { propagator.Adjoint(1, image, grad, gx, gy); }), notKept);
  propagator.Simulate(0, image, flat, true);
  propagator.Adjoint(0, image, grad, gx, gy);
  // The adjoint uses up the kept state, so a second call needs a new simulation.
  EXPECT_EQ(RaisedMessage([&] { propagator.Adjoint(0, image, grad, gx, gy); }), notKept);
  propagator.Simulate(0, image, flat, false);
  EXPECT_EQ(RaisedMessage([&] { propagator.Adjoint(0, image, grad, gx, gy); }), notKept);

  const std::string onlyAxis = "Propagator: only the axis, rotation and mirroring of a plane may change";
  // Each change starts from a fresh copy of plane 1 and alters one field, so no refusal can be
  // caused by an earlier one. Pitch, position, size and wavelength are fixed once the propagator
  // exists.
  for (const auto& change : std::vector<std::function<void(TPlaneGeometry&)>>{
           [](TPlaneGeometry& g) { g.PitchXUm = 4.0; }, [](TPlaneGeometry& g) { g.PitchYUm = 4.0; },
           [](TPlaneGeometry& g) { g.ZMm = 0.6; }, [](TPlaneGeometry& g) { g.Width = 33; },
           [](TPlaneGeometry& g) { g.WavelengthNm = 600; }}) {
    TPlaneGeometry g = bench.Planes[1];
    change(g);
    EXPECT_EQ(RaisedMessage([&] { propagator.SetGeometry(1, g); }), onlyAxis);
  }
  // The permitted fields changed together, with the pitch, position, size and wavelength as
  // planned.
  TPlaneGeometry turned = bench.Planes[1];
  turned.Rotation = 0.5;
  turned.MirrorY = true;
  turned.AxisX += 2.0;
  propagator.SetGeometry(1, turned);
  EXPECT_EQ(propagator.GetGeometry(1).Rotation, 0.5);

  TPupilModel broken = bench.Pupil;
  broken.FocalLengthMm = 0;
  EXPECT_EQ(RaisedMessage([&] { TMultiPlanePropagator p(broken, bench.Planes, bench.Plan); }),
            "Propagator: reference focal length must be positive");
  // Two samples more per side than planned, so the message has to name both sizes in the right
  // order.
  const TPupilModel other = CreatePupilModel(kAperture, 0.3, kFocal, kLambda, np + 2, 4);
  EXPECT_EQ(RaisedMessage([&] { TMultiPlanePropagator p(other, bench.Planes, bench.Plan); }),
            "Propagator: pupil grid " + std::to_string(np + 2) + " differs from the plan (" + std::to_string(np) +
                ")");
  // The plan was made for two planes and three are passed.
  EXPECT_EQ(RaisedMessage([&] {
              TMultiPlanePropagator p(bench.Pupil, {Detector(0), Detector(1), Detector(2)}, bench.Plan);
            }),
            "Propagator: plane count differs from the plan");
  EXPECT_EQ(RaisedMessage([&] { propagator.SetLogAmplitude(TDoubleImage(np, np - 1)); }),
            "Propagator: log-amplitude is not on the pupil grid");
  EXPECT_EQ(RaisedMessage([&] {
              propagator.Simulate(0, image, std::make_shared<const TDoubleImage>(np + 1, np + 1), false);
            }),
            "Propagator: wavefront is not on the pupil grid");
  // A missing wavefront is reported with the same text as one of the wrong size.
  EXPECT_EQ(RaisedMessage([&] { propagator.Simulate(0, image, nullptr, false); }),
            "Propagator: wavefront is not on the pupil grid");
  EXPECT_EQ(RaisedMessage([&] { propagator.Simulate(2, image, flat, false); }),
            "Propagator: plane 2 does not exist (2 planes)");
}

// Points are the masked samples with an amplitude other than zero, and the pupil power is the sum
// of their squared amplitudes. The second half checks what the GPU calls return when the CPU is in
// use.
TEST(DiffractionPropagator, PointsAndCpuBackend) {
  TBench bench = MakeBench({Detector(-0.5), Detector(0.5)});
  const TMultiPlanePropagator full(bench.Pupil, bench.Planes, bench.Plan);
  EXPECT_EQ(full.PointCount(), PupilSampleCount(bench.Pupil));
  double power = 0.0;
  for (double a : bench.Pupil.Amplitude) power += a * a;
  EXPECT_NEAR(full.PupilPower(), power, 1e-9);

  // A masked sample of amplitude 0 is no point.
  const int c = bench.Plan.PupilSamples / 2;
  // Half a radius to the right of the centre, thus between the obstruction at 0.3 and the edge at
  // 1; the assertion below confirms that the mask is open there.
  const int row = c, col = c + c / 2;
  ASSERT_NE(bench.Pupil.Mask[row][col], 0);
  const double removed = bench.Pupil.Amplitude[row][col];
  bench.Pupil.Amplitude[row][col] = 0.0;
  // The variable has to be set while the constructor runs; it is removed directly afterwards so
  // that later propagators are not affected.
  setenv("RODDIER_MP_GPU", "0", 1);  // "CPU": the GPU not allowed
  TMultiPlanePropagator holed(bench.Pupil, bench.Planes, bench.Plan);
  unsetenv("RODDIER_MP_GPU");
  EXPECT_EQ(holed.PointCount(), full.PointCount() - 1);
  EXPECT_NEAR(holed.PupilPower(), power - removed * removed, 1e-9);
  for (int k = 0; k < holed.PointCount(); ++k)
    EXPECT_FALSE(holed.PointX()[k] == col && holed.PointY()[k] == row);

  EXPECT_EQ(holed.BackendName(), "CPU");
  EXPECT_FALSE(holed.UsesGpu());
  EXPECT_FALSE(holed.GpuModesAvailable());
  // Starts with pixels in it, so an empty image afterwards shows that the call cleared it.
  TDoubleImage image(3, 3, 1.0);
  holed.SimulateCoefs(0, {1.0, 2.0}, image);
  EXPECT_TRUE(image.Empty());
  // Starts at 1 so that the zero expected below must have been written by the call.
  double gx = 1, gy = 1;
  EXPECT_FALSE(holed.AdjointAccumulate(0, TDoubleImage(32, 32, 1.0), gx, gy));
  EXPECT_EQ(gx, 0.0);
  TDoubleVector values = {1.0};
  EXPECT_FALSE(holed.ProjectModes(values));
  EXPECT_TRUE(values.empty());
}

// Compares the map with the polynomials evaluated sample by sample, and requires exact zeros
// outside the mask.
TEST(DiffractionPropagator, ZernikeSynthesisStaysInsideTheMask) {
  const TPupilModel pupil = CreatePupilModel(100, 0.25, 500, 550, 64, 4);
  const TDoubleImage opd = PupilOpdFromZernike(pupil, {2, 4, 3}, {0, 0, 1}, {100.0, 0.0, -20.0});
  int inside = 0;
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      if (!pupil.Mask[i][j]) {
        EXPECT_EQ(opd[i][j], 0.0);
        continue;
      }
      // Sample centres lie symmetrically about 31.5 and the radius is 32 samples, so column 0 is
      // at -31.5 / 32 = -0.984. Columns run along x and rows along y.
      const double x = (j - 31.5) / 32, y = (i - 31.5) / 32;
      const double rho = std::hypot(x, y), t = std::atan2(y, x);
      EXPECT_NEAR(opd[i][j], 100 * PupilZernike(2, 0, rho, t) - 20 * PupilZernike(3, 1, rho, t), 1e-9);
      ++inside;
    }
  }
  // Guards against an empty mask, for which the loop would compare nothing but zeros.
  EXPECT_GT(inside, 0);
  // Fewer modes than coefficients: the common length counts.
  const TDoubleImage shortList = PupilOpdFromZernike(pupil, {2}, {0}, {100.0, 50.0});
  // Row 32 and column 40 are 0.5 and 8.5 samples from the centre, a radius of 0.266 and so just
  // outside the obstruction of 0.25. The angle needs no division by 32, since the ratio stays the
  // same.
  EXPECT_NEAR(shortList[32][40], 100 * PupilZernike(2, 0, std::hypot(8.5 / 32, 0.5 / 32), std::atan2(0.5, 8.5)),
              1e-9);
}

// Simulates two planes without noise first, then uses these images as the reference for the noisy
// ones.
TEST(DiffractionPropagator, SimulatedPlaneImages) {
  const TPupilModel pupil = CreatePupilModel(kAperture, 0.3, kFocal, kLambda, 128, 4);
  TMeasurementPlaneArray planes;
  for (const double z : {-0.6, 0.6}) {
    TMeasurementPlane plane = DefaultMeasurementPlane("p");
    plane.Image.Resize(48, 48);
    plane.PitchXUm = plane.PitchYUm = 3.8;
    SetPlanePosition(plane, z, ppsExplicit, 0);
    planes.push_back(plane);
  }
  TPlaneImageSimulation simulation;
  simulation.Settings = SmallSettings();
  simulation.ModeN = {2, 4};
  simulation.ModeM = {2, 0};
  simulation.CoefficientsNm = {30, -20};
  simulation.Flux = 2e5;
  simulation.Background = 10;
  const TPropagationPlan plan = SimulatePlaneImages(planes, pupil, simulation);
  EXPECT_EQ(plan.PupilSamples, 128);
  // The disc lies inside the 48 x 48 detector: nearly all the flux is there.
  EXPECT_NEAR(Sum(planes[0].Image) - 10 * 48 * 48, 2e5, 2e5 * 0.02);

  // A copy, so planes keeps the noiseless images that the variance below is measured against.
  TMeasurementPlaneArray noisy = planes;
  simulation.Noise = true;
  simulation.Gain = 2.0;
  simulation.ReadNoise = 3.0;
  SimulatePlaneImages(noisy, pupil, simulation);
  TMeasurementPlaneArray again = planes;
  SimulatePlaneImages(again, pupil, simulation);
  EXPECT_TRUE(noisy[1].Image == again[1].Image);  // seeded
  double variance = 0.0;
  for (std::size_t i = 0; i < 48 * 48; ++i) {
    const double d = noisy[1].Image.Data()[i] - planes[1].Image.Data()[i];
    variance += d * d;
  }
  variance /= 48 * 48;
  // Photon noise in ADU^2 is signal / gain and read noise is (3 / 2)^2 = 2.25. The mean signal is
  // near (200000 + 23040) / 2304 = 96.8 ADU, so about 48.4 + 2.25 = 50.7 is expected.
  const double expected = Sum(planes[1].Image) / (48 * 48) / 2.0 + 9.0 / 4.0;  // photon + read, in ADU^2
  EXPECT_NEAR(variance, expected, 0.15 * expected);
}

}  // namespace
