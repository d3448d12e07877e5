/*
 * Exercises the phase profiler on a hand-moved clock, so the expected times are exact numbers
 * instead of measured ones. The profiler keeps its open intervals and counters in global state, so
 * the fixture installs the clock and resets before each test. Tests then open and close phases,
 * move the clock between the calls, and read the totals or the finished report text.
 */
#include "RoddierProfiler.h"

#include <gtest/gtest.h>

#include <regex>

#include "RoddierSettings.h"

namespace {

// Time in milliseconds: adding 30 here lengthens an open interval by 30 ms.
double g_now = 0;
double FakeClock() { return g_now; }

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileSetClockForTesting(&FakeClock);
    g_now = 1000;
    ProfileReset();
  }
  void TearDown() override { ProfileSetClockForTesting(nullptr); }
};

// Preparation is open from 1000 to 1040 and SOR from 1010 to 1040. Self time is the inclusive time
// minus that of the nested phase: 40 - 30 = 10.
TEST_F(Profiler, NestedSelfTimeExcludesInner) {
  ProfileBegin(ppPreparation);
  g_now += 10;
  ProfileBegin(ppSOR);
  g_now += 30;
  ProfileEnd(ppPreparation);  // closes the SOR interval too, at the same time
  EXPECT_EQ(ProfileCount(ppSOR), 1);
  EXPECT_DOUBLE_EQ(ProfileInclusiveMs(ppSOR), 30);
  EXPECT_DOUBLE_EQ(ProfileInclusiveMs(ppPreparation), 40);
  EXPECT_DOUBLE_EQ(ProfileExclusiveMs(ppPreparation), 10);
  EXPECT_TRUE(ProfileHasData());
}

TEST_F(Profiler, UnmatchedEndAndBackwardClock) {
  EXPECT_FALSE(ProfileHasData());
  ProfileEnd(ppFFT);
  EXPECT_FALSE(ProfileHasData());
  ProfileBegin(ppFFT);
  // The interval would last 950 - 1000 = -50 ms; it must count as one run of 0 ms, not reduce the
  // totals.
  g_now -= 50;
  ProfileEnd(ppFFT);
  EXPECT_EQ(ProfileCount(ppFFT), 1);
  EXPECT_EQ(ProfileInclusiveMs(ppFFT), 0);
  EXPECT_EQ(ProfileExclusiveMs(ppFFT), 0);
}

TEST_F(Profiler, SixtyFifthBeginIsIgnored) {
  for (int i = 0; i < 64; ++i) ProfileBegin(ppSOR);
  ProfileBegin(ppPSF);  // the 65th
  // PSF was never opened, so this end finds no match and must leave the 64 SOR intervals open.
  ProfileEnd(ppPSF);
  EXPECT_EQ(ProfileCount(ppPSF), 0);
  ProfileEnd(ppSOR);  // closes only the innermost SOR interval
  EXPECT_EQ(ProfileCount(ppSOR), 1);
  // the 65th of an already open phase closes the open one
  ProfileBegin(ppSOR);
  // 64 are open again, since one was closed and one begun.
  ProfileBegin(ppMTF);  // 65th again: ignored
  ProfileEnd(ppSOR);
  EXPECT_EQ(ProfileCount(ppSOR), 2);
}

TEST_F(Profiler, CountersAndPhaseNames) {
  ProfileNoteFFT(256);
  ProfileNoteFFT(128);
  EXPECT_EQ(ProfileFFTCount(), 2);
  EXPECT_EQ(ProfileMaxFFTGrid(), 256);
  EXPECT_EQ(ProfilePhaseName(ppDrawOther), "Draw interferogram/profile/inputs");
  // A value outside the enumeration falls back to the name of the Preparation phase.
  EXPECT_EQ(ProfilePhaseName(static_cast<TProfilePhase>(99)), "Preparation (pair, mask, calibration)");
}

TEST_F(Profiler, EmptyReportIsExact) {
  std::string report = ProfileReportText("Evaluate", 0);
  // The date and time vary from run to run, so the title is matched by pattern and the rest
  // compared exactly. With a total of 0 the percentage must print as 0.0, not as the result of a
  // division by zero.
  std::regex title(R"(=== Evaluate  \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\) ===\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, title));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(report.substr(m.length(0)),
            "Phase                                     Count   Incl. [ms]    Self [ms]  Self %\n"
            "Sum of self times: 0.00 ms = 0.0 % of total 0.00 ms; unattributed 0.00 ms\n"
            "2D FFT count: 0; maximum FFT grid: 0 x 0\n");
}

TEST_F(Profiler, ReportWithPhasesCacheAndSOR) {
  ProfileBegin(ppCurvature);
  g_now += 25;
  ProfileEnd(ppCurvature);
  ProfileNoteZernikeCache(true);
  ProfileNoteZernikeCache(false);
  ProfileNoteSOR(150, 200);
  SORStopTolerance = 1e-5;
  std::string report = ProfileReportText("T", 100);
  // The tolerance is a global setting, so it goes back to 0 as soon as the report is built.
  SORStopTolerance = 0.0;
  EXPECT_NE(report.find("Curvature difference                          1        25.00        25.00   25.0%\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Sum of self times: 25.00 ms = 25.0 % of total 100.00 ms; unattributed 75.00 ms\n"),
            std::string::npos);
  EXPECT_NE(report.find("Zernike basis cache: 1 hit(s), 1 rebuild(s)\n"), std::string::npos);
  EXPECT_NE(report.find("SOR: 1 run(s), 150 of 200 requested iterations performed (stop tolerance 1E-5)\n"),
            std::string::npos);
}

}  // namespace
