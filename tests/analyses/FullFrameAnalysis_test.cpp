// The per-star solves of the full-frame analysis and their averaged result:
// crop sizes and crops, the MTF reading, the averaging on fabricated solved
// stars, and whole runs on star fields of simulated pairs and flat discs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "FullFrameUnit.h"
#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "PairSimulator.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;

TFullFrameStar StarAt(double x, double y, double radius, double shiftX = 0, double shiftY = 0) {
  TFullFrameStar s;
  s.IntraX = x;
  s.IntraY = y;
  s.ExtraX = x + shiftX;
  s.ExtraY = y + shiftY;
  s.IntraRadius = s.ExtraRadius = radius;
  s.Selected = true;
  s.Status = ffsSelected;
  s.StatusText = "selected";
  return s;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

// ---- Crops -----------------------------------------------------------------

TEST(FullFrameCrop, SizeFollowsTheLargerRadiusAndTheField) {
  struct Case {
    double intraRadius, extraRadius;
    int width, height;
    int size;
  };
  const Case cases[] = {
      {3, 2, 4000, 3000, 32},     // r counts as 4: 2 x 1.55 x 4 = 12.4, at least 32
      {100, 90, 4000, 3000, 310},  // ceil(310)
      {90, 100, 4000, 3000, 310},  // the larger radius
      {100, 100, 500, 500, 250},   // half the smaller side
      {100, 100, 700, 501, 250},   // integer division
      {20.2, 0, 4000, 3000, 63},   // ceil(62.62); the crop makes it 64
  };
  const TFullFrameAnalysisOptions o = DefaultFullFrameAnalysisOptions();
  for (const Case& c : cases) {
    TFullFrameStar s;
    s.IntraRadius = c.intraRadius;
    s.ExtraRadius = c.extraRadius;
    EXPECT_EQ(FullFrameCropSize(s, o, c.width, c.height), c.size) << c.intraRadius << " " << c.width;
  }
}

TEST(FullFrameCrop, EvenSizeWholePixelsAndZeroOutsideTheField) {
  // v = 2 x column + 3 x row. The crop copies whole pixels (no interpolation
  // blurs the disc): its corner is the field pixel nearest to p - c.
  TDoubleImage field = CreateImage(60, 40, 0.0);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 60; ++c) field[r][c] = 2.0 * c + 3.0 * r;

  const TDoubleImage odd = CropFullFrameStar(field, 30.25, 20.5, 33);
  ASSERT_EQ(odd.Width(), 34);
  ASSERT_EQ(odd.Height(), 34);
  // c = 16.5: columns from round(13.75) = 14, rows from round(4.0) = 4.
  EXPECT_EQ(odd[0][0], 2.0 * 14 + 3.0 * 4);
  EXPECT_EQ(odd[20][10], 2.0 * 24 + 3.0 * 24);
  // A half-pixel offset rounds to the even neighbour, as the core rounds.
  EXPECT_EQ(CropFullFrameStar(field, 30.0, 20.0, 16)[0][0], 2.0 * 22 + 3.0 * 12);  // 22.5, 12.5

  EXPECT_EQ(CropFullFrameStar(field, 30, 20, 5).Width(), 16);

  // Near the corner: columns and rows outside the field are 0.
  const TDoubleImage corner = CropFullFrameStar(field, 2.5, 1.5, 16);  // from (-5, -6)
  EXPECT_EQ(corner[0][0], 0.0);
  EXPECT_EQ(corner[10][4], 0.0);  // column -1
  EXPECT_EQ(corner[5][10], 0.0);  // row -1
  EXPECT_EQ(corner[6][5], 0.0);   // the field's (0, 0)
  EXPECT_EQ(corner[10][10], 2.0 * 5 + 3.0 * 4);
  const TDoubleImage far = CropFullFrameStar(field, 59, 39, 16);  // from (52, 32)
  EXPECT_EQ(far[7][7], 2.0 * 59 + 3.0 * 39);  // the last column and row
  EXPECT_EQ(far[8][8], 0.0);
  // A position far outside (or not a number) gives an empty crop.
  for (double x : {-1e9, 1e9, static_cast<double>(NAN)}) {
    const TDoubleImage none = CropFullFrameStar(field, x, 20, 16);
    ASSERT_EQ(none.Width(), 16);
    EXPECT_EQ(none[8][8], 0.0) << x;
  }
}

// ---- MTF reading -------------------------------------------------------------

TEST(FullFrameMtf, ReadsTheCurveAtTheNormalisedFrequency) {
  TOpticalAnalysisData d;
  for (int k = 0; k <= 100; ++k) {
    d.Frequencies.push_back(static_cast<float>(k / 100.0));
    d.MeasuredMTF.push_back(1.0 - 0.9 * d.Frequencies.back());
  }
  d.MeasuredMTF.back() = 0.05;
  d.Valid = true;
  const double cutOff = 200.0 / (1000.0 * 550e-6);
  EXPECT_NEAR(cutOff, 363.636, 1e-3);

  struct Case {
    double frequency, aperture, focal, wavelength, expected;
  };
  const Case cases[] = {
      {10, 200, 1000, 550, 1.0 - 0.9 * 0.0275},  // u = 0.0275
      {0, 200, 1000, 550, 1.0},                  // the first sample
      {-5, 200, 1000, 550, 1.0},                 // clamped to 0
      {0.5 * cutOff, 200, 1000, 550, 1.0 - 0.9 * static_cast<float>(0.5)},
      {400, 200, 1000, 550, 0.05},   // above the cut-off: the last sample
      {10, 0, 1000, 550, 0.0},
      {10, 200, -1, 550, 0.0},
      {10, 200, 1000, 0, 0.0},
      {10, NAN, 1000, 550, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(InterpolateMTF(d, c.frequency, c.aperture, c.focal, c.wavelength), c.expected, 1e-6)
        << c.frequency << " " << c.aperture << " " << c.focal << " " << c.wavelength;

  TOpticalAnalysisData invalid = d;
  invalid.Valid = false;
  EXPECT_EQ(InterpolateMTF(invalid, 10, 200, 1000, 550), 0.0);
  TOpticalAnalysisData empty;
  empty.Valid = true;
  EXPECT_EQ(InterpolateMTF(empty, 10, 200, 1000, 550), 0.0);
}

// ---- Averaging ---------------------------------------------------------------

// A solved star of Size x Size with a disc mask of the given radius, an SOR
// map of Level and a modal map of Tilt x (normalised column).
TFullFrameStar SolvedStar(int size, double radius, double level, double tilt, double rms, double pv, double strehl,
                          std::vector<double> coefficients) {
  TFullFrameStar s;
  s.Selected = true;
  s.Status = ffsSolved;
  const double c = (size - 1) / 2.0;
  TWavefrontResult& w = s.Wavefront;
  w.Mask = MakeAnnularMask(size, size, c, c, radius, 0.0);
  w.SORMap = CreateImage(size, size, level);
  w.ModalMap = CreateImage(size, size, 0.0);
  w.CurvatureSignal = CreateImage(size, size, 1.0);
  for (int r = 0; r < size; ++r)
    for (int k = 0; k < size; ++k) w.ModalMap[r][k] = tilt * (k - c) / radius;
  const int orders[][2] = {{1, 1}, {2, 0}, {4, 0}};
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    TZernikeCoefficient z;
    z.N = orders[i][0];
    z.M = orders[i][1];
    z.Name = "Z" + std::to_string(i);
    z.Coefficient = coefficients[i];
    z.Included = i != 0;
    w.Zernikes.push_back(z);
  }
  w.RMS = 2 * rms;
  w.PV = 2 * pv;
  s.RMSNm = w.RMSIncluded = rms;
  s.PVNm = w.PVIncluded = pv;
  s.Strehl = strehl;
  return s;
}

TEST(FullFrameAverage, OneSolvedStarIsItsOwnAverage) {
  TFullFrameStarArray stars = {SolvedStar(41, 15, 7.0, 10.0, 40, 150, 0.9, {1, 2, 3})};
  TFullFrameStar failed;  // not solved: never read
  failed.Status = ffsError;
  stars.insert(stars.begin(), failed);
  TWavefrontResult avg;
  TFullFrameStatistics st;
  st.StarCount = 5;  // the counts stay
  AverageSolvedStars(stars, avg, st, 0.0);
  EXPECT_EQ(st.StarCount, 5);

  ASSERT_EQ(avg.SORMap.Width(), 256);
  ASSERT_EQ(avg.ModalMap.Height(), 256);
  ASSERT_EQ(avg.CurvatureSignal.Width(), 256);
  EXPECT_EQ(avg.CurvatureSignal[128][128], 0.0);
  EXPECT_EQ(avg.Mask[127][21], 1);  // 106.5 from the centre
  EXPECT_EQ(avg.Mask[127][20], 0);  // 107.5
  EXPECT_EQ(avg.SORMap[127][127], 7.0);
  EXPECT_EQ(avg.SORMap[0][0], 0.0);  // outside the grid pupil
  // The tilt resamples in pupil-normalised coordinates.
  EXPECT_NEAR(avg.ModalMap[127][127 + 50], 10.0 * (49.5 / 107.1), 0.05);
  EXPECT_NEAR(avg.RMSIncluded, 5.0, 0.1);  // 10 x rms of x over the unit disc
  EXPECT_NEAR(avg.PVIncluded, 20.0, 0.3);
  EXPECT_EQ(avg.RMS, 80.0);  // the full fit keeps the reference star's
  EXPECT_EQ(avg.PV, 300.0);

  ASSERT_EQ(st.Coefficients.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const TCoefficientStatistics& row = st.Coefficients[i];
    EXPECT_EQ(row.Count, 1);
    EXPECT_EQ(row.StdDev, 0.0);
    EXPECT_EQ(row.StdError, 0.0);
    EXPECT_EQ(row.Mean, i + 1.0);
    EXPECT_EQ(row.Median, i + 1.0);
    EXPECT_EQ(row.Min, i + 1.0);
    EXPECT_EQ(row.Max, i + 1.0);
    EXPECT_EQ(row.Included, i != 0);
    EXPECT_EQ(avg.Zernikes[i].Coefficient, i + 1.0);
  }
  EXPECT_EQ(st.Coefficients[2].N, 4);
  EXPECT_EQ(st.Coefficients[2].Name, "Z2");
  EXPECT_EQ(st.MeanRMSNm, 40.0);
  EXPECT_EQ(st.StdDevRMSNm, 0.0);
  EXPECT_EQ(st.MeanPVNm, 150.0);
  EXPECT_EQ(st.MeanStrehl, 0.9);
  EXPECT_EQ(st.StdDevStrehl, 0.0);
}

TEST(FullFrameAverage, StarsOfDifferentSizesAverageOnTheCommonPupil) {
  // Different map sizes and pupil radii, one shorter coefficient list.
  const TFullFrameStarArray stars = {SolvedStar(41, 15, 10.0, 10.0, 40, 100, 0.8, {1, 10, 100}),
                                     SolvedStar(70, 30.5, 30.0, 30.0, 60, 200, 0.6, {3, 20})};
  TWavefrontResult avg;
  TFullFrameStatistics st;
  AverageSolvedStars(stars, avg, st, 0.3);
  EXPECT_EQ(avg.Mask[127][127], 0);  // the obstruction
  EXPECT_EQ(avg.Mask[127][127 + 40], 1);
  EXPECT_NEAR(avg.SORMap[127][127 + 40], 20.0, 1e-9);
  EXPECT_NEAR(avg.ModalMap[127][127 + 80], 20.0 * 79.5 / 107.1, 0.15);
  // Next to the pupil edge the masked sampling keeps the values of the pupil.
  EXPECT_NEAR(avg.SORMap[127][21], 20.0, 1e-9);

  EXPECT_EQ(st.MeanRMSNm, 50.0);
  EXPECT_NEAR(st.StdDevRMSNm, std::sqrt(200.0), 1e-12);
  EXPECT_NEAR(st.StdDevRMSNm, 14.142, 1e-3);
  EXPECT_EQ(st.MeanPVNm, 150.0);
  EXPECT_NEAR(st.MeanStrehl, 0.7, 1e-12);
  EXPECT_NEAR(st.StdDevStrehl, std::sqrt(0.02), 1e-12);
  ASSERT_EQ(st.Coefficients.size(), 3u);
  EXPECT_EQ(st.Coefficients[0].Mean, 2.0);
  EXPECT_NEAR(st.Coefficients[0].StdDev, std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(st.Coefficients[0].StdError, 1.0, 1e-12);
  EXPECT_EQ(st.Coefficients[0].Median, 2.0);
  EXPECT_EQ(st.Coefficients[0].Min, 1.0);
  EXPECT_EQ(st.Coefficients[0].Max, 3.0);
  EXPECT_EQ(st.Coefficients[1].Count, 2);
  EXPECT_EQ(avg.Zernikes[1].Coefficient, 15.0);
  // Beyond the second star's list only the reference star counts.
  EXPECT_EQ(st.Coefficients[2].Count, 1);
  EXPECT_EQ(st.Coefficients[2].Mean, 100.0);
  EXPECT_EQ(st.Coefficients[2].StdDev, 0.0);
}

TEST(FullFrameAverage, RefusedStarLists) {
  TWavefrontResult avg;
  TFullFrameStatistics st;
  const TFullFrameStar good = SolvedStar(41, 15, 1, 1, 40, 100, 0.8, {1});
  TFullFrameStar emptyMask = good;
  emptyMask.Wavefront.Mask = TByteMask(41, 41, 0);
  TFullFrameStar narrowModal = good;
  narrowModal.Wavefront.ModalMap = CreateImage(1, 41, 0.0);
  TFullFrameStar narrowSor = good;
  narrowSor.Wavefront.SORMap = TDoubleImage();
  TFullFrameStar unsolved = good;
  unsolved.Status = ffsSelected;

  struct Case {
    TFullFrameStarArray stars;
    double obstruction;
    const char* message;
  };
  const Case cases[] = {
      {{}, 0.0, "No selected star was successfully reconstructed."},
      {{unsolved, unsolved}, 0.0, "No selected star was successfully reconstructed."},
      {{good, good, emptyMask}, 0.0, "Invalid wavefront for solved star 3."},
      {{unsolved, narrowModal, good}, 0.0, "Invalid wavefront for solved star 2."},
      {{narrowSor}, 0.0, "Invalid wavefront for solved star 1."},
      {{good}, 1.0, "Invalid pupil-mask radii."},
      {{good}, 1.5, "Invalid pupil-mask radii."},  // clamped to 1
  };
  for (const Case& c : cases) ExpectOrvoError([&] { AverageSolvedStars(c.stars, avg, st, c.obstruction); }, c.message);
}

// ---- Whole runs on flat discs ------------------------------------------------

class FullFrameRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
    options_ = DefaultFullFrameAnalysisOptions();
    options_.Iterations = 400;
    options_.ZernikeOrder = 4;
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }

  // Flat discs of the given radii, at x = 60, 150, 240 (plus the shift) and
  // y = 100 (plus half of it).
  static TDoubleImage FlatField(const std::vector<double>& radii, double shift = 0, int width = 300,
                                int height = 200) {
    TDoubleImage field = CreateImage(width, height, 10.0);
    for (std::size_t i = 0; i < radii.size(); ++i) {
      TSyntheticDisc d;
      d.CenterX = 60 + 90.0 * i + shift;
      d.CenterY = 100 + 0.5 * shift;
      d.Radius = radii[i];
      d.Background = 10.0;
      d.Plateau = 1000.0;
      AddSyntheticDisc(field, d);
    }
    return field;
  }

  void Run(const TDoubleImage& intra, const TDoubleImage& extra, const TRoddierInstrument& instrument) {
    AnalyzeFullFrameStars(intra, extra, stars_, instrument, 1, options_, 0.0, averaged_, mean_, statistics_);
  }

  TFullFrameAnalysisOptions options_;
  TFullFrameStarArray stars_;
  TWavefrontResult averaged_;
  TRoddierCalibration mean_;
  TFullFrameStatistics statistics_;
};

TEST_F(FullFrameRun, NoSelectedStarLeavesTheCountsAndFails) {
  const TDoubleImage field = FlatField({20});
  stars_ = {StarAt(60, 100, 20), StarAt(150, 100, 20), StarAt(240, 100, 20)};
  stars_[0].Selected = false;
  stars_[0].Status = ffsCandidate;
  stars_[1].Selected = false;
  stars_[1].Status = ffsRejected;
  stars_[2].Selected = false;
  stars_[2].Status = ffsError;  // from an earlier run: not counted, not touched
  stars_[2].StatusText = "earlier failure";
  stars_[2].RMSNm = 12.0;
  statistics_.SolvedCount = 9;
  ExpectOrvoError([&] { Run(field, field, TPairSimulation().Instrument); },
                  "No selected star was successfully reconstructed.");
  EXPECT_EQ(statistics_.StarCount, 3);
  EXPECT_EQ(statistics_.SelectedCount, 0);
  EXPECT_EQ(statistics_.SolvedCount, 0);
  EXPECT_EQ(statistics_.FailedCount, 0);
  EXPECT_EQ(stars_[0].Status, ffsCandidate);
  EXPECT_EQ(stars_[1].Status, ffsRejected);
  EXPECT_EQ(stars_[2].StatusText, "earlier failure");
  EXPECT_EQ(stars_[2].RMSNm, 12.0);
}

TEST_F(FullFrameRun, AFailedStarKeepsItsMessageAndTheOthersSolve) {
  // Stars of 20 and 22 px, then one selected where the field is empty, one
  // rejected and one candidate (neither touched).
  const TDoubleImage intra = FlatField({20, 22}), extra = FlatField({20, 22}, 3.0);
  stars_ = {StarAt(60, 100, 20, 3, 1.5), StarAt(240, 100, 20, 3, 1.5), StarAt(150, 100, 22, 3, 1.5),
            StarAt(150, 100, 22), StarAt(150, 100, 22)};
  stars_[3].Selected = false;
  stars_[3].Status = ffsRejected;
  stars_[3].StatusText = "kept";
  stars_[4].Selected = false;
  stars_[4].Status = ffsCandidate;
  TRoddierInstrument instrument = TPairSimulation().Instrument;
  instrument.DefocusMm = 0;  // from each disc
  Run(intra, extra, instrument);

  EXPECT_EQ(statistics_.StarCount, 5);
  EXPECT_EQ(statistics_.SelectedCount, 3);
  EXPECT_EQ(statistics_.SolvedCount, 2);
  EXPECT_EQ(statistics_.FailedCount, 1);
  EXPECT_EQ(stars_[1].Status, ffsError);
  EXPECT_EQ(stars_[1].StatusText,
            "Automatic disc-diameter detection failed (disc fit and threshold estimate). Enter a diameter greater "
            "than 4 px.");
  EXPECT_EQ(stars_[3].Status, ffsRejected);
  EXPECT_EQ(stars_[3].StatusText, "kept");
  EXPECT_EQ(stars_[4].Status, ffsCandidate);
  EXPECT_EQ(stars_[4].Wavefront.SORMap.Width(), 0);

  for (int i : {0, 2}) {
    const TFullFrameStar& s = stars_[i];
    ASSERT_EQ(s.Status, ffsSolved) << s.StatusText;
    EXPECT_EQ(s.StatusText, "solved");
    const TRoddierCalibration& c = s.Calibration;
    // A derived defocus: f/A x D x pixel x binning / 1000 of the discs as
    // measured before the mapping, flagged as not given.
    EXPECT_NEAR(c.DefocusMm, 5.0 * 2 * c.DiscRadiusPx * 3.76 / 1000, 1e-3);
    EXPECT_FALSE(c.DefocusSpecified);
    EXPECT_NEAR(c.DiscRadiusPx, i == 0 ? 20.0 : 22.0, 1.0);
    EXPECT_EQ(c.DiscRadiusPx, s.Registration.IntraRadius);
    EXPECT_NEAR(s.Registration.ShiftX, 0.0, 0.5) << "the EXTRA crop follows the EXTRA position";
    // Flat discs: little wavefront, and the MTF near the diffraction limit.
    EXPECT_LT(s.RMSNm, 20.0);
    EXPECT_EQ(s.RMSNm, s.Wavefront.RMSIncluded);
    EXPECT_EQ(s.Strehl, StrehlFromRMS(s.RMSNm, 550.0));
    EXPECT_TRUE(s.Optical.Valid);
    EXPECT_GT(s.MTF10, s.MTF20);
    EXPECT_GT(s.MTF20, s.MTF40);
    EXPECT_GT(s.MTF40, 0.8);
  }
  // The running mean of the two calibrations; the first star's f-ratio.
  EXPECT_NEAR(mean_.DiscRadiusPx, (stars_[0].Calibration.DiscRadiusPx + stars_[2].Calibration.DiscRadiusPx) / 2, 1e-12);
  EXPECT_NEAR(mean_.DefocusMm, (stars_[0].Calibration.DefocusMm + stars_[2].Calibration.DefocusMm) / 2, 1e-12);
  EXPECT_NEAR(mean_.ScaleNm, (stars_[0].Calibration.ScaleNm + stars_[2].Calibration.ScaleNm) / 2, 1e-9);
  EXPECT_EQ(mean_.FRatio, stars_[0].Calibration.FRatio);
  EXPECT_FALSE(mean_.DefocusSpecified);
  EXPECT_EQ(statistics_.Coefficients.size(), stars_[0].Wavefront.Zernikes.size());
  EXPECT_EQ(statistics_.Coefficients[0].Count, 2);
  EXPECT_NEAR(statistics_.MeanRMSNm, (stars_[0].RMSNm + stars_[2].RMSNm) / 2, 1e-12);
  EXPECT_EQ(averaged_.SORMap.Width(), 256);
}

TEST_F(FullFrameRun, DerivedAndGivenDefocus) {
  // R = 40 px, 3.76 um, f/5: 5 x 80 x 3.76 / 1000 = 1.504 mm when derived.
  const TDoubleImage field = FlatField({40}, 45, 400, 300);  // crops of 124 px
  stars_ = {StarAt(105, 122.5, 40)};
  TRoddierInstrument instrument = TPairSimulation().Instrument;
  instrument.DefocusMm = 0;
  Run(field, field, instrument);
  ASSERT_EQ(stars_[0].Status, ffsSolved) << stars_[0].StatusText;
  const double r = stars_[0].Calibration.DiscRadiusPx;
  EXPECT_NEAR(r, 40.0, 1.0);
  EXPECT_NEAR(stars_[0].Calibration.DefocusMm, 5.0 * 2 * r * 3.76 / 1000, 1e-3);
  EXPECT_NEAR(stars_[0].Calibration.DefocusMm, 1.504, 0.04);
  EXPECT_FALSE(stars_[0].Calibration.DefocusSpecified);
  EXPECT_FALSE(mean_.DefocusSpecified);

  instrument.DefocusMm = 1.5;
  Run(field, field, instrument);
  ASSERT_EQ(stars_[0].Status, ffsSolved);
  EXPECT_EQ(stars_[0].Calibration.DefocusMm, 1.5);
  EXPECT_TRUE(stars_[0].Calibration.DefocusSpecified);
  EXPECT_TRUE(mean_.DefocusSpecified);
}

// ---- Whole runs on simulated pairs --------------------------------------------

// One simulated pair (discs of 100 px, 60 nm of Z(4,0)) placed five
// times into two fields, the EXTRA field shifted by (+6, -4) px and turned
// as a camera records it; a sixth star where the fields are empty.
class FullFrameSimulated : public FullFrameRun {
 protected:
  static constexpr int kFieldWidth = 560, kFieldHeight = 380;
  static constexpr int kShiftX = 6, kShiftY = -4;

  static TPairSimulation Simulation() {
    TPairSimulation sim;
    // f/3, so that the 50 px discs hold 28 waves of defocus. The measured
    // half-level edge lies 3 % inside the geometric one; the given defocus
    // puts the pupil at the geometric edge (at the half-level one Z(4,0)
    // read 54.4 nm).
    sim.Instrument = {1000.0 / 3, 1000.0, 3.76, 1.0, 550.0, 1.128};
    sim.Width = sim.Height = 140;
    sim.Terms = {{4, 0, 60.0}};
    sim.GridProfile = agpFast;
    sim.Subsamples = 2;
    sim.ExtraRotated180 = true;
    return sim;
  }
  static const TSimulatedPair& Pair() {
    static const TSimulatedPair pair = SimulatePair(Simulation());
    return pair;
  }

  // The stars' centres in the INTRA field.
  static std::vector<std::pair<double, double>> Centres() {
    return {{100, 100}, {280, 100}, {460, 100}, {100, 280}, {280, 280}};
  }

  void SetUp() override {
    FullFrameRun::SetUp();
    const TSimulatedPair& p = Pair();
    intra_ = CreateImage(kFieldWidth, kFieldHeight, 20.0);
    extra_ = CreateImage(kFieldWidth, kFieldHeight, 20.0);
    const double c = (p.Intra.Width() - 1) / 2.0;
    for (const auto& [x, y] : Centres()) {
      Paste(intra_, p.Intra, static_cast<int>(x - c), static_cast<int>(y - c));
      // The camera turns the whole field; each disc, turned with it, sits
      // turned about its own centre as the simulation gives it.
      Paste(extra_, p.Extra, static_cast<int>(x - c) + kShiftX, static_cast<int>(y - c) + kShiftY);
    }
    AddGaussianNoise(intra_, 2.0, 11);
    AddGaussianNoise(extra_, 2.0, 12);
    stars_.clear();
    for (const auto& [x, y] : Centres()) stars_.push_back(StarAt(x + 0.4, y - 0.3, 50, kShiftX, kShiftY));
    stars_.push_back(StarAt(460, 280, 50, kShiftX, kShiftY));  // nothing there
    options_.Iterations = 2500;
    options_.ZernikeOrder = 8;
  }

  static void Paste(TDoubleImage& field, const TDoubleImage& image, int left, int top) {
    for (int r = 0; r < image.Height(); ++r)
      for (int k = 0; k < image.Width(); ++k) field[top + r][left + k] += image[r][k];
  }

  TDoubleImage intra_, extra_;
};

TEST_F(FullFrameSimulated, EveryStarGivesTheSphericalAberrationOnTheSORRoad) {
  TRoddierInstrument instrument = Simulation().Instrument;
  Run(intra_, extra_, instrument);
  EXPECT_EQ(statistics_.SelectedCount, 6);
  EXPECT_EQ(statistics_.SolvedCount, 5);
  EXPECT_EQ(statistics_.FailedCount, 1);
  EXPECT_EQ(stars_[5].Status, ffsError);
  EXPECT_THAT(stars_[5].StatusText, HasSubstr("disc"));
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const TFullFrameStar& s = stars_[i];
    ASSERT_EQ(s.Status, ffsSolved) << i << ": " << s.StatusText;
    EXPECT_EQ(s.StatusText, "solved");
    const double spherical = Coefficient(s.Wavefront, 4, 0);
    std::printf("star %d: Z(4,0) %.2f nm (60), RMS %.2f nm, MTF 10/20/40 %.3f %.3f %.3f, disc radius %.2f px\n",
                i + 1, spherical, s.RMSNm, s.MTF10, s.MTF20, s.MTF40, s.Calibration.DiscRadiusPx);
    EXPECT_NEAR(spherical, 60.0, 2.0) << i;
    EXPECT_NEAR(s.Calibration.DiscRadiusPx, 50.0, 1e-9) << i;  // 1000/3 mm x 1.128 mm / 1000 mm / 3.76 um / 2
    worst = std::max(worst, std::fabs(spherical - 60.0));
    EXPECT_TRUE(s.Calibration.DefocusSpecified);
    EXPECT_TRUE(s.Optical.Valid);
    EXPECT_GT(s.MTF10, 0.0);
    EXPECT_GT(s.MTF10, s.MTF40);
    EXPECT_LE(s.MTF10, 1.0);
  }
  const double mean = Coefficient(averaged_, 4, 0);
  std::printf("average Z(4,0) %.2f nm (60), worst star error %.2f nm; field RMS %.2f +- %.3f nm\n", mean, worst,
              statistics_.MeanRMSNm, statistics_.StdDevRMSNm);
  EXPECT_NEAR(mean, 60.0, 2.0);
  EXPECT_NEAR(averaged_.RMSIncluded, statistics_.MeanRMSNm, 0.1 * statistics_.MeanRMSNm);
  EXPECT_GT(statistics_.StdDevRMSNm, 0.0);  // the noise differs from star to star
  EXPECT_LT(statistics_.StdDevRMSNm, 3.0);
  EXPECT_TRUE(mean_.DefocusSpecified);
  EXPECT_NEAR(mean_.DefocusMm, 1.128, 1e-12);
}

// A star of the field is the pair it is alone: one simulated pair with coma
// (which moves the disc's centroid off its centre) and an obstruction, solved
// by the multi-frame engine as a pair of frames, and the same images in two
// fields, found by the detection and matching and solved as a star. The
// disc, the tilt and the other modes must agree.
TEST_F(FullFrameRun, AStarGivesTheFiguresOfTheSamePairSolvedAlone) {
  TPairSimulation sim;
  sim.Instrument.DefocusMm = 2.0;  // discs of 106 px
  sim.Width = sim.Height = 170;
  sim.Obstruction = 0.25;
  sim.Terms = {{4, 0, 60.0}, {2, 2, 25.0}, {3, 1, 15.0}};
  sim.GridProfile = agpFast;
  sim.Subsamples = 2;
  sim.Background = 200;
  sim.ExtraRotated180 = true;
  const TSimulatedPair p = SimulatePair(sim);
  options_.Iterations = 2500;
  options_.ZernikeOrder = 6;
  options_.MaxShiftPx = 40;
  options_.SubPixelStep = 0.05;

  TRoddierFrameArray frames(2);
  for (TRoddierFrame& f : frames) ClearFrame(f);
  frames[0].Kind = rfkIntra;
  frames[0].Image = p.Intra;
  frames[1].Kind = rfkExtra;
  frames[1].Image = p.Extra;
  TMultiFrameOptions alone = DefaultMultiFrameOptions();
  alone.Iterations = options_.Iterations;
  alone.ZernikeOrder = options_.ZernikeOrder;
  alone.SubPixelStep = options_.SubPixelStep;
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  AnalyzeMultipleFrames(frames, sim.Instrument, 1, alone, pairs, combined, 0.0, 0.25, statistics);
  ASSERT_EQ(pairs.size(), 1u);
  ASSERT_TRUE(pairs[0].Accepted) << pairs[0].RejectionReason;
  const TRoddierPairResult& pair = pairs[0];

  // The fields: the EXTRA one shifted as a whole, both with noise of their own
  // (the detection estimates the noise of the background).
  TDoubleImage intra = CreateImage(600, 600, 200.0), extra = CreateImage(600, 600, 200.0);
  for (int r = 0; r < sim.Height; ++r)
    for (int k = 0; k < sim.Width; ++k) {
      intra[211 + r][197 + k] = p.Intra[r][k];
      extra[218 + r][190 + k] = p.Extra[r][k];
    }
  AddGaussianNoise(intra, 0.5, 21);
  AddGaussianNoise(extra, 0.5, 22);
  const TFullFrameDetectionOptions detection = DefaultFullFrameDetectionOptions();
  TFullFrameDetectionArray foundIntra, foundExtra;
  DetectDefocusedStars(intra, detection, foundIntra);
  DetectDefocusedStars(extra, detection, foundExtra);
  double shiftX = 0, shiftY = 0;
  MatchFullFrameStars(foundIntra, foundExtra, 600, 600, detection, stars_, shiftX, shiftY);
  ASSERT_EQ(stars_.size(), 1u);
  stars_[0].Selected = true;
  stars_[0].Status = ffsSelected;
  AnalyzeFullFrameStars(intra, extra, stars_, sim.Instrument, 1, options_, 0.25, averaged_, mean_, statistics_);
  const TFullFrameStar& star = stars_[0];
  ASSERT_EQ(star.Status, ffsSolved) << star.StatusText;

  std::printf("alone: disc %.3f px, tilt %.2f / %.2f nm; star: disc %.3f px, tilt %.2f / %.2f nm\n",
              pair.Calibration.DiscDiameterPx, Coefficient(pair.Wavefront, 1, 1), Coefficient(pair.Wavefront, 1, -1),
              star.Calibration.DiscDiameterPx, Coefficient(star.Wavefront, 1, 1), Coefficient(star.Wavefront, 1, -1));
  EXPECT_NEAR(star.Calibration.DiscDiameterPx, pair.Calibration.DiscDiameterPx,
              0.005 * pair.Calibration.DiscDiameterPx);
  EXPECT_EQ(star.Calibration.DiscRadiusPx, star.Registration.IntraRadius);
  for (int m : {1, -1})
    EXPECT_NEAR(Coefficient(star.Wavefront, 1, m), Coefficient(pair.Wavefront, 1, m), 10.0) << "tilt " << m;
  ASSERT_EQ(star.Wavefront.Zernikes.size(), pair.Wavefront.Zernikes.size());
  for (std::size_t k = 0; k < pair.Wavefront.Zernikes.size(); ++k) {
    const TZernikeCoefficient& z = pair.Wavefront.Zernikes[k];
    if (z.N >= 2) {
      EXPECT_NEAR(star.Wavefront.Zernikes[k].Coefficient, z.Coefficient, 1.0) << z.Name;
    }
  }
  EXPECT_NEAR(star.RMSNm, pair.RMSNm, 0.01 * pair.RMSNm);
  EXPECT_EQ(star.Calibration.DefocusMm, pair.Calibration.DefocusMm);
}

}  // namespace

namespace {

// The DM road on the CPU: the example telescope's small pair (39.9 px discs,
// 40 nm of Z(4,0)) as one star of a field, the EXTRA disc shifted by (5, 3).
class FullFrameDMRoad : public FullFrameRun {
 protected:
  void SetUp() override {
    FullFrameRun::SetUp();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    setenv("RODDIER_FORCE_CPU", "1", 1);
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library there
    options_.Model = mfmDiffraction;
    options_.DM.GridProfile = agpFast;
  }
  void TearDown() override {
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    FullFrameRun::TearDown();
  }
  TTempDir dir_;
};

TEST_F(FullFrameDMRoad, TheStarKeepsItsSphericalAberrationsSign) {
  TPairSimulation sim;
  sim.Terms = {{4, 0, 40.0}};
  sim.GridProfile = agpFast;
  sim.ExtraRotated180 = true;
  const TSimulatedPair p = SimulatePair(sim);
  TDoubleImage intra = CreateImage(260, 200, 10.0), extra = CreateImage(260, 200, 10.0);
  for (int r = 0; r < 128; ++r)
    for (int k = 0; k < 128; ++k) {
      intra[30 + r][60 + k] += p.Intra[r][k];
      extra[33 + r][65 + k] += p.Extra[r][k];
    }
  stars_ = {StarAt(60 + 63.5, 30 + 63.5, 40, 5, 3)};
  Run(intra, extra, sim.Instrument);
  const TFullFrameStar& s = stars_[0];
  ASSERT_EQ(s.Status, ffsSolved) << s.StatusText;
  // The pair kernel's summary belongs to the multi-plane kernel only.
  EXPECT_EQ(s.StatusText, "solved");
  const double spherical = Coefficient(s.Wavefront, 4, 0);
  std::printf("one star on the DM road (CPU): Z(4,0) %.2f nm (40)\n", spherical);
  EXPECT_NEAR(spherical, 40.0, 8.0);
  EXPECT_NEAR(Coefficient(averaged_, 4, 0), spherical, 1e-12);
  EXPECT_TRUE(s.Optical.Valid);
  EXPECT_GT(s.MTF10, s.MTF40);
}

}  // namespace
