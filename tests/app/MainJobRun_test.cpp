// The built program run as a subprocess, standing in for the control
// application: switches in, exit code, "result.ini" and "status.ini" out.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTabWidget>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "FitsFixtures.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "MultiPlaneSets.h"
#include "OrvoContract.h"
#include "OrvoImage.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

QString Q(const std::string& text) { return QString::fromStdString(text); }

class JobRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }

  void Start(QProcess& process, const QStringList& args, const QString& program = QStringLiteral(ORVO_PROGRAM_FILE)) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("ORVO_CONFIG_DIR", Q(config_.Path()));
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_GPU_PRECISION", "RODDIER_TEST_AUTOQUIT"}) e.remove(v);
    e.insert("RODDIER_FORCE_CPU", "1");
    process.setProcessEnvironment(e);
    process.start(program, args);
    ASSERT_TRUE(process.waitForStarted(10000));
  }

  // Waits for the end: the exit code, -1 when the program crashed, was
  // killed or hung.
  int Finish(QProcess& process) {
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished(5000);
      return -1;
    }
    errors_ = QString::fromUtf8(process.readAllStandardError()).toStdString();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  // Runs to its end; returns the exit code (-1 when it crashed or hung).
  int Run(const QStringList& args) {
    QProcess process;
    Start(process, args);
    return Finish(process);
  }

  QStringList Job(const std::string& set) const {
    return {Q("--job=" + set), Q("--out=" + out_.Path()), QStringLiteral("--batch")};
  }

  TOrvoContractResult Result() const {
    TOrvoContractResult result;
    EXPECT_TRUE(OrvoReadContractResult(out_.Path(), result)) << "result.ini missing";
    return result;
  }
  std::string Phase() const { return TOrvoIniFile(out_.File("status.ini")).ReadString("Status", "Phase", ""); }

  // A pair set of two synthetic disc images in the set folder.
  std::string PairSet(const std::string& name, const std::string& extra = "") {
    for (const char* image : {"intra.fits", "extra.fits"}) {
      TSyntheticDisc disc;
      disc.Width = disc.Height = 96;
      disc.CenterX = disc.CenterY = 47.5;
      disc.Radius = 30;
      EXPECT_TRUE(WriteFitsImage(sets_.File(image), MakeSyntheticDisc(disc)));
    }
    const std::string set = sets_.File(name);
    WriteWholeFile(set, extra + "[Images]\nCount=2\n[Image1]\nFile=intra.fits\nSide=intra\n"
                                "[Image2]\nFile=extra.fits\nSide=extra\n");
    return set;
  }

  TTempDir config_, out_, sets_;
  std::string errors_;
};

// The shipped sample pair, copied into the set folder with its set; Edit
// changes the set's text.
std::string SampleSet(const TTempDir& folder, const std::function<void(std::string&)>& edit = {}) {
  const std::string samples = std::string(std::getenv("ORVO_SOURCE_DIR")) + "/samples/";
  for (const char* file : {"INTRA_sample.fits", "EXTRA_sample.fits"})
    std::filesystem::copy_file(samples + file, folder.File(file), std::filesystem::copy_options::overwrite_existing);
  std::string text = ReadWholeFile(samples + "sample.roddierset");
  if (edit) edit(text);
  WriteWholeFile(folder.File("sample.roddierset"), text);
  return folder.File("sample.roddierset");
}

// The RMS in nm about the mean of the pupil pixels of a ".wft" file: the map
// in waves (last row first, 0 outside the pupil), then the pupil ellipse,
// whose radius is the outermost pupil pixel's distance less half a pixel.
double WftRmsNm(const std::string& text, std::int64_t& pixels) {
  std::istringstream in(text);
  int w = 0, h = 0;
  in >> w >> h;
  std::vector<double> values(static_cast<std::size_t>(std::max(w * h, 0)));
  for (double& v : values) in >> v;
  std::string word1, word2;
  double cx = 0, cy = 0, rx = 0, ry = 0, lambda = 0;
  in >> word1 >> word2 >> cx >> cy >> rx >> ry;
  EXPECT_EQ(word1 + " " + word2, "outside ellipse");
  for (std::string key; in >> key;)
    if (key == "Lambda") in >> lambda;
  double sum = 0, sq = 0;
  pixels = 0;
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      const int y = h - 1 - row;
      if (std::hypot(x - cx, y - cy) > rx + 0.5 + 1e-9) continue;
      const double v = values[static_cast<std::size_t>(row) * w + x] * lambda;
      sum += v;
      sq += v * v;
      ++pixels;
    }
  if (pixels == 0) return std::nan("");
  const double mean = sum / pixels;
  return std::sqrt(std::max(sq / pixels - mean * mean, 0.0));
}

// The main path: the batch job on the shipped sample. The sample holds
// 53.9 nm RMS (50 nm of Z(4,0), 20 nm of Z(2,2)) at 20.5 waves: spherical
// aberration strong enough (edge rays moved by 5.5 % of the radius) for the
// plain SOR road to read it 8 % low (50.4 nm), so the road runs its forward
// refinement, which gives 53.3 nm (benchmarks/RoddierAccuracy.cpp, section
// 11, and the guide). The job must give that within 2 % and the Strehl ratio
// of that RMS within 0.01: a fault in the scale, the mask, the mode filter,
// the refinement or the figures moves them further.
TEST_F(JobRun, APairSetGivesItsOutputsAndExitCodeZero) {
  const std::string set = SampleSet(sets_);
  EXPECT_EQ(Run(Job(set)), 0) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_NEAR(result.RmsNm, 53.3, 53.3 * 0.02);
  EXPECT_NEAR(result.Strehl, 0.69, 0.01);
  EXPECT_NEAR(result.Strehl, std::exp(-std::pow(2 * M_PI * result.RmsNm / 550.0, 2)), 1e-8);
  // The wavefront file holds the map the RMS was measured on.
  std::int64_t pixels = 0;
  EXPECT_NEAR(WftRmsNm(ReadWholeFile(out_.File("wavefront.wft")), pixels), result.RmsNm, 1e-4);
  EXPECT_NEAR(static_cast<double>(pixels), M_PI * 59.84 * 59.84, 0.02 * M_PI * 59.84 * 59.84);
  EXPECT_EQ(result.SetPath, set);
  EXPECT_EQ(Phase(), "done");
  EXPECT_TRUE(OrvoFileExists(out_.File("wavefront.wft")));
  EXPECT_THAT(ReadWholeFile(out_.File("protocol.txt")), ::testing::StartsWith("ORVORODDIER - RESULT EXPORT\n"));
  for (const char* picture : {"WAVEFRONT", "INTERFEROGRAM", "PROFILE", "PSF", "RONCHI", "MTF"})
    EXPECT_TRUE(OrvoFileExists(out_.File(std::string("protocol_") + picture + ".png"))) << picture;
  for (const auto& entry : std::filesystem::directory_iterator(out_.Path()))
    EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
}

// A set on the DM road (order 4, fast grid, on the CPU): its RMS is the DM
// result's.
TEST_F(JobRun, ADMSetWritesItsRMS) {
  const std::string set = SampleSet(sets_, [](std::string& text) {
    for (auto [from, to] : {std::pair{"Mode=0", "Mode=1"}, std::pair{"ZernikeOrder=8", "ZernikeOrder=4"},
                            std::pair{"GridProfile=0", "GridProfile=1"}}) {
      ASSERT_NE(text.find(from), std::string::npos) << from;
      text = StringReplaceAll(text, from, to);
    }
  });
  EXPECT_EQ(Run(Job(set)), 0) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_NEAR(result.RmsNm, 53.9, 3.0);  // 50 nm of spherical aberration and 20 nm of astigmatism
  const std::string protocol = ReadWholeFile(out_.File("protocol.txt"));
  EXPECT_THAT(protocol, HasSubstr("DM (diffraction model)"));
  EXPECT_THAT(protocol, HasSubstr("DM search: objective "));
}

// Numbers of two texts compared with a relative tolerance, the rest exactly.
// Lines starting with one of the Skipped prefixes (time stamps) are left out.
std::string CompareNumericText(const std::string& expected, const std::string& actual,
                               const std::vector<std::string>& skipped, double tolerance) {
  auto lines = [&](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      bool skip = false;
      for (const std::string& prefix : skipped) skip = skip || line.rfind(prefix, 0) == 0;
      if (!skip) out.push_back(line);
    }
    return out;
  };
  // A number: an optional sign, digits with an optional fraction, an optional exponent.
  const std::regex number(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  auto split = [&](const std::string& line, std::vector<std::string>& words, std::vector<double>& values) {
    std::string rest;
    auto at = line.cbegin();
    for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it) {
      rest.append(at, line.cbegin() + it->position());
      rest += '#';
      values.push_back(std::strtod(it->str().c_str(), nullptr));
      at = line.cbegin() + it->position() + it->length();
    }
    rest.append(at, line.cend());
    words.push_back(rest);
  };
  const std::vector<std::string> a = lines(expected), b = lines(actual);
  if (a.size() != b.size()) return Format("%d lines expected, %d written", static_cast<int>(a.size()), static_cast<int>(b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::vector<std::string> wa, wb;
    std::vector<double> va, vb;
    split(a[i], wa, va);
    split(b[i], wb, vb);
    bool same = wa == wb && va.size() == vb.size();
    for (std::size_t k = 0; same && k < va.size(); ++k)
      same = std::fabs(va[k] - vb[k]) <= tolerance * std::max(std::fabs(va[k]), std::fabs(vb[k]));
    if (!same) return "line " + std::to_string(i + 1) + ": expected \"" + a[i] + "\", written \"" + b[i] + "\"";
  }
  return "";
}

// The sample job's text outputs against the ones stored when they were last
// meant to change (tests/app/golden/sample_job; ${SET} stands for the set's
// folder): speed work on the FFT service, the views or the Zernike basis must
// not move a number beyond rounding. ORVO_WRITE_GOLDEN=1 stores them anew.
TEST_F(JobRun, TheSampleJobWritesTheStoredOutputs) {
  const std::string set = SampleSet(sets_);
  ASSERT_EQ(Run(Job(set)), 0) << errors_;
  const std::string stored = std::string(std::getenv("ORVO_SOURCE_DIR")) + "/tests/app/golden/sample_job/";
  auto placeholder = [&](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const char* write = std::getenv("ORVO_WRITE_GOLDEN");
  for (const char* name : {"result.ini", "protocol.txt", "wavefront.wft"}) {
    const std::string written = ReadWholeFile(out_.File(name));
    ASSERT_FALSE(written.empty()) << name;
    if (write && std::string(write) == "1") {
      WriteWholeFile(stored + name, placeholder(written, sets_.Path(), "${SET}/"));
      continue;
    }
    const std::string expected = placeholder(ReadWholeFile(stored + name), "${SET}/", sets_.Path());
    EXPECT_EQ(CompareNumericText(expected, written, {"Time=", "Result time:", "  SOR forward correction:"}, 1e-9), "") << name;
  }
}

// A job shows only the page it evaluates on; its pictures still have the
// sizes of their views as the window at its design size lays out their pages,
// here those of a window of this process that analyses the same set and
// visits every page.
TEST_F(JobRun, ThePicturesOfAJobHaveTheSizesOfTheirLaidOutViews) {
  const std::string set = SampleSet(sets_);
  ASSERT_EQ(Run(Job(set)), 0) << errors_;

  setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  {
    TMainForm form;
    form.resize(kMainFormDesignWidth, kMainFormDesignHeight);
    form.show();
    QString error;
    ASSERT_TRUE(form.OpenSetFile(Q(set), error)) << error.toStdString();
    TDialogAnswers answers;
    if (form.cbZarovnat->isChecked()) form.actRegisterExecute();
    form.actSolveResultExecute();
    ASSERT_TRUE(form.HasResult) << form.StatusText().toStdString();
    for (QWidget* page : {form.TabResults, form.TabResult2}) {
      form.PageControl1->setCurrentWidget(page);
      for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
      }
    }
    const std::pair<TImage*, const char*> views[] = {
        {form.ImageWavefront, "WAVEFRONT"}, {form.ImageInterferogram, "INTERFEROGRAM"},
        {form.ImageWavefrontProfile, "PROFILE"}, {form.ImagePSF, "PSF"},
        {form.ImageRonchigram, "RONCHI"}, {form.ImageMTF, "MTF"}};
    for (const auto& [view, name] : views) {
      const QImage picture(Q(out_.File(std::string("protocol_") + name + ".png")));
      EXPECT_NE(picture.size(), QSize(100, 30)) << name;
      // The two plots have an export size of their own, the views their laid-out size.
      const QSize plot = view == form.ImageMTF ? QSize(800, 500) : QSize(800, 300);
      EXPECT_EQ(picture.size(), view == form.ImageMTF || view == form.ImageWavefrontProfile ? plot : view->size())
          << name;
    }
  }
  unsetenv("RODDIER_FORCE_CPU");
  RoddierSettingsInit();
}

TEST_F(JobRun, ABadInstrumentEndsInStateOneWithItsReason) {
  const std::string set = SampleSet(sets_, [](std::string& text) {
    text = StringReplaceAll(text, "ApertureMm=200", "ApertureMm=0");
  });
  EXPECT_EQ(Run(Job(set)), 1) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "failed");
  EXPECT_THAT(result.Warnings, ::testing::StartsWith("Instrument parameters: "));
  EXPECT_EQ(Phase(), "failed");
}

// Set values that are no number, infinite or beyond a plausible bound: the
// job fails with the field's message and never reports "ok".
TEST_F(JobRun, AnUnreadableOrImplausibleInstrumentValueEndsInStateOne) {
  const struct {
    const char* From;
    const char* To;
    const char* Message;
  } cases[] = {
      {"WavelengthNm=550", "WavelengthNm=green", "Wavelength must be from 200 to 20000 nm."},
      {"WavelengthNm=550", "WavelengthNm=1e400", "Wavelength must be from 200 to 20000 nm."},
      {"WavelengthNm=550", "WavelengthNm=-550", "Wavelength must be > 0."},
      {"ApertureMm=200", "ApertureMm=1e300", "Aperture must be > 0 and at most 100000 mm."},
      {"PixelSizeUm=3.76", "PixelSizeUm=3760", "Pixel size must be > 0 and at most 1000 um."},
  };
  for (const auto& c : cases) {
    const std::string set = SampleSet(sets_, [&](std::string& text) { text = StringReplaceAll(text, c.From, c.To); });
    EXPECT_EQ(Run(Job(set)), 1) << c.To << errors_;
    const TOrvoContractResult result = Result();
    EXPECT_EQ(result.Status, "failed") << c.To;
    EXPECT_EQ(result.Warnings, std::string("Instrument parameters: ") + c.Message) << c.To;
    EXPECT_EQ(Phase(), "failed");
  }
}

// An output folder that cannot be written: state 3 at once, with the reason
// on the error output (no status file can be written there).
TEST_F(JobRun, AnOutputFolderThatCannotBeWrittenEndsInStateThreeAtOnce) {
  WriteWholeFile(sets_.File("file"), "");
  const std::string out = sets_.File("file/out/");
  EXPECT_EQ(Run({Q("--job=" + SampleSet(sets_)), Q("--out=" + out), QStringLiteral("--batch")}), 3);
  EXPECT_THAT(errors_, HasSubstr("OrvoRoddier: cannot create the output folder " + out + ": "));
}

// SIGTERM or SIGINT while the job analyses: it stops as on the stop file.
TEST_F(JobRun, ATerminationSignalStopsTheJobAsTheStopFileDoes) {
  for (const int signal : {SIGTERM, SIGINT}) {
    QProcess process;
    Start(process, Job(SampleSet(sets_)));
    QElapsedTimer wait;
    wait.start();
    while (Phase() != "analysing" && wait.elapsed() < 60000 && process.state() == QProcess::Running)
      QThread::msleep(5);
    ASSERT_EQ(Phase(), "analysing") << signal;
    ::kill(static_cast<pid_t>(process.processId()), signal);
    ASSERT_TRUE(process.waitForFinished(120000)) << signal;
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << signal;
    EXPECT_EQ(process.exitCode(), 4) << signal;
    EXPECT_EQ(Result().Status, "stopped") << signal;
    EXPECT_EQ(Phase(), "stopped") << signal;
  }
}

// A file of an earlier job that cannot be removed: the job would write
// beside it, so it ends in state 3 at once, naming the file.
TEST_F(JobRun, AnEarlierOutputThatCannotBeRemovedEndsInStateThree) {
  std::filesystem::create_directories(out_.File("wavefront.wft/inside"));
  EXPECT_EQ(Run(Job(SampleSet(sets_))), 3) << errors_;
  const std::string reason = "cannot remove " + out_.File("wavefront.wft") + ": ";
  EXPECT_THAT(Result().Warnings, StartsWith(reason));
  EXPECT_EQ(Phase(), "failed");
  EXPECT_THAT(errors_, HasSubstr("OrvoRoddier: " + reason));
  EXPECT_FALSE(OrvoFileExists(out_.File("protocol.txt")));
}

TEST_F(JobRun, ABatchJobWithoutAnOutputFolderEndsWellAndWritesNothing) {
  const std::string set = SampleSet(sets_);
  EXPECT_EQ(Run({Q("--job=" + set), QStringLiteral("--batch")}), 0) << errors_;
  EXPECT_THAT(errors_, HasSubstr("no output folder was given"));
  EXPECT_TRUE(std::filesystem::is_empty(out_.Path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sets_.Path()), {}), 3);
}

TEST_F(JobRun, AMissingSetEndsInStateTwo) {
  const std::string set = sets_.File("gone.roddierset");
  EXPECT_EQ(Run(Job(set)), 2) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(result.Warnings, "set not opened: " + set + " (set not found: " + set + ")");
  EXPECT_EQ(result.SetPath, set);
  EXPECT_EQ(result.Module, "OrvoRoddier");
  EXPECT_EQ(Phase(), "failed");
}

TEST_F(JobRun, AStopFileBeforeTheSetIsOpenedEndsInStateFour) {
  WriteWholeFile(out_.File("stop"), "");
  EXPECT_EQ(Run(Job(PairSet("p.roddierset"))), 4) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "stopped");
  EXPECT_EQ(result.Warnings, "");
  EXPECT_EQ(Phase(), "stopped");
}

// A larger analysis that cannot run names why: the multi-frame window's
// summary of the frames that did not load, the multi-plane window's reason.
TEST_F(JobRun, ALargerAnalysisWithoutAResultEndsInStateOneNamingWhy) {
  WriteWholeFile(sets_.File("i.fits"), "x");
  WriteWholeFile(sets_.File("e.fits"), "x");
  const std::string set = sets_.File("mf.roddierset");
  WriteWholeFile(set, "[Set]\nMethod=multiframe\n[Images]\nCount=2\n[Image1]\nFile=i.fits\nSide=intra\n"
                      "[Image2]\nFile=e.fits\nSide=extra\n");
  EXPECT_EQ(Run(Job(set)), 1) << errors_;
  EXPECT_THAT(Result().Warnings, ::testing::StartsWith("LOAD ERROR " + sets_.File("i.fits")));
  EXPECT_THAT(Result().Warnings, HasSubstr(" | LOAD ERROR " + sets_.File("e.fits")));

  WriteWholeFile(set, "[Set]\nMethod=multiplane\n[Images]\nCount=2\n[Image1]\nFile=i.fits\n[Image2]\nFile=e.fits\n");
  EXPECT_EQ(Run(Job(set)), 1) << errors_;
  // The damaged plane by name and what is wrong with it.
  EXPECT_EQ(Result().Warnings, "Multi-plane diffraction: Cannot load " + sets_.File("i.fits") +
                                   ": The file does not contain a supported FITS header or image data.");
  EXPECT_EQ(Phase(), "failed");
}

// A key of the larger analysis that the analysis would not use as it
// stands: the job ends in state 1 before anything is analysed, and its
// Warnings name the key, the value and the allowed range.
TEST_F(JobRun, ABadKeyOfALargerAnalysisEndsInStateOneNamingIt) {
  const struct {
    const char* Method;
    const char* Section;
    const char* Line;
    const char* Allowed;
  } cases[] = {
      {"multiframe", "MultiFrame", "Pairing=99", "an integer from 0 to 2"},
      {"fullframe", "FullFrame", "ThresholdSigma=nan", "a number from 2 to 1000"},
      {"fullframe", "FullFrame", "MaxStars=1e12", "an integer from 1 to 10000"},
      {"fullframe", "FullFrame", "MatchTolerancePx=-5", "a number from 2 to 100000"},
      {"fullframe", "FullFrame", "Separation=inf", "a number from 1 to 100"},
      {"multiplane", "MultiPlaneOptions", "PixelSubsamples=1000000", "an integer from 1 to 16"},
      {"multiplane", "MultiPlaneOptions", "GridSize=-4", "an integer from 0 to 4096 (0: automatic)"},
      {"multiplane", "MultiPlaneOptions", "OutputRadiusPx=1e9",
       "an integer up to 1000 (0: 100 pixels, below 0: no output map)"},
  };
  for (const auto& c : cases) {
    const std::string set =
        PairSet("keys.roddierset", Format("[Set]\nMethod=%s\n[%s]\n%s\n", c.Method, c.Section, c.Line));
    EXPECT_EQ(Run(Job(set)), 1) << c.Line << errors_;
    const TOrvoContractResult result = Result();
    EXPECT_EQ(result.Status, "failed") << c.Line;
    EXPECT_EQ(result.Warnings, Format("[%s] %s: allowed is %s", c.Section, c.Line, c.Allowed));
    EXPECT_EQ(Phase(), "failed") << c.Line;
  }
}

// The instrument of the simulated frames below (200 mm f/5, 3.76 um pixels),
// the defocus left to the frames or the discs, SOR at order 4.
const char* const kSimulatedInstrument =
    "[Instrument]\nApertureMm=200\nFocalLengthMm=1000\nPixelSizeUm=3.76\nWavelengthNm=550\nBinning=1\n"
    "DefocusMm=0\nObstructionPct=0\nDiscDiameterPx=0\n[Solver]\nMode=0\nSORIterations=600\nZernikeOrder=4\n";

// One INTRA and one EXTRA frame that the pair model simulated (1.5 mm each
// side, 60 nm of Z(4,0) and 30 nm of Z(2,2)).
const TSimulatedPair& SimulatedPair() {
  static const TSimulatedPair pair = [] {
    TPairSimulation sim;
    sim.Terms = {{4, 0, 60.0}, {2, 2, 30.0}};
    sim.GridProfile = agpFast;
    sim.Subsamples = 2;
    sim.Background = 10.0;
    sim.NoiseSigma = 1.0;
    sim.ExtraRotated180 = true;  // as the camera records it
    return SimulatePair(sim);
  }();
  return pair;
}

// The pair written as Intra and Extra in Folder; the INTRA file gets the
// given header cards.
void WriteSimulatedPair(const TTempDir& folder, const std::string& intra, const std::string& extra,
                        const std::vector<std::string>& intraCards = {}) {
  ASSERT_TRUE(WriteFitsImage(folder.File(intra), SimulatedPair().Intra, intraCards));
  ASSERT_TRUE(WriteFitsImage(folder.File(extra), SimulatedPair().Extra));
}

// A multi-frame set of the simulated pair.
TEST_F(JobRun, AMultiFrameSetIsSolvedAsABatchJob) {
  WriteSimulatedPair(sets_, "intra1.fits", "extra1.fits");
  const std::string set = sets_.File("mf.roddierset");
  WriteWholeFile(set, std::string("[Set]\nMethod=multiframe\n") + kSimulatedInstrument +
                          "[MultiFrame]\nModel=SOR\nRobustSigma=0.05\n[Images]\nCount=2\n"
                          "[Image1]\nFile=intra1.fits\nSide=intra\nDefocusMm=-1.5\n"
                          "[Image2]\nFile=extra1.fits\nSide=extra\nDefocusMm=1.5\n");
  ASSERT_EQ(Run(Job(set)), 0) << errors_ << Result().Warnings;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_TRUE(std::isfinite(result.RmsNm));
  EXPECT_NEAR(result.RmsNm, std::hypot(60.0, 30.0), 15.0);  // the SOR road reads this small defocus low
  EXPECT_TRUE(std::isnan(result.RmsUncNm));                 // one pair: no spread
  // An old value below the limit the window has always raised it to.
  EXPECT_THAT(result.Warnings,
              HasSubstr("[MultiFrame] RobustSigma=0.05: 0.1 is used (allowed is 0 (no outlier test) or a number "
                        "from 0.1 to 1000)"));
  EXPECT_EQ(Phase(), "done");
  const std::string protocol = ReadWholeFile(out_.File("protocol.txt"));
  EXPECT_THAT(protocol, HasSubstr("\nMultiFrame: 1 of 1 pairs, analysed "));
  EXPECT_THAT(protocol, HasSubstr("\nMULTIFRAME\n"));
  EXPECT_THAT(protocol, HasSubstr("MULTIFRAME PROTOCOL"));
}

// A full-frame set of a small field: three flat discs in each image, the
// EXTRA field moved by (50, 20) px, two stars solved.
std::string FullFrameSet(const TTempDir& folder, int maxStars = 2,
                         const std::function<void(TDoubleImage&)>& spoilExtra = {}) {
  EXPECT_TRUE(WriteFitsImage(folder.File("field_i.fits"), FullFrameField(0, 0, 1)));
  TDoubleImage extra = FullFrameField(50, 20, 2);
  if (spoilExtra) spoilExtra(extra);
  EXPECT_TRUE(WriteFitsImage(folder.File("field_e.fits"), extra));
  const std::string set = folder.File("ff.roddierset");
  WriteWholeFile(set, std::string("[Set]\nMethod=fullframe\n") + kSimulatedInstrument + "[FullFrame]\nMaxStars=" +
                          std::to_string(maxStars) +
                          "\n[Images]\nCount=2\n"
                          "[Image1]\nFile=field_i.fits\nSide=intra\n[Image2]\nFile=field_e.fits\nSide=extra\n");
  return set;
}

TEST_F(JobRun, AFullFrameSetIsSolvedAsABatchJob) {
  const std::string set = FullFrameSet(sets_);
  ASSERT_EQ(Run(Job(set)), 0) << errors_ << Result().Warnings;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_TRUE(std::isfinite(result.RmsNm));
  EXPECT_EQ(Phase(), "done");
  const std::string protocol = ReadWholeFile(out_.File("protocol.txt"));
  EXPECT_THAT(protocol, HasSubstr("\nFullFrame: 2 of 2 selected stars solved (3 candidates), RMS "));
  EXPECT_THAT(protocol, HasSubstr("\nFullFrame images: INTRA " + sets_.File("field_i.fits") + "; EXTRA " +
                                  sets_.File("field_e.fits") + "\n"));
}

// A multi-plane set of three small planes that the forward model simulated
// (50 mm f/5, 3.8 um pixels, at -0.6, 0 and +0.6 mm), fitted to order 4 in
// at most MaxIterations; with a ZeroPlane a fourth plane at +0.3 mm whose
// image holds nothing.
std::string MultiPlaneSet(const TTempDir& folder, int maxIterations = 40, bool zeroPlane = false) {
  static const TCoreFitSet planes = MakeCoreFitSet(40, 0.6, true);
  std::string images;
  int count = 0;
  auto add = [&](const std::string& name, const TDoubleImage& image, double positionMm) {
    const std::string file = name + ".fits";
    EXPECT_TRUE(WriteFitsImage(folder.File(file), image));
    images += Format("[Image%d]\nFile=%s\nUse=1\nPositionMm=%s\nPositionSource=explicit\n", ++count, file,
                     FloatToStr(positionMm));
  };
  for (const TMeasurementPlane& plane : planes.Planes) add(plane.Name, plane.Image, plane.PositionMm);
  if (zeroPlane) add("empty", CreateImage(planes.Planes[0].Image.Width(), planes.Planes[0].Image.Height(), 0.0), 0.3);
  const std::string set = folder.File("mp.roddierset");
  WriteWholeFile(set,
                 "[Set]\nMethod=multiplane\n"
                 "[Instrument]\nApertureMm=50\nFocalLengthMm=250\nPixelSizeUm=3.8\nWavelengthNm=550\nBinning=1\n"
                 "DefocusMm=0\nObstructionPct=0\n"
                 "[MultiPlaneOptions]\nOrder=4\nMaxIterations=" +
                     std::to_string(maxIterations) +
                     "\nOutputRadiusPx=30\nDiscScale=check\n"
                     "ObstructionFromDiscs=check\nPupilShapeFromDiscs=check\nObstructionOffsetFromDiscs=check\n"
                     "[Images]\nCount=" +
                     std::to_string(count) + "\n" + images);
  return set;
}

TEST_F(JobRun, AMultiPlaneSetIsSolvedAsABatchJob) {
  const std::string set = MultiPlaneSet(sets_);
  setenv("RODDIER_MP_GPU", "0", 1);
  const int code = Run(Job(set));
  unsetenv("RODDIER_MP_GPU");
  ASSERT_EQ(code, 0) << errors_ << Result().Warnings;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_TRUE(std::isfinite(result.RmsNm));
  EXPECT_NEAR(result.RmsNm, std::hypot(80.0, 40.0), 6.0);  // Z(4,0) and Z(2,2) of the simulation
  EXPECT_DOUBLE_EQ(result.WavelengthNm, 550);
  EXPECT_EQ(Phase(), "done");
  EXPECT_THAT(ReadWholeFile(out_.File("protocol.txt")), HasSubstr("MULTI-PLANE"));
  // The window's own protocol of the unattended run, beside its task file.
  EXPECT_TRUE(OrvoFileExists(out_.File("multiplane_task.protocol.txt")));
}

TEST_F(JobRun, ABatchJobWithoutAnOutputFolderWritesNothingAndSaysSo) {
  const std::string set = sets_.File("gone.roddierset");
  EXPECT_EQ(Run({Q("--job=" + set), QStringLiteral("--batch")}), 2);
  EXPECT_THAT(errors_, HasSubstr("no output folder was given"));
  EXPECT_TRUE(std::filesystem::is_empty(out_.Path()));
}

// The GUI test hook: pictures, layout and hints of the main window and of
// every dialog in a new folder, then the program ends by itself.
TEST_F(JobRun, TheGuiTestHookCapturesTheWindowAndEachDialogAndEnds) {
  const QString folder = Q(out_.File("gui"));
  setenv("DOVUVIR_EROV_IDA", folder.toUtf8().constData(), 1);
  const int code = Run({});
  unsetenv("DOVUVIR_EROV_IDA");
  ASSERT_EQ(code, 0) << errors_;

  const auto lines = [&](const char* file) {
    QStringList list = Q(ReadWholeFile((folder + "/" + file).toStdString())).split('\n');
    if (!list.isEmpty() && list.last().isEmpty()) list.removeLast();
    return list;
  };
  const QStringList layout = lines("layout.txt");
  ASSERT_FALSE(layout.isEmpty());
  EXPECT_TRUE(layout[0].startsWith("Screen ")) << layout[0].toStdString();
  EXPECT_EQ(layout.filter(QRegularExpression("^HintMain_edDefocusMm: hint window \\d+x\\d+ ")).size(), 1)
      << layout.join('\n').toStdString();
  QStringList dialogs;
  for (const QString& line : layout)
    if (line.startsWith("--- ")) dialogs << line.mid(4);
  EXPECT_EQ(dialogs, (QStringList{"MultiFrame", "FullFrame", "Chromatic", "MultiPlane", "DefocusCalculator",
                                  "ManualDisc", "About", "FrameCalibration"}));

  // A hint report per captured window: a blank line, then its name and caption.
  const QStringList hints = lines("hints.txt");
  QStringList reports;
  for (int i = 1; i < hints.size(); ++i)
    if (hints[i - 1].isEmpty()) reports << hints[i].section(' ', 0, 0);
  for (const char* form : {"MainForm", "MultiFrameForm", "FullFrameForm", "ChromaticForm", "MultiPlaneForm",
                           "DefocusCalculatorForm", "ManualDiskMeasureForm", "About", "FrameCalibrationForm"})
    EXPECT_TRUE(reports.contains(form)) << form << " in " << reports.join(", ").toStdString();

  // Every state of the main window, its hint and each dialog in a picture.
  QStringList pictures{"HintMain_edDefocusMm"};
  for (const char* size : {"design", "small"}) {
    for (int k = 0; k < 4; ++k) pictures << QString("Main_%1_PageControl1_%2").arg(size).arg(k);
    for (int k = 0; k < 3; ++k) pictures << QString("Main_%1_pgSettings_%2").arg(size).arg(k);
  }
  for (const QString& name : pictures)
    EXPECT_FALSE(QImage(folder + "/" + name + ".png").isNull()) << name.toStdString();
  const QStringList files = QDir(folder).entryList({"*.png"});
  for (const char* form : {"MultiFrameForm", "FullFrameForm", "ChromaticForm", "MultiPlaneForm", "DefocusCalculatorForm",
                           "ManualDiskMeasureForm", "About", "FrameCalibrationForm"})
    EXPECT_FALSE(files.filter(QRegularExpression(QString("^%1_design.*\\.png$").arg(form))).isEmpty()) << form;
}

// The multi-frame test hook: the script of one INTRA and one EXTRA frame of
// the pair model is analysed in the multi-frame window's test mode, with the
// instrument of RODDIER_TEST_INSTRUMENT when it has seven values, and the
// program ends by itself.
TEST_F(JobRun, TheMultiFrameTestHookRunsTheScriptWithTheInstrumentValuesAndEnds) {
  TPairSimulation simulation;  // 200 mm f/5, 3.76 um, 550 nm, 1.5 mm each side
  simulation.Terms = {{4, 0, 30.0}};
  simulation.Background = 10.0;
  simulation.ExtraRotated180 = true;  // as the camera records it
  RoddierSettingsInit();               // the model's settings as the program has them
  const TSimulatedPair pair = SimulatePair(simulation);
  ASSERT_TRUE(WriteFitsImage(sets_.File("intra.fits"), pair.Intra));
  ASSERT_TRUE(WriteFitsImage(sets_.File("extra.fits"), pair.Extra));
  const std::string script = sets_.File("script.txt");
  WriteWholeFile(script, "INTRA " + sets_.File("intra.fits") + "\nEXTRA " + sets_.File("extra.fits") + "\n");

  // Seven values: the analysis takes the entered defocus. Six: the entries
  // keep their design texts (2.9 um pixels, 30 % obstruction, defocus 0 from
  // the disc), which do not describe this pair.
  const struct {
    const char* Instrument;
    bool Entered;
  } cases[] = {{"200;1000;3.76;550;0;0;1.5", true}, {"200;1000;3.76;550;0;0", false}};
  for (const auto& c : cases) {
    std::filesystem::remove(script + ".result.txt");
    setenv("RODDIER_TEST_MULTIFRAME", script.c_str(), 1);
    setenv("RODDIER_TEST_INSTRUMENT", c.Instrument, 1);
    const int code = Run({});
    unsetenv("RODDIER_TEST_MULTIFRAME");
    unsetenv("RODDIER_TEST_INSTRUMENT");
    ASSERT_EQ(code, 0) << c.Instrument << errors_;
    const std::string log = ReadWholeFile(script + ".result.txt");
    EXPECT_THAT(log, StartsWith("2 frames\n")) << c.Instrument;
    if (c.Entered) {
      EXPECT_THAT(log, HasSubstr("2 frames\nRESULT Model: SOR Neumann; pairs: 1 used / 1 total;")) << log;
      EXPECT_THAT(log, HasSubstr("; |defocus| 1.500000 +/- 0.000000 mm;")) << log;
    } else {
      EXPECT_THAT(log, Not(HasSubstr("|defocus| 1.500000"))) << log;
    }
  }
}

// The control application goes while an interactive job runs: the window
// closes at the next watch tick, and a setup job saves its set first.
class ParentDeath : public JobRun {
 protected:
  // Starts the job with a stand-in parent, waits until the set is open, ends
  // the parent and returns the program's exit code; Ms the time it took to
  // close after the parent had gone.
  int RunUntilParentDies(const QStringList& jobArgs, qint64& ms) {
    QProcess parent;
    parent.start(QStringLiteral("sleep"), {QStringLiteral("120")});
    EXPECT_TRUE(parent.waitForStarted(5000));
    QProcess program;
    Start(program, jobArgs + QStringList{QStringLiteral("--parent-pid=%1").arg(parent.processId())});
    QElapsedTimer wait;
    wait.start();
    while (Phase() != "open" && wait.elapsed() < 60000 && program.state() == QProcess::Running) QThread::msleep(20);
    EXPECT_EQ(Phase(), "open");
    parent.kill();
    parent.waitForFinished(5000);  // reaped: its id no longer answers
    QElapsedTimer closing;
    closing.start();
    const bool finished = program.waitForFinished(30000);
    ms = closing.elapsed();
    errors_ = QString::fromUtf8(program.readAllStandardError()).toStdString();
    if (!finished) {
      program.kill();
      program.waitForFinished(5000);
      return -1;
    }
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  }
};

TEST_F(ParentDeath, AnInteractiveJobClosesWithExitCodeZero) {
  qint64 ms = 0;
  EXPECT_EQ(RunUntilParentDies({Q("--job=" + PairSet("p.roddierset")), Q("--out=" + out_.Path())}, ms), 0) << errors_;
  // The watch ticks every 2000 ms; the rest is the program's shut-down.
  EXPECT_LT(ms, 2000 + 3000);
  RecordProperty("CloseAfterParentMs", static_cast<int>(ms));
}

TEST_F(ParentDeath, ASetupJobSavesItsSetWithoutAsking) {
  const std::string set = PairSet("setup.roddierset", "[Instrument]\nApertureMm=250\n[Analyser]\nJob=3\n");
  qint64 ms = 0;
  EXPECT_EQ(RunUntilParentDies({Q("--job=" + set), Q("--out=" + out_.Path()), QStringLiteral("--setup")}, ms), 0)
      << errors_;
  const TOrvoIniFile saved(set);
  EXPECT_EQ(saved.ReadString("Set", "Format", ""), "OrvoRoddierSet");
  EXPECT_EQ(saved.ReadString("Instrument", "ApertureMm", ""), "250");
  EXPECT_EQ(saved.ReadString("Analyser", "Job", ""), "3");
  EXPECT_EQ(saved.ReadString("Image1", "File", ""), "intra.fits");
}

TEST_F(ParentDeath, ASetupJobWhoseSetCannotBeSavedWritesItBeside) {
  const std::string set = PairSet("blocked.roddierset");
  // The save's temporary file cannot be written.
  std::filesystem::create_directories(set + ".tmp/in-the-way");
  qint64 ms = 0;
  EXPECT_EQ(RunUntilParentDies({Q("--job=" + set), Q("--out=" + out_.Path()), QStringLiteral("--setup")}, ms), 0)
      << errors_;
  EXPECT_THAT(errors_, HasSubstr("it was written to " + set + ".recovered"));
  EXPECT_EQ(TOrvoIniFile(set + ".recovered").ReadString("Set", "Format", ""), "OrvoRoddierSet");
  EXPECT_EQ(TOrvoIniFile(set).ReadString("Set", "Format", ""), "");  // the job's set as it was
}

// ---------------------------------------------------------------------------
// However a job ends, the folder the control application reads tells no
// wrong story: it holds no file of an earlier job and no temporary file,
// and its result.ini, when there is one, tells the truth.

const char kOlderMark[] = "older job";

// A job of each kind; Dropped: the same with an input left out or suspect,
// whose reasons the Warnings of its result must name.
struct TJobKind {
  const char* Name;
  std::function<std::string(const TTempDir& folder, bool dropped)> Set;
  std::vector<std::string> DroppedWarnings;
};

void PrintTo(const TJobKind& kind, std::ostream* os) { *os << kind.Name; }

std::string PairJobSet(const TTempDir& folder, bool dropped) {
  // A header pixel size that fits neither entry: a warning about the input.
  WriteSimulatedPair(folder, "intra.fits", "extra.fits",
                     dropped ? std::vector<std::string>{FitsCard("XPIXSZ", "9.0")} : std::vector<std::string>{});
  const std::string set = folder.File("pair.roddierset");
  WriteWholeFile(set, "[Set]\nMethod=pair\n" + StringReplaceAll(kSimulatedInstrument, "DefocusMm=0", "DefocusMm=1.5") +
                          "[Images]\nCount=2\n[Image1]\nFile=intra.fits\nSide=intra\n"
                          "[Image2]\nFile=extra.fits\nSide=extra\n");
  return set;
}

std::string MultiFrameJobSet(const TTempDir& folder, bool dropped) {
  WriteSimulatedPair(folder, "intra1.fits", "extra1.fits",
                     dropped ? std::vector<std::string>{FitsCard("XPIXSZ", "9.0")} : std::vector<std::string>{});
  std::string images = "[Image1]\nFile=intra1.fits\nSide=intra\nDefocusMm=-1.5\n"
                       "[Image2]\nFile=extra1.fits\nSide=extra\nDefocusMm=1.5\n";
  if (dropped) {
    // A second pair whose EXTRA frame holds nothing: it fails, the first stays.
    WriteSimulatedPair(folder, "intra2.fits", "extra2.fits");
    const TDoubleImage& like = SimulatedPair().Extra;
    EXPECT_TRUE(WriteFitsImage(folder.File("extra2.fits"), CreateImage(like.Width(), like.Height(), 0.0)));
    images += "[Image3]\nFile=intra2.fits\nSide=intra\nDefocusMm=-1.5\n"
              "[Image4]\nFile=extra2.fits\nSide=extra\nDefocusMm=1.5\n";
  }
  const std::string set = folder.File("mf.roddierset");
  WriteWholeFile(set, std::string("[Set]\nMethod=multiframe\n") + kSimulatedInstrument + "[MultiFrame]\nModel=SOR\n" +
                          "[Images]\nCount=" + (dropped ? "4" : "2") + "\n" + images);
  return set;
}

std::string FullFrameJobSet(const TTempDir& folder, bool dropped) {
  if (!dropped) return FullFrameSet(folder);
  // Three stars selected, the third with a block of undefined pixels in its
  // EXTRA disc: it cannot be solved.
  return FullFrameSet(folder, 3, [](TDoubleImage& extra) {
    for (int y = 114; y < 126; ++y)
      for (int x = 284; x < 296; ++x) extra[y][x] = std::nan("");
  });
}

std::string MultiPlaneJobSet(const TTempDir& folder, bool dropped) { return MultiPlaneSet(folder, 40, dropped); }

class JobFolder : public JobRun {
 protected:
  void SetUp() override {
    setenv("RODDIER_MP_GPU", "0", 1);
    PlantOlderResult(out_.Path());
  }
  void TearDown() override { unsetenv("RODDIER_MP_GPU"); }

  // Every file a job writes as a complete earlier job left it (with All
  // false only the main ones), and two temporary files of one that crashed;
  // beside them a file of the control application's own.
  static void PlantOlderResult(const std::string& dir, bool all = true) {
    const std::vector<std::string> some = {"status.ini", "protocol.txt", "protocol_WAVEFRONT.png", "wavefront.wft"};
    for (const std::string& name : all ? OrvoContractJobFiles() : some)
      WriteWholeFile(dir + name, std::string(kOlderMark) + "\n");
    WriteWholeFile(dir + "result.ini", std::string("[Result]\nContract=1\nModule=OrvoRoddier\nVersion=") + kOlderMark +
                                           "\nStatus=ok\nReliability=HIGH\nWarnings=\nRmsNm=12.5\n\n"
                                           "[Files]\nWft=wavefront.wft\nProtocol=protocol.txt\n");
    for (const char* name : {"result.ini.tmp", "protocol_MTF.png.tmp"}) WriteWholeFile(dir + name, kOlderMark);
    WriteWholeFile(dir + "analyser-notes.txt", "kept\n");
  }

  // FileLimit > 0 caps every file the program writes at that many bytes
  // (RLIMIT_FSIZE): a write beyond it fails as on a full disk.
  void StartJob(QProcess& process, const std::string& set, rlim_t fileLimit = 0) {
    if (fileLimit > 0) {
      process.setChildProcessModifier([fileLimit] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the program
        const struct rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
    }
    Start(process, Job(set));
  }

  int Percent() const { return TOrvoIniFile(out_.File("status.ini")).ReadInteger("Status", "Percent", 0); }

  // Waits until the status names one of the phases with at least the
  // percent, or the program has ended; true in the first case.
  bool WaitForPhase(QProcess& process, const std::vector<std::string>& phases, int minPercent = 0) {
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 120000 && process.state() == QProcess::Running) {
      const std::string phase = Phase();
      if (std::find(phases.begin(), phases.end(), phase) != phases.end() && Percent() >= minPercent) return true;
      QThread::msleep(2);
    }
    return false;
  }

  std::vector<std::string> FolderFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_.Path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // No file of the older job and no temporary file; the control
  // application's own file kept.
  void ExpectNoOlderFile(const std::string& what) {
    for (const std::string& name : FolderFiles()) {
      EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) << what << ": " << name;
      if (name != "analyser-notes.txt") {
        EXPECT_THAT(ReadWholeFile(out_.File(name)), Not(HasSubstr(kOlderMark))) << what << ": " << name;
      }
    }
    EXPECT_EQ(ReadWholeFile(out_.File("analyser-notes.txt")), "kept\n") << what;
  }

  // Nothing that could pass for a result: no protocol, picture or wavefront.
  void ExpectNoResultFiles(const std::string& what) {
    for (const std::string& name : OrvoContractResultFiles()) {
      EXPECT_TRUE(name == "result.ini" || !OrvoFileExists(out_.File(name))) << what << ": " << name;
    }
  }

  // The end of a job whose outputs could not be written: state 3, the
  // reason (the file, so its folder, and the system's error) in the status,
  // the result and the error output, nothing of the older job or of a half
  // result, no temporary file.
  void ExpectOutputsNotWritten(int code, const std::string& folder, const std::string& reason, const std::string& what) {
    EXPECT_EQ(code, 3) << what << errors_;
    const TOrvoIniFile status(out_.File("status.ini"));
    EXPECT_EQ(status.ReadString("Status", "Phase", ""), "failed") << what;
    const std::string error = status.ReadString("Status", "Error", "");
    EXPECT_THAT(error, StartsWith("cannot write " + folder)) << what;
    EXPECT_THAT(error, HasSubstr(reason)) << what;
    const TOrvoContractResult result = Result();
    EXPECT_EQ(result.Status, "failed") << what;
    EXPECT_EQ(result.Warnings, error) << what;
    EXPECT_THAT(errors_, HasSubstr("OrvoRoddier: outputs not written: " + error)) << what;
    ExpectNoOlderFile(what);
    ExpectNoResultFiles(what);
  }
};

class JobOutputs : public JobFolder, public ::testing::WithParamInterface<TJobKind> {};

// A SIGTERM while the job loads or analyses: exit 4, a stopped result and
// nothing else of a result.
TEST_P(JobOutputs, ASignalStopsItWithTheFolderTellingSo) {
  const TJobKind& kind = GetParam();
  for (const char* phase : {"loading", "analysing"}) {
    const std::string what = std::string(kind.Name) + " at " + phase;
    PlantOlderResult(out_.Path());
    QProcess process;
    StartJob(process, kind.Set(sets_, false));
    ASSERT_TRUE(WaitForPhase(process, {phase})) << what << ": " << Phase();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    EXPECT_EQ(Finish(process), 4) << what << errors_;
    const TOrvoContractResult result = Result();
    EXPECT_EQ(result.Status, "stopped") << what;
    EXPECT_EQ(result.Warnings, "") << what;
    EXPECT_EQ(Phase(), "stopped") << what;
    ExpectNoOlderFile(what);
    ExpectNoResultFiles(what);
  }
}

// A SIGKILL while the outputs are written: what is there is this job's, and
// a result.ini only when the job had finished.
TEST_P(JobOutputs, AKillLeavesNothingOfTheOlderJobAndNoTemporaryFile) {
  const TJobKind& kind = GetParam();
  QProcess process;
  StartJob(process, kind.Set(sets_, false));
  ASSERT_TRUE(WaitForPhase(process, {"writing", "done"})) << Phase() << errors_;
  ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
  Finish(process);
  ExpectNoOlderFile(kind.Name);
  if (OrvoFileExists(out_.File("result.ini"))) {
    EXPECT_EQ(Result().Status, "ok");
    EXPECT_EQ(Phase(), "done");
    for (const char* name : {"protocol.txt", "wavefront.wft"}) EXPECT_TRUE(OrvoFileExists(out_.File(name))) << name;
  }
}

// Outputs that cannot be written: exit 3, the reason with the folder in the
// status and the result, and nothing of a half result left.
TEST_P(JobOutputs, AFailedWriteEndsInStateThreeWithItsReason) {
  const TJobKind& kind = GetParam();
  QProcess process;
  StartJob(process, kind.Set(sets_, false), 4096);
  ExpectOutputsNotWritten(Finish(process), out_.Path(), ": File too large", kind.Name);
}

// An input left out or suspect: the result is at most LIMITED, its
// Warnings say why, and the folder holds only files of this job.
TEST_P(JobOutputs, ADroppedInputLimitsTheResultWithItsReason) {
  const TJobKind& kind = GetParam();
  ASSERT_EQ(Run(Job(kind.Set(sets_, true))), 0) << errors_ << Result().Warnings;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "ok");
  EXPECT_THAT(result.Reliability, ::testing::AnyOf("LIMITED", "LOW"));
  for (const std::string& warning : kind.DroppedWarnings) EXPECT_THAT(result.Warnings, HasSubstr(warning));
  ExpectNoOlderFile(kind.Name);
  const std::vector<std::string>& own = OrvoContractJobFiles();
  for (const std::string& name : FolderFiles())
    EXPECT_TRUE(name == "analyser-notes.txt" || std::find(own.begin(), own.end(), name) != own.end()) << name;
}

// A multi-frame job whose every pair fails: the user reads each pair's
// reason; the back trace goes to the log only.
TEST_F(JobRun, AMultiFrameJobWithoutAValidPairNamesEachPairsReason) {
  const TDoubleImage& like = SimulatedPair().Extra;
  std::string images;
  for (int k = 1; k <= 2; ++k) {
    WriteSimulatedPair(sets_, Format("intra%d.fits", k), Format("extra%d.fits", k));
    ASSERT_TRUE(WriteFitsImage(sets_.File(Format("extra%d.fits", k)), CreateImage(like.Width(), like.Height(), 0.0)));
    images += Format("[Image%d]\nFile=intra%d.fits\nSide=intra\nDefocusMm=-1.5\n"
                     "[Image%d]\nFile=extra%d.fits\nSide=extra\nDefocusMm=1.5\n",
                     2 * k - 1, k, 2 * k, k);
  }
  const std::string set = sets_.File("mf.roddierset");
  WriteWholeFile(set, std::string("[Set]\nMethod=multiframe\n") + kSimulatedInstrument + "[MultiFrame]\nModel=SOR\n" +
                          "[Images]\nCount=4\n" + images);
  EXPECT_EQ(Run(Job(set)), 1) << errors_;
  const TOrvoContractResult result = Result();
  EXPECT_EQ(result.Status, "failed");
  EXPECT_THAT(result.Warnings, StartsWith("no valid pair: pair 1: "));
  EXPECT_THAT(result.Warnings, HasSubstr("; pair 2: "));
  EXPECT_THAT(result.Warnings, Not(HasSubstr("$0000")));
  EXPECT_THAT(result.Warnings, Not(HasSubstr("EXCEPTION")));
  EXPECT_THAT(errors_, HasSubstr("EXCEPTION EOrvoError: No valid image pair remains after quality control.\n  at "));
}

// The status follows a multi-plane fit, and a SIGTERM during the fit ends
// the job soon with exit 4. The bound on the reaction is generous (the stop
// reaches the fit within 0.1 s, the fit ends at its next evaluation, the rest
// is the program's end; well under a second here): it checks that the
// signal stops the fit, not how fast the machine is.
TEST_F(JobFolder, ASignalDuringAMultiPlaneFitEndsItSoon) {
  QProcess process;
  StartJob(process, MultiPlaneSet(sets_, 2000));
  ASSERT_TRUE(WaitForPhase(process, {"analysing"}, 40)) << Phase() << " " << Percent() << errors_;
  const int percent = Percent();
  QElapsedTimer reaction;
  reaction.start();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  const int code = Finish(process);
  const qint64 ms = reaction.elapsed();
  EXPECT_EQ(code, 4) << errors_;
  EXPECT_LT(ms, 5000);
  RecordProperty("StopReactionMs", static_cast<int>(ms));
  std::printf("multi-plane fit stopped %d ms after SIGTERM at %d %%\n", static_cast<int>(ms), percent);
  EXPECT_GT(percent, 30);
  EXPECT_EQ(Result().Status, "stopped");
  EXPECT_EQ(Phase(), "stopped");
  // Stopped in the fit, not after it.
  EXPECT_EQ(ReadWholeFile(out_.File("multiplane_task.protocol.txt")), "ERROR: Calculation stopped by the user.");
  ExpectNoOlderFile("multi-plane");
  ExpectNoResultFiles("multi-plane");
}

const TJobKind kJobKinds[] = {
    {"Pair", PairJobSet, {"INTRA: header XPIXSZ=9.000 um matches neither"}},
    {"MultiFrame", MultiFrameJobSet,
     {"intra1.fits: header XPIXSZ=9.000 um matches neither", "pairs used 1 of 2; left out: pair 2 ("}},
    {"FullFrame", FullFrameJobSet, {"1 of 3 selected stars not solved"}},
    {"MultiPlane", MultiPlaneJobSet, {"empty.fits: no star found"}}};

// The output folder on a file system that is full: a 64 KiB tmpfs of the
// job's own, mounted in a mount namespace of its run alone (unshare) and
// copied out when the program has ended; where mounting is not allowed, a
// limit on the size of each file the program writes stands in for it.
TEST_F(JobFolder, AFullDiskEndsInStateThreeWithTheReason) {
  const TTempDir mount, older;
  const bool canMount = QProcess::execute(QStringLiteral("unshare"),
                                          {"--mount", "sh", "-c", Q("mount -t tmpfs -o size=64k orvo-test " + mount.Path())}) == 0;
  RecordProperty("FullDisk", canMount ? "tmpfs" : "file size limit");
  for (const TJobKind& kind : kJobKinds) {
    for (const auto& entry : std::filesystem::directory_iterator(out_.Path())) std::filesystem::remove_all(entry.path());
    QProcess process;
    if (!canMount) {
      PlantOlderResult(out_.Path());
      StartJob(process, kind.Set(sets_, false), 4096);
      ExpectOutputsNotWritten(Finish(process), out_.Path(), ": File too large", kind.Name);
      continue;
    }
    // The older result fills a good part of the small disk.
    for (const auto& entry : std::filesystem::directory_iterator(older.Path())) std::filesystem::remove_all(entry.path());
    PlantOlderResult(older.Path(), false);
    const std::string script =
        "mount -t tmpfs -o size=64k orvo-test \"$1\" && cp -a \"$2.\" \"$1\" || exit 97\n"
        "\"$3\" \"--job=$4\" \"--out=$1\" --batch\ncode=$?\ncp -a \"$1.\" \"$5\"\nexit $code\n";
    Start(process,
          {"--mount", "sh", "-c", Q(script), "sh", Q(mount.Path()), Q(older.Path()), QStringLiteral(ORVO_PROGRAM_FILE),
           Q(kind.Set(sets_, false)), Q(out_.Path())},
          QStringLiteral("unshare"));
    ExpectOutputsNotWritten(Finish(process), mount.Path(), ": No space left on device", kind.Name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JobOutputs, ::testing::ValuesIn(kJobKinds),
    [](const ::testing::TestParamInfo<TJobKind>& info) { return std::string(info.param.Name); });

}  // namespace
