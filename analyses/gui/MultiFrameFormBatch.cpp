// The multi-frame window's option lines and frame lines of a set file, and
// its unattended runs: a batch job's frame lines and a test script with its
// log.
#include <QFile>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "GuiSnapshotDriver.h"
#include "LargerAnalysisSetKeys.h"
#include "MultiFrameFormUnit.h"
#include "MultiFrameTexts.h"
#include "OrvoBatchGuard.h"
#include "OrvoError.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"

namespace {

// QString's std::string conversions go through UTF-8 both ways, so a file name with non-ASCII
// letters survives the trip through Q and U.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

std::string Number(double value) { return FloatToStrG(value, 12); }

std::string Flag(bool value) { return value ? "1" : "0"; }

// Keyword before the first blank (trimmed, upper case) and the trimmed rest.
void SplitLine(const QString& line, QString& keyword, QString& argument) {
  // Only a blank separates the two parts: "pair  2" gives PAIR and "2", while a line without a
  // blank becomes the keyword with an empty argument. A line that starts with a blank gets an
  // empty keyword, which matches none of the callers' branches.
  const int blank = line.indexOf(QLatin1Char(' '));
  keyword = (blank < 0 ? line : line.left(blank)).trimmed().toUpper();
  argument = blank < 0 ? QString() : line.mid(blank + 1).trimmed();
}

QStringList ReadScript(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw EOrvoError("Unable to open file \"" + U(path) + "\"");
  QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  // A final newline makes split return one empty string after the last line, and so does an empty
  // file. Dropping it gives "A\nB\n" two lines; further blank lines at the end stay.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // A script saved with Windows line ends would otherwise carry a carriage return at the end of
  // its lines.
  for (QString& line : lines)
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  return lines;
}

void WriteLog(const QString& path, const QStringList& lines) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;  // nowhere left to report it
  for (const QString& line : lines) file.write(line.toUtf8() + '\n');
}

// The result starts with two blanks, the same mark that AppendExceptionLines puts before its
// address line. An exception that is no EOrvoError, or one with an empty trace, gives the "unknown
// address" form.
QString RaisingAddress(const std::exception& e) {
  const auto* own = dynamic_cast<const EOrvoError*>(&e);
  if (!own || own->BackTrace().empty()) return QStringLiteral("  at unknown address");
  return Q("  at " + Trim(OrvoBackTraceLine(own->BackTrace()[0], false)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Option lines

void TMultiFrameForm::ApplySetOptions(const QStringList& lines) {
  // With no option lines the current options, the controls and the status text all stay as they
  // are.
  if (lines.isEmpty()) return;
  std::vector<std::string> options;
  for (const QString& line : lines) options.push_back(U(line));
  // The reader a batch job checks the set with: a refused key keeps the
  // current option, and the window says which.
  TSetKeyReport report;
  ReadMultiFrameSetOptions(options, Options, report);
  std::vector<std::string> problems = report.Errors;
  problems.insert(problems.end(), report.Warnings.begin(), report.Warnings.end());
  if (!problems.empty()) SetStatus(Q("Set options: " + JoinStrings(problems, "; ")));

  // Not ready while the controls take the values: their change handlers
  // would clear a result or ask the DM question.
  struct TReadyAgain {
    bool& Flag;
    // The destructor raises the flag again even when ApplyOptionsToControls throws; otherwise
    // rbModeClick would go on ignoring the user's picks.
    ~TReadyAgain() { Flag = true; }
  } readyAgain{Ready};
  Ready = false;
  ApplyOptionsToControls();
}

void TMultiFrameForm::GetSetOptions(QStringList& lines) {
  // Called before Options is read, so the lines are built from what it leaves there.
  UpdateOptions();
  lines.clear();
  const TMultiFrameOptions& o = Options;
  // Flags are written as 1 or 0, and the pairing and registration modes as the number of their
  // enumerator, so reordering those enumerations would change the meaning of stored lines. The
  // asymmetry threshold is held as a fraction and written in percent: 0.05 becomes 5.
  // ResidualWeights and AllGroups reduce an enumeration to a flag, with 1 for the one value
  // compared here.
  lines << Q(std::string("Model=") + (o.Model == mfmDiffraction ? "DM" : "SOR"))
        << Q("UseRegistration=" + Flag(o.UseRegistration)) << Q("RotateExtra180=" + Flag(o.RotateExtra180))
        << Q("UseMedian=" + Flag(o.UseMedian)) << Q("RobustSigma=" + Number(o.RobustSigmaLimit))
        << Q("MinCorrelation=" + Number(o.MinCorrelation))
        << Q("Pairing=" + IntToStr(static_cast<int>(o.PairingMode)))
        << Q("PairToleranceMm=" + Number(o.PairingToleranceMm))
        << Q("Registration=" + IntToStr(static_cast<int>(o.RegistrationMethod)))
        << Q("AutoModel=" + Flag(o.AutoModelByAsymmetry))
        << Q("AsymmetryThresholdPct=" + Number(100.0 * o.AsymmetryThreshold))
        << Q("RejectInconsistent=" + Flag(o.RejectInconsistentPairs))
        << Q("ResidualWeights=" + Flag(o.CombineWeighting == cwResidual))
        << Q("AllGroups=" + Flag(o.GroupCombination == gcAllGroups));
}

// ---------------------------------------------------------------------------
// Frame lines

void TMultiFrameForm::AddFrameLines(const QStringList& lines) {
  int last = -1;  // the frame the nearest INTRA / EXTRA line loaded; -1: none
  for (const QString& line : lines) {
    QString keyword, argument;
    SplitLine(line, keyword, argument);
    if (keyword == QLatin1String("INTRA") || keyword == QLatin1String("EXTRA")) {
      // AddFileList catches a failed load itself, so the unchanged size of Frames is the sign of
      // it. With two frames before and three after, last becomes 2. After a failure it becomes -1,
      // so that the DEFOCUS or PAIR lines that follow do not alter the frame loaded before.
      const std::size_t before = Frames.size();
      AddFileList(keyword == QLatin1String("INTRA") ? rfkIntra : rfkExtra, QStringList{argument});
      last = Frames.size() > before ? static_cast<int>(Frames.size()) - 1 : -1;
      continue;
    }
    if (last < 0 || last >= static_cast<int>(Frames.size())) continue;
    TRoddierFrame& frame = Frames[static_cast<std::size_t>(last)];
    if (keyword == QLatin1String("DEFOCUS")) {
      // Zero or unreadable text keeps the default defocus from AddFileList. "-1.5" stores -1.5 as
      // the signed value and 1.5 as the magnitude; the two have to be set together.
      const double dz = ReadFloat(argument, 0.0);
      if (dz != 0.0) {
        frame.SignedDefocusMm = dz;
        frame.DefocusMm = std::fabs(dz);
      }
    } else if (keyword == QLatin1String("PAIR")) {
      // Unreadable or negative numbers become 0.
      frame.PairNumber = std::max(StrToIntDef(U(argument), 0), 0);
    } else if (keyword == QLatin1String("DISC")) {
      // A diameter that is not positive leaves the default that AddFileList assigned.
      const double disc = ReadFloat(argument, 0.0);
      if (disc > 0.0) frame.DiscDiameterPx = disc;
    } else if (keyword == QLatin1String("DISABLED")) {
      frame.Enabled = false;
    }
  }
  // AddFileList has refreshed the grid already, but before the detail lines changed the frame.
  RefreshGrid();
}

// ---------------------------------------------------------------------------
// Batch and test runs

void TMultiFrameForm::StartBatch(const QStringList& lines) {
  // A non-null BatchLines is what sends TestTimerTimer down its batch branch. The work starts from
  // the timer, after this call has returned. TestLog is created here because its presence makes
  // AddFileList and btnAnalyzeClick log their errors instead of opening a message box that nobody
  // would answer.
  BatchLines = std::make_unique<QStringList>(lines);
  BatchSummary.clear();
  TestLog = std::make_unique<QStringList>();
  TestTimer->setInterval(300);
  // The unique connection keeps a second start from attaching the slot twice, which would run the
  // job twice per tick.
  connect(TestTimer, &QTimer::timeout, this, &TMultiFrameForm::TestTimerTimer, Qt::UniqueConnection);
  TestTimer->start();
}

void TMultiFrameForm::StartTest(const QString& scriptPath) {
  // The script is read when the timer fires, not here, so a script that cannot be opened ends up
  // as a TEST ERROR in the result file.
  TestScriptPath = scriptPath;
  TestLog = std::make_unique<QStringList>();
  TestTimer->setInterval(500);
  connect(TestTimer, &QTimer::timeout, this, &TMultiFrameForm::TestTimerTimer, Qt::UniqueConnection);
  TestTimer->start();
}

// Replaces the exception line by the pairs' own reasons, but only if pairs were formed and none
// was accepted. Two rejected pairs give "no valid pair: pair 1: reason; pair 2: reason".
QString TMultiFrameForm::NoValidPairText(const QString& exceptionLine) const {
  if (PairResults.empty()) return exceptionLine;
  for (const TRoddierPairResult& pair : PairResults)
    if (pair.Accepted) return exceptionLine;
  std::string text = "no valid pair:";
  for (std::size_t k = 0; k < PairResults.size(); ++k)
    text += Format("%s pair %d: %s", k == 0 ? "" : ";", static_cast<int>(k + 1), PairResults[k].RejectionReason);
  return Q(text);
}

void TMultiFrameForm::TestTimerTimer() {
  // Makes the timer fire once. btnAnalyzeClick processes events, so a running timer could enter
  // this method again in the middle of the analysis.
  TestTimer->stop();
  if (!TestLog) TestLog = std::make_unique<QStringList>();
  QStringList& log = *TestLog;

  if (BatchLines) {
    try {
      AddFrameLines(*BatchLines);
      // Without frames btnAnalyzeClick would open its "Add at least one" message and hold up the
      // unattended run.
      if (!Frames.empty()) btnAnalyzeClick();
    } catch (const std::exception& e) {
      log << QStringLiteral("ERROR ") + QString::fromUtf8(e.what());
    } catch (...) {
      log << QStringLiteral("ERROR unknown exception");
    }
    // Collected whether or not there is a result, since the analysis can succeed on the remaining
    // images. mid(10) cuts "LOAD ERROR" but keeps the blank after it: "LOAD ERROR a.fits: bad"
    // becomes "image not loaded: a.fits: bad".
    LoadErrorSummary.clear();
    for (const QString& line : log) {
      if (!line.startsWith(QLatin1String("LOAD ERROR"))) continue;
      if (!LoadErrorSummary.isEmpty()) LoadErrorSummary += QStringLiteral(" | ");
      LoadErrorSummary += QStringLiteral("image not loaded:") + line.mid(10);
    }
    if (!HasResult) {
      // The summary gives the user's reason; a back trace goes to the
      // program's log (standard error) only.
      QStringList summary;
      bool traced = false;
      for (const QString& line : log) {
        // Two leading blanks mark a trace line. It stays out of the summary, but it causes the
        // whole log to be printed below.
        if (line.startsWith(QLatin1String("  "))) {
          traced = true;
          continue;
        }
        summary << (line.startsWith(QLatin1String("EXCEPTION ")) ? NoValidPairText(line) : line);
      }
      if (traced) {
        std::fprintf(stderr, "OrvoRoddier: multi-frame analysis failed\n%s\n", U(log.join(QLatin1Char('\n'))).c_str());
        std::fflush(stderr);
      }
      QString text = summary.join(QLatin1Char('\n')).trimmed();
      if (text.isEmpty()) text = QStringLiteral("MultiFrame: no result");
      // The pair goes first: with the single characters replaced before it, one Windows line end
      // would turn into two separators. The summary ends up as one line.
      text.replace(QLatin1String("\r\n"), QLatin1String(" | "));
      text.replace(QLatin1Char('\r'), QLatin1String(" | "));
      text.replace(QLatin1Char('\n'), QLatin1String(" | "));
      BatchSummary = text;
    }
    done(HasResult ? QDialog::Accepted : QDialog::Rejected);
    return;
  }

  try {
    // The folder is just remembered here, so the snapshot is taken after the analysis wherever
    // SNAPSHOT stands in the script; a later SNAPSHOT line replaces an earlier one.
    QString snapshotFolder;
    for (const QString& line : ReadScript(TestScriptPath)) {
      QString keyword, argument;
      SplitLine(line, keyword, argument);
      if (keyword == QLatin1String("INTRA")) {
        AddFileList(rfkIntra, QStringList{argument});
      } else if (keyword == QLatin1String("EXTRA")) {
        AddFileList(rfkExtra, QStringList{argument});
      } else if (keyword == QLatin1String("MODEL")) {
        if (argument.toUpper() == QLatin1String("DM")) {
          // Setting the index from code runs no handler: the question comes
          // from the explicit call, as a user's pick would bring it.
          rbMode->SetItemIndex(1);
          rbModeClick();
        }
      } else if (keyword == QLatin1String("SNAPSHOT")) {
        snapshotFolder = argument;
      } else if (keyword == QLatin1String("REMOVE")) {
        const int n = StrToIntDef(U(argument), 0);
        // The script counts frames from 1 and the grid's data rows from 0. A number out of range
        // removes nothing, yet the log line below is still written.
        if (n >= 1 && n <= static_cast<int>(Frames.size())) {
          StringGridFrames->setCurrentCell(n - 1, 0);
          btnRemoveClick();
        }
        // Column 2 holds the file name. The item is null when the grid shows its emptied row, and
        // the log then gets an empty name.
        const QTableWidgetItem* file = StringGridFrames->item(0, 2);
        // The header row counts as the grid's first row.
        log << Q(Format("after REMOVE %d: %d frames, grid rows %d, row 1 file \"%s\"", n,
                        static_cast<int>(Frames.size()), StringGridFrames->rowCount() + 1,
                        file ? U(file->text()) : std::string()));
      }
    }
    log << Q(Format("%d frames", static_cast<int>(Frames.size())));
    if (!Frames.empty()) btnAnalyzeClick();
    // An analysis that failed has already put its EXCEPTION lines into the same log.
    if (HasResult) log << Q("RESULT " + MultiFrameStatisticsText(Statistics));
    if (!snapshotFolder.isEmpty()) {
      TGuiSnapshotDriver driver(snapshotFolder);
      driver.SnapshotForm(this, QStringLiteral("MultiFrameResult"));
      driver.Finish();
    }
  } catch (const std::exception& e) {
    log << Q("TEST ERROR " + OrvoExceptionClassName(e) + ": " + e.what()) << RaisingAddress(e);
  } catch (...) {
    log << QStringLiteral("TEST ERROR unknown exception") << QStringLiteral("  at unknown address");
  }
  // Written after the handlers, so an aborted script still leaves a log with the lines gathered up
  // to the error.
  WriteLog(TestScriptPath + QStringLiteral(".result.txt"), log);
  done(HasResult ? QDialog::Accepted : QDialog::Rejected);
}
