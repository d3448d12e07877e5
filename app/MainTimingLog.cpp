// Profile sessions of the main window and the timing log "RoddierTiming.log",
// and the FFTW wisdom file the window imports at creation and exports at
// destruction.
#include <QCheckBox>
#include <QLabel>

#include <cstdio>
#include <filesystem>

#include "ComplexMathUnit.h"
#include "MainUnit.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierProfiler.h"
#include "RoddierSettings.h"

namespace {

const char* const kTimingLogName = "RoddierTiming.log";

// Empty text stays empty, so an absent part adds no blank line to the block that EndProfileSession
// puts together.
std::string WithLineEnd(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

// Both directions use the same path. For the import, OrvoTakeOverFile is called first with three
// other locations of the same file name; the export skips that step.
std::string TMainForm::WisdomFileName(bool forExport) {
  static const std::string kName = "RoddierFFTW.wisdom";
  const std::string path = OrvoProgramDataDir() + kName;
  if (!forExport)
    OrvoTakeOverFile(path, {OrvoIncludeTrailingSlash(OrvoExeDir()) + kName, OrvoAppConfigDir() + kName,
                            OrvoIncludeTrailingSlash(OrvoLegacyConfigDir("Vendral")) + kName});
  return path;
}

bool TMainForm::TimingLogOn() const { return cbTimingLog->isChecked(); }

std::string TMainForm::TimingLogFileName() { return OrvoProgramDataDir() + kTimingLogName; }

std::string TMainForm::TimingLogFallbackFileName() { return OrvoTempDir() + kTimingLogName; }

// True means that the whole block was written and the file closed without error; any exception
// becomes false. A log that was deleted during the run is started again with its heading, even
// when recreate is false.
bool TMainForm::WriteTimingLog(const std::string& fileName, bool recreate, const std::string& text) {
  try {
    // With an error code the test does not throw for a path it cannot examine; such a path counts
    // as no file and is opened with "wb".
    std::error_code ec;
    const bool append = !recreate && std::filesystem::is_regular_file(fileName, ec);
    FILE* file = std::fopen(fileName.c_str(), append ? "ab" : "wb");
    if (!file) return false;
    std::string block;
    if (!append) {
      block += "OrvoRoddier timing log, started " + FormatNowLocal("yyyy-mm-dd hh:nn:ss") + "\n";
      block += Format("FFTW threads %d (thread library %s), SOR stop tolerance %g", FFTWThreadCount(),
                      FFTWThreadsAvailable() ? "available" : "not available", SORStopTolerance.load()) +
               "\n";
      block += "\n";
    }
    block += text + "\n";
    const bool written = std::fwrite(block.data(), 1, block.size(), file) == block.size();
    // Closed whatever the write returned, so a short write leaves no open handle. Buffered data
    // may reach the disk only here, which is why the close counts towards success.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
  } catch (...) {
    return false;  // the log never stops the work
  }
}

void TMainForm::AppendTimingLog(const QString& text) {
  if (!TimingLogOn()) return;
  // The first block of a run replaces the old log and later ones are appended. The flag is set
  // before the write, so a failed first attempt also counts as the start; the fallback file gets
  // the same recreate value.
  const bool recreate = !TimingLogStarted;
  TimingLogStarted = true;
  const std::string block = text.toStdString();
  if (!WriteTimingLog(TimingLogFileName(), recreate, block))
    WriteTimingLog(TimingLogFallbackFileName(), recreate, block);
}

void TMainForm::cbTimingLogChange() {
  // Switching the log on outside a session drops what was measured before. Inside a session the
  // data stay, because EndProfileSession still reports them.
  if (cbTimingLog->isChecked() && ProfileDepth == 0) ProfileReset();
}

void TMainForm::BeginProfileSession(const QString& label) {
  // Sessions nest, and the outermost one does the work: depth 0 to 1 resets and starts the clock,
  // 1 to 2 just counts. On the way back 2 to 1 returns early and 1 to 0 writes the report under
  // the outer label.
  if (ProfileDepth == 0) {
    // Activity collected between sessions is logged as its own block first, since the reset below
    // would lose it.
    if (ProfileHasData() && TimingLogOn())
      AppendTimingLog(QString::fromStdString(ProfileReportText("Interactive activity since the last calculation", 0)));
    ProfileReset();
    ApplyPerformanceSettings();
    HasDMDiagnostics = false;
    NotesPending = false;
    ProfileLabel = label;
    ProfileStartMs = ProfileClockMs();
  }
  ++ProfileDepth;
}

QString TMainForm::DMTimingText() const {
  const TAdvancedDiagnostics& d = DMDiagnostics;
  // With no evaluations the divisor is 1, which avoids a division by zero; 500 ms over 250
  // evaluations gives 2.00.
  const double perEvaluation = d.ObjectiveMs / (d.Evaluations > 0 ? d.Evaluations : 1);
  return QString::fromStdString(
      Format("DM: grid %d x %d (%s profile, precise grid %d), search %s, start SOR iterations %d\n"
             "DM: passes %d, model evaluations %d, FFT %d, improved %s\n"
             "DM times [ms]: start SOR %.1f, setup %.1f, modes %.1f, search %.1f (objective %.1f = %.2f per "
             "evaluation), final %.1f, total %.1f",
             d.FFTGrid, d.FFTGrid, d.GridProfileText, d.PreciseGrid, d.OptimizerText, d.SORIterations, d.Passes,
             d.Evaluations, d.FFTCount, BoolToStr(d.Improved), d.SORMs, d.SetupMs, d.BasisMs, d.SearchMs,
             d.ObjectiveMs, perEvaluation, d.FinishMs, d.TotalMs) +
      "\n");
}

void TMainForm::EndProfileSession() {
  // An end without a matching begin is ignored, so the depth cannot become negative and upset the
  // next session.
  if (ProfileDepth <= 0) return;
  --ProfileDepth;
  if (ProfileDepth >= 1) return;
  const double elapsed = ProfileClockMs() - ProfileStartMs;
  std::string block = WithLineEnd(ProfileReportText(ProfileLabel.toStdString(), elapsed));
  if (HasDMDiagnostics) block += WithLineEnd(DMTimingText().toStdString());
  // Notes are written just when they were marked pending since the session began; this keeps the
  // notes of an older result out of the block.
  if (NotesPending && !ResultNotes.isEmpty()) {
    block += WithLineEnd(ResultNotes.toStdString());
    if (HasResult) block += WithLineEnd(MapSummaryText().toStdString());
  }
  NotesPending = false;
  if (TimingLogOn()) {
    AppendTimingLog(QString::fromStdString(block));
    SetStatus(StatusText() +
              QString::fromStdString(Format("  [time %.0f ms, see %s]", elapsed, std::string(kTimingLogName))));
  }
  // Leaves the counters empty, so that what follows is collected as interactive activity for the
  // next BeginProfileSession.
  ProfileReset();
}
