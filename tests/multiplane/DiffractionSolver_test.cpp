/*
 * Checks the numerical core of the multi-plane fit: the L-BFGS minimiser, the mode list, the joint
 * gradient, changes of order, the profile trace and shared helpers. The minimiser cases run on
 * closed-form functions, so minimum, value and call count are known beforehand; the solver cases
 * get a solver from JointSolver, filled from a small plane set. The cancel flag and the progress
 * callback are globals, so a test that sets one has to put it back before it ends. The profile
 * cases work in child processes.
 */
#include "DiffractionSolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "MultiPlaneSets.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The counters begin at -1, which no count can be, so an output left unwritten would not pass for
// 0.
struct TRun {
  double F = 0;
  std::int32_t Iterations = -1, Evaluations = -1;
  std::string Reason;
};

// Fixes the tolerances so that the cases differ only in function, start and iteration limit. x is
// both start and result, so a case that reuses it begins where the last run ended.
TRun Minimize(const TEvalFunction& eval, TDoubleVector& x, std::int32_t maxIterations = 100) {
  TRun run;
  run.F = MinimizeLBFGS(eval, x, maxIterations, 20.0, 1e-12, 1e-9, run.Iterations, run.Evaluations, run.Reason);
  return run;
}

// A tilted, elongated convex quadratic with its minimum at (3, -2).
double Quadratic(const TDoubleVector& x, TDoubleVector& g) {
  // At the start (0, 0) a = -3 and b = 2: the value is 9 + 40 - 9 + 7 = 47 and the gradient (-3,
  // 35.5). The determinant 2 * 20 - 1.5 * 1.5 = 37.75 is positive, so the minimum of 7 is unique.
  const double a = x[0] - 3.0, b = x[1] + 2.0;
  g = {2 * a + 1.5 * b, 20 * b + 1.5 * a};
  return a * a + 10 * b * b + 1.5 * a * b + 7.0;
}

TEST(DiffractionSolver, LBFGSOnAConvexQuadratic) {
  TDoubleVector x = {0.0, 0.0};
  const TRun run = Minimize(Quadratic, x);
  EXPECT_THAT(run.Reason, testing::AnyOf("converged (relative decrease)", "converged (step)"));
  EXPECT_NEAR(x[0], 3.0, 1e-4);
  EXPECT_NEAR(x[1], -2.0, 1e-4);
  // The value may be held tighter than the point because it is flat at the minimum: an error of
  // 1e-4 in x[0] alone changes it by 1e-8.
  EXPECT_NEAR(run.F, 7.0, 1e-8);
  EXPECT_GT(run.Iterations, 1);
}

TEST(DiffractionSolver, LBFGSStopReasons) {
  // NaN everywhere but at the start: the first evaluation and 31 trials.
  int calls = 0;
  TDoubleVector x = {1.0, 2.0};
  TRun run = Minimize(
      [&](const TDoubleVector&, TDoubleVector& g) {
        // The gradient stays finite in the NaN trials, so only the value can cause their
        // rejection.
        g = {1.0, -1.0};
        return calls++ == 0 ? 5.0 : kNaN;
      },
      x);
  // No trial is accepted, so no iteration is completed, and x and F return to the start instead of
  // keeping the last trial.
  EXPECT_EQ(run.Reason, "line search failed (minimum within rounding)");
  EXPECT_EQ(run.Evaluations, 32);
  EXPECT_EQ(calls, 32);
  EXPECT_EQ(run.Iterations, 0);
  EXPECT_EQ(run.F, 5.0);
  EXPECT_EQ(x, (TDoubleVector{1.0, 2.0}));

  auto zero = [](const TDoubleVector&, TDoubleVector& g) {
    g = {0.0, 0.0};
    return 4.0;
  };
  run = Minimize(zero, x);
  EXPECT_EQ(run.Reason, "zero gradient");
  EXPECT_EQ(run.Evaluations, 1);
  EXPECT_EQ(run.Iterations, 0);

  x = {0.0, 0.0};
  // A limit of 0 still evaluates the start once, so F is valid: 9 + 40 - 9 + 7 = 47.
  run = Minimize(Quadratic, x, 0);
  EXPECT_EQ(run.Reason, "iteration limit");
  EXPECT_EQ(run.Evaluations, 1);
  EXPECT_EQ(run.F, 9.0 + 40.0 + 1.5 * -6.0 + 7.0);

  TDoubleVector none;
  run = Minimize(zero, none);
  EXPECT_EQ(run.Reason, "no variables");
  EXPECT_EQ(run.F, 4.0);
  EXPECT_EQ(run.Evaluations, 1);
}

TEST(DiffractionSolver, CancellationBeforeAndDuringTheMinimisation) {
  int calls = 0;
  auto counted = [&](const TDoubleVector& v, TDoubleVector& g) {
    ++calls;
    // The flag goes up inside the third evaluation, which still returns a normal value; the
    // minimiser has to notice it before asking for a fourth.
    if (calls == 3) DiffractionCancelRequested = true;
    return Quadratic(v, g);
  };
  TDoubleVector x = {0.0, 0.0};
  // A flag that is already up stops the run before any evaluation. The count of 3 after the next
  // run relies on calls still being 0.
  DiffractionCancelRequested = true;
  EXPECT_THROW(Minimize(counted, x), EDiffractionCancelled);
  EXPECT_EQ(calls, 0);
  DiffractionCancelRequested = false;
  try {
    Minimize(counted, x);
    ADD_FAILURE() << "not cancelled";
  } catch (const EDiffractionCancelled& e) {
    EXPECT_STREQ(e.what(), "Calculation stopped by the user.");
  }
  EXPECT_EQ(calls, 3);
  DiffractionCancelRequested = false;

  // A progress step checks the flag first, then reports.
  std::string seen;
  // The callback refers to the local string, so it has to be cleared before this test returns.
  DiffractionProgress = [&](const std::string& text) { seen = text; };
  ReportDiffractionStep("step one");
  EXPECT_EQ(seen, "step one");
  DiffractionCancelRequested = true;
  EXPECT_THROW(ReportDiffractionStep("step two"), EDiffractionCancelled);
  EXPECT_EQ(seen, "step one");
  DiffractionCancelRequested = false;
  DiffractionProgress = nullptr;
  EXPECT_NO_THROW(ReportDiffractionStep("no listener"));
}

// Every accepted step is reported with its point; a stop request leaves X
// at the last of them.
TEST(DiffractionSolver, AStoppedSearchKeepsItsLastAcceptedStep) {
  std::vector<TDoubleVector> points;
  std::vector<double> values;
  int calls = 0;
  auto counted = [&](const TDoubleVector& v, TDoubleVector& g) {
    if (++calls == 6) DiffractionCancelRequested = true;
    return Quadratic(v, g);
  };
  TDoubleVector x = {0.0, 0.0};
  std::int32_t iterations = 0, evaluations = 0;
  std::string reason;
  EXPECT_THROW(MinimizeLBFGS(counted, x, 100, 20.0, 1e-12, 1e-9, iterations, evaluations, reason,
                             [&](const TDoubleVector& at, std::int32_t step, std::int32_t, double value) {
                               // Steps count from 1, and this check comes before push_back: the
                               // first report expects 0 + 1.
                               EXPECT_EQ(step, static_cast<std::int32_t>(points.size()) + 1);
                               points.push_back(at);
                               values.push_back(value);
                             }),
               EDiffractionCancelled);
  DiffractionCancelRequested = false;
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(x, points.back());
  TDoubleVector g;
  // Exact equality holds because the same function at the same point gives the same double. It
  // shows that point and value were reported as a pair.
  EXPECT_EQ(Quadratic(x, g), values.back());
  for (std::size_t k = 1; k < values.size(); ++k) EXPECT_LT(values[k], values[k - 1]);
}

TEST(DiffractionSolver, ModeList) {
  TIntArray n, m;
  // From n = 2 on, order n adds n + 1 modes, so order N gives (N + 1)(N + 2) / 2 - 3: 45 - 3 = 42
  // for 8 and 231 - 3 = 228 for 20. Orders 0 and 1 give empty lists.
  for (auto [order, count] : {std::pair{0, 0}, {1, 0}, {2, 3}, {8, 42}, {20, 228}}) {
    EXPECT_EQ(DiffractionModeList(order, n, m), count) << order;
    EXPECT_EQ(static_cast<int>(n.size()), count);
  }
  DiffractionModeList(3, n, m);
  EXPECT_EQ(n, (TIntArray{2, 2, 2, 3, 3, 3, 3}));
  EXPECT_EQ(m, (TIntArray{-2, 0, 2, -3, -1, 1, 3}));
  DiffractionModeList(20, n, m);
  EXPECT_EQ(n.back(), 20);
  EXPECT_EQ(m.back(), 20);
  // Order 20 adds 21 modes at the end of the list, so its first one sits 21 places before the end.
  EXPECT_EQ(m[m.size() - 21], -20);
}

// The solver over the small set with every joint group on.
std::unique_ptr<TSolver> JointSolver(std::unique_ptr<TSmallPlaneSet>& set) {
  TObjectiveSettings settings = DefaultObjectiveSettings();
  settings.VarianceModel = dvmGainReadNoise;
  set = MakeSmallPlaneSet(settings, true);
  auto solver = std::make_unique<TSolver>();
  solver->Pupil = set->Pupil;
  solver->Prepared = set->Prepared;
  solver->Settings = settings;
  solver->InitialGeometry = set->Geometries;
  // The set gives up its propagator here, so one set serves one solver.
  solver->Propagator = std::move(set->Propagator);
  const double shiftScale = TSmallPlaneSet::PitchUm * 1000 * TSmallPlaneSet::ApertureMm / (4 * TSmallPlaneSet::FocalLengthMm);
  solver->FitShifts = true;
  solver->ShiftScale = {shiftScale, shiftScale};
  // About 1443.4, which makes the first plane's position sigma below 0.05 * 1443.4 = 72.2.
  solver->Z20PerMm = 50.0 * 50.0 / (250.0 * 250.0 * 27.712812921102036697) * 1e6;
  solver->FitPositions = true;
  solver->PositionZ20 = {4.0, 0.0};
  // The second plane has sigma 0 and adds no free position, so PositionCount is 1 although there
  // are two planes.
  solver->PositionSigma = {0.05 * solver->Z20PerMm, 0.0};
  solver->BlurEnabled = true;
  // Three values per plane. Those of the second plane are fixed by BlurFixed but keep their places
  // in the parameter vector.
  solver->Blur = {0.3, 0.25, 0.05, 0.0, 0.0, 0.0};
  solver->BlurFixed = {false, true};
  solver->AmplitudeEnabled = true;
  solver->AmplitudeN = {1, 1, 2};
  solver->AmplitudeM = {-1, 1, 0};
  solver->AmplitudeCoefficients = {0.02, -0.01, 0.03};
  solver->ComaEnabled = true;
  solver->ComaSlope = {6.0, -4.0};
  solver->ComaScale = 0.3;
  return solver;
}

TEST(DiffractionSolver, JointGradientMatchesCentralDifferences) {
  std::unique_ptr<TSmallPlaneSet> set;
  std::unique_ptr<TSolver> solver = JointSolver(set);
  solver->SetOrder(3);
  ASSERT_EQ(solver->Coefficients.size(), 7u);
  solver->Coefficients = {25, -15, 20, 5, 10, -8, 3};
  EXPECT_EQ(solver->PositionCount(), 1);
  EXPECT_EQ(solver->BlurCount(), 6);
  EXPECT_EQ(solver->AmpCount(), 3);
  EXPECT_EQ(solver->ComaCount(), 2);
  // 7 mode coefficients, 4 shifts, 1 position, 6 blur values, 3 amplitudes and 2 coma slopes make
  // 23 parameters. The blur block starts at index 12, and the check of the fixed plane below
  // depends on that.
  const TDoubleVector x0 = solver->PackJoint();
  ASSERT_EQ(x0.size(), 7u + 4 + 1 + 6 + 3 + 2);

  TDoubleVector g;
  const double j = solver->EvalJoint(x0, g);
  ASSERT_EQ(g.size(), x0.size());
  // With a prior of zero the differences below would not test its part of the gradient.
  EXPECT_GT(solver->PriorValue(), 0.0);
  double scale = 0;
  // The largest entry sets a floor for the tolerance: a slope near zero is judged against 1e-3 of
  // it, where a purely relative bound would fail on rounding.
  for (double v : g) scale = std::max(scale, std::fabs(v));
  TDoubleVector unused;
  for (std::size_t k = 0; k < x0.size(); ++k) {
    TDoubleVector xp = x0, xm = x0;
    const double h = 1e-3;
    xp[k] += h;
    xm[k] -= h;
    const double fd = (solver->EvalJoint(xp, unused) - solver->EvalJoint(xm, unused)) / (2 * h);
    EXPECT_NEAR(g[k], fd, 1e-5 * std::max(std::fabs(fd), 1e-3 * scale)) << "parameter " << k;
  }
  // A fixed blur plane has no gradient.
  for (std::size_t k = 7 + 4 + 1 + 3; k < 7 + 4 + 1 + 6; ++k) EXPECT_EQ(g[k], 0.0);
  // Back at x0 the value has to be the same, so the 46 evaluations in between may leave no state
  // that changes the result.
  EXPECT_NEAR(solver->EvalJoint(x0, unused), j, 1e-9 * std::fabs(j));
  EXPECT_EQ(solver->Evaluations, 2 + 2 * static_cast<int>(x0.size()));
}

TEST(DiffractionSolver, SetOrderKeepsTheCoefficientsAndOptimizeDecreases) {
  std::unique_ptr<TSmallPlaneSet> set;
  std::unique_ptr<TSolver> solver = JointSolver(set);
  solver->FitShifts = solver->FitPositions = solver->BlurEnabled = solver->AmplitudeEnabled = false;
  solver->ComaEnabled = false;
  solver->SetOrder(2);
  solver->Coefficients = {11, 12, 13};
  solver->SetOrder(4);
  // Orders 2, 3 and 4 hold 3 + 4 + 5 modes; the nine new ones begin at 0.
  EXPECT_EQ(solver->ModeN.size(), 12u);
  EXPECT_EQ(solver->Coefficients[0], 11);
  EXPECT_EQ(solver->Coefficients[1], 12);
  EXPECT_EQ(solver->Coefficients[2], 13);
  for (std::size_t k = 3; k < 12; ++k) EXPECT_EQ(solver->Coefficients[k], 0.0);
  solver->Coefficients[4] = 7.0;  // (3, -1)
  // Lowering the order cuts the list at its end: index 4 lies within the 7 modes of order 3 and
  // survives.
  solver->SetOrder(3);
  EXPECT_EQ(solver->Coefficients, (TDoubleVector{11, 12, 13, 0, 7, 0, 0}));
  EXPECT_EQ(solver->Objective->ModeCount(), 7);

  const double before = solver->Value();
  std::string reason;
  // Optimize raises the order from 3 to 4 itself, so there are 12 modes again afterwards.
  const double after = solver->Optimize(4, 15, 1, reason);
  EXPECT_EQ(solver->ModeN.size(), 12u);
  EXPECT_LT(after, before);
  EXPECT_FALSE(reason.empty());
  // The fit moves towards the simulated wavefront.
  EXPECT_LT(CoefficientDistance({solver->Coefficients[0], solver->Coefficients[1], solver->Coefficients[2]},
                                {30, -20, 25}),
            CoefficientDistance({11, 12, 13}, {30, -20, 25}));
}

// --- Profile trace: each case in its own process, as the variable is read once.

class DiffractionProfile : public testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for a death test instead of only forking,
  // so the child has not read the variable yet.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first mark finds no variable and settles the choice for the whole process; the later setenv
// changes nothing, so END is all that reaches standard error.
TEST_F(DiffractionProfile, UnsetAtTheFirstMarkStaysOff) {
  EXPECT_EXIT(
      {
        unsetenv("RODDIER_MP_PROFILE");
        DiffractionProfileMark("first");
        setenv("RODDIER_MP_PROFILE", "1", 1);
        DiffractionProfileMark("second");
        std::fputs("END", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^END$");
}

TEST_F(DiffractionProfile, OneWritesLinesToStandardError) {
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_PROFILE", "1", 1);
        DiffractionProfileMark("first");
        DiffractionProfileMark("second step");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^[ 0-9]{5}\\.[0-9]{3}  \\+[ 0-9]{4}\\.[0-9]{3}  first\n[ 0-9]{5}\\.[0-9]{3}  \\+[ 0-9]{4}\\.[0-9]{3}  second step\n$");
}

TEST_F(DiffractionProfile, APathAppendsToThatFile) {
  TTempDir dir;
  // The death-test child runs this test again from the start: it takes the
  // parent's file from the environment.
  std::string file = dir.File("profile.txt");
  // If this is set, the code runs in the child. Without it the child would write into its own
  // temporary folder, and the parent would read back only the old line.
  if (const char* inherited = std::getenv("PROFILE_TEST_FILE")) {
    file = inherited;
  } else {
    setenv("PROFILE_TEST_FILE", file.c_str(), 1);
    std::ofstream(file) << "old\n";
  }
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_PROFILE", file.c_str(), 1);
        DiffractionProfileMark("a");
        DiffractionProfileMark("b");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("PROFILE_TEST_FILE");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> lines = SplitLines(text.str());
  ASSERT_EQ(lines.size(), 3u) << text.str();
  EXPECT_EQ(lines[0], "old");
  EXPECT_THAT(lines[1], testing::MatchesRegex("[ 0-9]{5}\\.[0-9]{3}  \\+[ 0-9]{4}\\.[0-9]{3}  a"));
  EXPECT_THAT(lines[2], testing::MatchesRegex("[ 0-9]{5}\\.[0-9]{3}  \\+[ 0-9]{4}\\.[0-9]{3}  b"));
}

TEST_F(DiffractionProfile, AFileThatCannotBeWrittenRaises) {
  TTempDir dir;
  // The folder is never created, so opening fails. The child makes its own temporary folder, so
  // the pattern leaves the front of the path open.
  const std::string blocked = dir.File("missing-folder/profile.txt");
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_PROFILE", blocked.c_str(), 1);
        try {
          DiffractionProfileMark("a");
        } catch (const EDiffractionProfileError& e) {
          std::fputs(e.what(), stderr);
          std::exit(3);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(3), "Cannot write the profile file .*missing-folder/profile.txt");
}

// --- Shared routines

TEST(DiffractionShared, SmallRoutines) {
  std::string text;
  AppendWarning(text, "");
  EXPECT_EQ(text, "");
  AppendWarning(text, "a");
  AppendWarning(text, "");
  AppendWarning(text, "b");
  EXPECT_EQ(text, "a; b");
  EXPECT_TRUE(IsFiniteValue(1.0));
  EXPECT_FALSE(IsFiniteValue(kNaN));
  EXPECT_FALSE(IsFiniteValue(-std::numeric_limits<double>::infinity()));
  // Only the common length counts: the root of 3 * 3 + 4 * 4 is 5, and the 100 is ignored.
  EXPECT_EQ(CoefficientDistance({1, 2}, {4, 6, 100}), 5.0);
  EXPECT_EQ(IfText(true, "x"), "x");
  EXPECT_EQ(IfText(false, "x"), "");
  TMeasurementPlane plane = DefaultMeasurementPlane("p");
  TPupilModel pupil;
  pupil.WavelengthNm = 550;
  EXPECT_EQ(PlaneWavelength(plane, pupil), 550);
  plane.WavelengthNm = 656.3;
  EXPECT_EQ(PlaneWavelength(plane, pupil), 656.3);
  TDoubleVector v = {5, 3, 9, 1, 7, 0};
  // Only the first four values are sorted; 7 and 0 keep their places.
  SortValues(v, 4);
  EXPECT_EQ(v, (TDoubleVector{1, 3, 5, 9, 7, 0}));
  SortValues(v, 1);
  EXPECT_EQ(v[0], 1);
}

TEST(DiffractionShared, PlaneDominates) {
  auto diagnostics = [](std::initializer_list<std::pair<double, double>> rows) {
    TDiffractionDiagnostics d;
    for (auto [z, chi] : rows) {
      TPlaneDiagnostics row;
      row.PositionMm = z;
      row.ChiSquarePerDof = chi;
      d.Planes.push_back(row);
    }
    return d;
  };
  // The worst plane has to stand far above the other and be bad in itself: 150 / 12 = 12.5 is
  // enough, 150 / 20 = 7.5 is not, and 90 fails even against 1.
  EXPECT_TRUE(PlaneDominates(diagnostics({{-1, 150}, {1, 12}})));
  EXPECT_FALSE(PlaneDominates(diagnostics({{-1, 150}, {1, 20}})));
  EXPECT_FALSE(PlaneDominates(diagnostics({{-1, 90}, {1, 1}})));
  EXPECT_FALSE(PlaneDominates(diagnostics({{-1, 150}, {0, 1}, {1, 20}})));  // the focus plane is ignored
  EXPECT_FALSE(PlaneDominates(diagnostics({{-1, 150}, {1, kNaN}, {2, 0}})));  // one usable row
}

TEST(DiffractionShared, CentroidAboveBackground) {
  double x = 0, y = 0;
  TDoubleImage image(20, 16, 10.0);
  EXPECT_FALSE(CentroidAboveBackground(image, x, y));  // all equal: sigma 0, nothing above
  EXPECT_TRUE(std::isnan(x) && std::isnan(y));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 20; ++c) image[r][c] = 10.0 + 0.5 * ((r * 7 + c * 3) % 5);
  // The three pixels give x = (500 * 12 + 500 * 13 + 1000 * 12) / 2000 = 12.25 along the columns
  // and y = (1000 * 8 + 1000 * 9) / 2000 = 8.5 along the rows.
  image[8][12] = 500;
  image[8][13] = 500;
  image[9][12] = 1000;
  ASSERT_TRUE(CentroidAboveBackground(image, x, y));
  EXPECT_NEAR(x, 12.25, 0.01);
  EXPECT_NEAR(y, 8.5, 0.01);
  // Fewer than 8 finite pixels in the border band.
  TDoubleImage holes(8, 8, kNaN);
  for (int c = 0; c < 7; ++c) holes[0][c] = 1.0;
  holes[4][4] = 100.0;
  EXPECT_FALSE(CentroidAboveBackground(holes, x, y));
  // x held about 12.25 from the call before, so a failure has to overwrite it.
  EXPECT_TRUE(std::isnan(x));
}

TEST(DiffractionShared, SolveLinearSystem) {
  // The zero in the top left corner forces a row swap. The solution replaces b.
  std::vector<TDoubleVector> a = {{0, 2, 1}, {1, 1, 1}, {2, 1, 0}};
  TDoubleVector b = {5, 4, 4};  // x = (1, 2, 1)
  ASSERT_TRUE(SolveLinearSystem(a, b));
  EXPECT_NEAR(b[0], 1, 1e-12);
  EXPECT_NEAR(b[1], 2, 1e-12);
  EXPECT_NEAR(b[2], 1, 1e-12);
  // Elimination leaves a second pivot of about 5e-11, which counts as zero.
  std::vector<TDoubleVector> singular = {{1, 2}, {2, 4 + 1e-10}};
  TDoubleVector rhs = {1, 2};
  EXPECT_FALSE(SolveLinearSystem(singular, rhs));
  // Refused for its pivot of 5e-10, although an exact solution (2e9, 1) exists.
  std::vector<TDoubleVector> small = {{5e-10, 0}, {0, 1}};
  rhs = {1, 1};
  EXPECT_FALSE(SolveLinearSystem(small, rhs));
}

TEST(DiffractionShared, BalancedPlaneWeights) {
  TObjectiveSettings settings = DefaultObjectiveSettings();
  auto set = MakeSmallPlaneSet(settings, true);  // discs of 8 px: below 10
  TPreparedPlaneArray prepared = set->Prepared;
  std::string text;
  BalancedPlaneWeights(prepared, set->Geometries, set->Pupil, text);
  EXPECT_EQ(text, "balanced weights not applicable (no defocused disc >= 10 px): background variance used");
  for (std::size_t p = 0; p < prepared.size(); ++p) {
    EXPECT_EQ(prepared[p].Variance, set->Prepared[p].Variance);
    EXPECT_EQ(prepared[p].NoiseText, set->Prepared[p].NoiseText);
  }
  // At 0.5 mm the discs reach 13 px; the focus-side plane stays as it was.
  TPlaneGeometryArray far = set->Geometries;
  far[0].ZMm = -0.5;
  far[1].ZMm = 0.05;
  BalancedPlaneWeights(prepared, far, set->Pupil, text);
  EXPECT_EQ(text, "balanced plane weights for 1 defocused plane(s)");
  // The disc radius in pixels: 0.5 * 50 / 500 = 0.05 mm, and 50 um / 3.8 = 13.16, printed as 13.2.
  // The plane at 0.05 mm reaches only 1.3 px.
  const double r = 0.5 * 50.0 / 500.0 * 1000 / 3.8;
  double flux = 0;
  for (int row = 0; row < 32; ++row)
    for (int c = 0; c < 32; ++c)
      if (prepared[0].Valid[row][c]) flux += prepared[0].Data[row][c] - prepared[0].Background;
  // The flux is spread over a ring: the factor 1 - 0.09 takes out a central hole of 0.3 of the
  // radius.
  const double level = flux / (3.141592653589793 * r * r * (1 - 0.09));
  // One plane: its variance becomes the background variance.
  EXPECT_NEAR(prepared[0].Variance[3][3], std::pow(prepared[0].BackgroundSigma, 2), 1e-9);
  EXPECT_EQ(prepared[0].NoiseText, "balanced: sigma " + FormatFloat("0.###", prepared[0].BackgroundSigma) +
                                       " ADU (disc radius 13.2 px x level " + FormatFloat("0.#", level) + " ADU)");
  EXPECT_EQ(prepared[1].Variance, set->Prepared[1].Variance);
}

}  // namespace
