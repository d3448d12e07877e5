/*
 * Tests the misfit J between measured and simulated planes: its gradients against finite
 * differences, its repeatability over thread counts, the handling of OPD images, the photometry
 * and the error texts. Each test builds a small two-plane bench, whose propagator the objective
 * uses through a plain pointer, so the bench has to outlive the objective. Plane geometry belongs
 * to that propagator, and a change made there takes effect at the next evaluation. The joint terms
 * (plane Z20, blur, pupil amplitude, coma slope) are set on the objective itself before
 * evaluating.
 */
#include "DiffractionObjective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "MultiPlaneSets.h"
#include "ParallelWork.h"

namespace {

const TIntArray& kModeN = SmallSetModeN;
const TIntArray& kModeM = SmallSetModeM;

// A call that does not throw returns a text that matches no expected message, so a missing error
// fails the comparison.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

std::unique_ptr<TSmallPlaneSet> MakeBench(const TObjectiveSettings& settings, bool noise = true) {
  return MakeSmallPlaneSet(settings, noise);
}

// The legacy form is a separate flag on top of the criterion, so tests can ask for least squares
// in either form.
TObjectiveSettings Settings(TDiffractionCriterion criterion, bool legacy = false) {
  TObjectiveSettings s = DefaultObjectiveSettings();
  s.Criterion = criterion;
  s.VarianceModel = dvmGainReadNoise;
  s.LegacyCriterion = legacy;
  return s;
}

// The tolerance is 1e-5 of the numeric value, but at least 1e-5 of the scale. A component that is
// nearly zero, say 0.001 beside a scale of 1, is thus held to 1e-5 and not to 1e-8, which finite
// differences could not reach.
void ExpectClose(double analytic, double numeric, double scale, const std::string& what) {
  EXPECT_NEAR(analytic, numeric, 1e-5 * std::max(std::fabs(numeric), scale)) << what;
}

double MaxAbs(const TDoubleVector& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

class ObjectiveGradient : public testing::TestWithParam<int> {};

TEST_P(ObjectiveGradient, MatchesCentralDifferences) {
  const int kind = GetParam();
  const TObjectiveSettings settings =
      kind == 0 ? Settings(dcLeastSquares) : kind == 1 ? Settings(dcPoissonGauss) : Settings(dcLeastSquares, true);
  auto bench = MakeBench(settings);
  TMultiPlaneObjective objective(bench->Propagator.get(), bench->Pupil, bench->Prepared, kModeN, kModeM, settings);

  // All joint terms are non-zero, so their derivatives are tested together with those of the
  // modes. The vectors hold one Z20 and three blur values for each of the two planes.
  TDoubleVector z20 = {6.0, -4.0};
  TDoubleVector blur = {0.8, 0.6, 0.1, 0.5, 0.7, -0.05};
  const TIntArray ampN = {2, 4}, ampM = {0, 0};
  TDoubleVector amp = {0.05, -0.03};
  TDoubleVector coma = {8.0, -5.0};
  // The finite differences edit one of these vectors in place and call this to hand the new values
  // to the objective.
  auto apply = [&] {
    objective.SetPlaneZ20(z20);
    objective.SetPlaneBlur(blur);
    objective.SetPupilAmplitude(ampN, ampM, amp);
    objective.SetComaSlope(coma);
  };
  apply();
  // Deliberately away from the coefficients behind the data; at the minimum the gradients would
  // nearly vanish and the comparison would prove little.
  TDoubleVector coefs = {25, -15, 20, 10, -8, 15};
  TDoubleVector grad, axisGrad;
  TPlaneFitArray fits;
  const double j = objective.EvaluateGradient(coefs, grad, axisGrad, fits);
  // These results belong to the last gradient evaluation, so they are copied before further
  // evaluations run.
  const TDoubleVector z20Grad = objective.LastPlaneZ20Grad();
  const TDoubleVector blurGrad = objective.LastBlurGrad();
  const TDoubleVector ampGrad = objective.LastAmpGrad();
  const TDoubleVector comaGrad = objective.LastComaGrad();
  ASSERT_EQ(grad.size(), kModeN.size());
  // Two planes with two axes each, stored as 2 * plane + axis.
  ASSERT_EQ(axisGrad.size(), 4u);
  ASSERT_EQ(blurGrad.size(), 6u);
  ASSERT_EQ(ampGrad.size(), 2u);
  EXPECT_GT(MaxAbs(grad), 0.0);

  // Evaluate gives the same J, and J is the sum of the terms.
  TPlaneFitArray plain;
  EXPECT_NEAR(objective.Evaluate(coefs, plain), j, 1e-10 * std::fabs(j));
  EXPECT_NEAR(fits[0].Term + fits[1].Term, j, 1e-12 * std::fabs(j));
  // The second plane enters J with weight 0.7, so its term and its chi-square differ.
  EXPECT_NEAR(fits[1].Term, 0.7 * fits[1].Chi2, 1e-12 * fits[1].Term);

  // The value is put back from x0, not by adding h again, which could leave a rounding error. The
  // final apply returns the objective to its base point for the next component.
  auto central = [&](double& x, double h) {
    const double x0 = x;
    x = x0 + h;
    apply();
    const double jp = objective.Evaluate(coefs, plain);
    x = x0 - h;
    apply();
    const double jm = objective.Evaluate(coefs, plain);
    x = x0;
    apply();
    return (jp - jm) / (2 * h);
  };
  // Gradient components below a thousandth of the largest are judged by this floor.
  const double modeScale = 1e-3 * MaxAbs(grad);
  for (std::size_t k = 0; k < coefs.size(); ++k)
    ExpectClose(grad[k], central(coefs[k], 1e-2), modeScale, "mode " + std::to_string(k));
  for (std::size_t p = 0; p < 2; ++p) ExpectClose(z20Grad[p], central(z20[p], 1e-2), modeScale, "z20");
  for (std::size_t k = 0; k < 2; ++k) ExpectClose(comaGrad[k], central(coma[k], 1e-2), modeScale, "coma");
  // The steps shrink with the parameters: 1e-2 for values of several units, 1e-4 for blurs below 1
  // and 1e-5 for amplitudes of a few hundredths.
  for (std::size_t k = 0; k < 6; ++k)
    ExpectClose(blurGrad[k], central(blur[k], 1e-4), 1e-3 * MaxAbs(blurGrad), "blur " + std::to_string(k));
  for (std::size_t k = 0; k < 2; ++k)
    ExpectClose(ampGrad[k], central(amp[k], 1e-5), 1e-3 * MaxAbs(ampGrad), "amplitude " + std::to_string(k));
  for (int p = 0; p < 2; ++p)
    for (int axis = 0; axis < 2; ++axis) {
      // Both shifts start from this copy, so they do not add up, and it is written back before the
      // next axis is tested.
      const TPlaneGeometry g0 = bench->Propagator->GetGeometry(p);
      auto at = [&](double delta) {
        TPlaneGeometry g = g0;
        (axis == 0 ? g.AxisX : g.AxisY) += delta;
        bench->Propagator->SetGeometry(p, g);
        return objective.Evaluate(coefs, plain);
      };
      const double h = 1e-3;
      const double fd = (at(h) - at(-h)) / (2 * h);
      bench->Propagator->SetGeometry(p, g0);
      ExpectClose(axisGrad[2 * p + axis], fd, 1e-3 * MaxAbs(axisGrad), "axis");
    }
}

INSTANTIATE_TEST_SUITE_P(Criteria, ObjectiveGradient, testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "LeastSquares" : info.param == 1 ? "PoissonGauss" : "Legacy");
});

// The planes and the stages of the transforms run on the pool with fixed
// partitions and sums in a fixed order: J and every gradient come out the
// same bit for bit on one thread and on several, with and without the joint
// terms (the pupil amplitude runs its planes one after the other).
TEST(DiffractionObjective, SameResultOnAnyThreadCount) {
  // The thread count outlives the test, so it is restored at the end.
  const std::int32_t before = ParallelThreadCount();
  // 0 is least squares without joint terms, 1 is Poisson-Gauss with Z20, blur and coma, and 2 is
  // least squares with the pupil amplitude as well.
  for (const int joint : {0, 1, 2}) {
    SCOPED_TRACE(joint);
    const TObjectiveSettings settings = Settings(joint == 1 ? dcPoissonGauss : dcLeastSquares);
    const TDoubleVector coefs = {25, -15, 20, 10, -8, 15};
    struct TRun {
      double J = 0, Value = 0;
      TDoubleVector Grad, AxisGrad, Z20, Blur, Amp, Coma;
      TPlaneFitArray Fits;
    };
    // A fresh objective each time: the Poisson-Gauss photometry starts from
    // the values of the evaluation before.
    auto run = [&](std::int32_t threads) {
      // Set before the bench is built, so its simulated data are made with the same thread count.
      // The exact comparison therefore also needs the noise of the bench to repeat.
      SetParallelThreadCount(threads);
      auto bench = MakeBench(settings);
      TMultiPlaneObjective objective(bench->Propagator.get(), bench->Pupil, bench->Prepared, kModeN, kModeM,
                                     settings);
      if (joint >= 1) {
        objective.SetPlaneZ20({6.0, -4.0});
        objective.SetPlaneBlur({0.8, 0.6, 0.1, 0.5, 0.7, -0.05});
        objective.SetComaSlope({8.0, -5.0});
      }
      if (joint == 2) objective.SetPupilAmplitude({2, 4}, {0, 0}, {0.05, -0.03});
      TRun r;
      r.J = objective.EvaluateGradient(coefs, r.Grad, r.AxisGrad, r.Fits);
      r.Z20 = objective.LastPlaneZ20Grad();
      r.Blur = objective.LastBlurGrad();
      r.Amp = objective.LastAmpGrad();
      r.Coma = objective.LastComaGrad();
      TPlaneFitArray fits;
      // Evaluated after the gradient on purpose: it is compared between the two runs, not with J.
      r.Value = objective.Evaluate(coefs, fits);
      return r;
    };
    const TRun one = run(1), many = run(4);
    // Exact equality, because even a different order of summation would change the last bits.
    EXPECT_EQ(one.J, many.J);
    EXPECT_EQ(one.Value, many.Value);
    EXPECT_EQ(one.Grad, many.Grad);
    EXPECT_EQ(one.AxisGrad, many.AxisGrad);
    EXPECT_EQ(one.Z20, many.Z20);
    EXPECT_EQ(one.Blur, many.Blur);
    EXPECT_EQ(one.Amp, many.Amp);
    EXPECT_EQ(one.Coma, many.Coma);
    for (std::size_t p = 0; p < one.Fits.size(); ++p) {
      EXPECT_EQ(one.Fits[p].Alpha, many.Fits[p].Alpha);
      EXPECT_EQ(one.Fits[p].Chi2, many.Fits[p].Chi2);
    }
  }
  SetParallelThreadCount(before);
}

TEST(DiffractionObjective, ZeroCoefficientsAndPlaneOpd) {
  const TObjectiveSettings settings = Settings(dcLeastSquares);
  auto bench = MakeBench(settings, false);
  TMultiPlaneObjective objective(bench->Propagator.get(), bench->Pupil, bench->Prepared, kModeN, kModeM, settings);
  EXPECT_EQ(objective.ModeCount(), 6);
  const TOpdImageRef opd = objective.OpdFromCoefficients(TDoubleVector(6, 0.0));
  ASSERT_EQ(opd->Width(), bench->Pupil.Samples);
  for (double v : *opd) ASSERT_EQ(v, 0.0);
  // Comparing pointers shows that a plane without its own term shares the common image instead of
  // getting a copy.
  EXPECT_EQ(objective.PlaneOpd(0, opd).get(), opd.get());
  EXPECT_EQ(objective.PlaneOpd(1, opd).get(), opd.get());
  // A zero position term adds nothing either; a non-zero one does.
  objective.SetPlaneZ20({0.0, 3.0});
  EXPECT_EQ(objective.PlaneOpd(0, opd).get(), opd.get());
  EXPECT_NE(objective.PlaneOpd(1, opd).get(), opd.get());

  // The OPD is the Zernike synthesis over the pupil (grid scale 1 here).
  const TDoubleVector coefs = {25, -15, 20, 10, -8, 15};
  const TDoubleImage expected = PupilOpdFromZernike(bench->Pupil, kModeN, kModeM, coefs);
  const TOpdImageRef synthesised = objective.OpdFromCoefficients(coefs);
  for (std::size_t i = 0; i < expected.Size(); ++i) ASSERT_NEAR(synthesised->Data()[i], expected.Data()[i], 1e-9);

  // Noise-free data at the true coefficients: photometry recovers flux and background.
  TDoubleImage model;
  double scale = 0, background = 0;
  objective.PlaneModel(0, {30, -20, 25, 15, -10, 20}, model, scale, background);
  EXPECT_NEAR(background, 20.0, 1e-6);
  EXPECT_GT(scale, 1e4);
  EXPECT_EQ(objective.GpuModesState(), 0);
  EXPECT_FALSE(objective.UseGpuModes());
}

TEST(DiffractionObjective, ReducedChi2WithTwoValidPixels) {
  const TObjectiveSettings settings = Settings(dcLeastSquares);
  auto bench = MakeBench(settings, false);
  TPreparedPlaneArray prepared = bench->Prepared;
  prepared[0].Valid.Fill(0);
  prepared[0].Valid[3][4] = prepared[0].Valid[20][9] = 1;
  // The count is kept beside the mask and has to be changed with it.
  prepared[0].ValidCount = 2;
  TMultiPlaneObjective objective(bench->Propagator.get(), bench->Pupil, prepared, kModeN, kModeM, settings);
  TDoubleImage model(32, 32, 1.0), dJ;
  // The model takes the values 1 and 3 at the two valid pixels; with equal values, scale and
  // background could not be told apart.
  model[20][9] = 3.0;
  prepared[0].Data[20][9] += 1.0;
  TPlaneFit fit;
  objective.PlaneTerm(0, model, fit, false, dJ);
  EXPECT_EQ(fit.ValidCount, 2);
  // Two pixels minus the fitted scale and background leave no degrees of freedom. The divisor then
  // has to be 1, not 0, so both values are equal.
  EXPECT_EQ(fit.ReducedChi2, fit.Chi2);
}

TEST(DiffractionObjective, ErrorTexts) {
  const TObjectiveSettings settings = Settings(dcLeastSquares);
  auto bench = MakeBench(settings, false);
  TMultiPlanePropagator* propagator = bench->Propagator.get();
  TMultiPlaneObjective objective(propagator, bench->Pupil, bench->Prepared, kModeN, kModeM, settings);
  TPlaneFitArray fits;
  TDoubleVector grad, axisGrad;
  // Five and seven coefficients lie on either side of the six modes, so the check has to demand
  // equality in both evaluation methods.
  EXPECT_EQ(RaisedMessage([&] { objective.Evaluate(TDoubleVector(5, 0.0), fits); }),
            "Objective: coefficient count differs from the mode count");
  EXPECT_EQ(RaisedMessage([&] { objective.EvaluateGradient(TDoubleVector(7, 0.0), grad, axisGrad, fits); }),
            "Objective: coefficient count differs from the mode count");
  EXPECT_EQ(RaisedMessage([&] {
              TMultiPlaneObjective o(propagator, bench->Pupil, {bench->Prepared[0]}, kModeN, kModeM, settings);
            }),
            "Objective: plane count differs from the propagator");
  EXPECT_EQ(RaisedMessage([&] {
              TMultiPlaneObjective o(propagator, bench->Pupil, bench->Prepared, kModeN, {0, 2}, settings);
            }),
            "Objective: mode lists differ in length");

  const TObjectiveSettings legacy = Settings(dcLeastSquares, true);
  TPreparedPlaneArray dark = bench->Prepared;
  // Each pixel of the second plane lies 1 below its background, so nothing positive is left to
  // normalise by. The first plane is normal, which shows that planes are checked one by one.
  dark[1].Data.Fill(dark[1].Background - 1.0);
  EXPECT_EQ(RaisedMessage([&] { TMultiPlaneObjective o(propagator, bench->Pupil, dark, kModeN, kModeM, legacy); }),
            "Objective: no flux after background subtraction (legacy criterion)");
  // Normal planes pass the constructor, so the error below comes from the all-zero model alone:
  // the legacy criterion cannot scale by a flux of zero.
  TMultiPlaneObjective legacyObjective(propagator, bench->Pupil, bench->Prepared, kModeN, kModeM, legacy);
  TPlaneFit fit;
  TDoubleImage dJ;
  EXPECT_EQ(RaisedMessage([&] { legacyObjective.PlaneTerm(0, TDoubleImage(32, 32, 0.0), fit, true, dJ); }),
            "Objective: zero simulated flux");
}

}  // namespace
