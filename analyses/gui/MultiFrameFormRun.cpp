// The grids of the multi-frame window (frames, pairs, coefficient
// statistics), the in-place edits of the frame grid, the model choice, the
// pairing preview and the analysis run with its messages.
#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <limits>

#include "MultiFrameFormUnit.h"
#include "MultiFrameTexts.h"
#include "OrvoBatchGuard.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "RoddierCore.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string SF(const char* picture, double value) { return SafeFormatFloat(picture, value); }

const char* const kNoResult = "No result yet.";

// Sets the cell's text, creating the item on first use.
void SetCell(QTableWidget* grid, int row, int column, const std::string& text) {
  // Unchanged text is not written again, which spares the grid a change signal and a repaint. A
  // new item passes into the table's ownership, so it is not deleted here.
  QTableWidgetItem* item = grid->item(row, column);
  const QString value = Q(text);
  if (!item) {
    grid->setItem(row, column, new QTableWidgetItem(value));
  } else if (item->text() != value) {
    item->setText(value);
  }
}

void ClearRow(QTableWidget* grid, int row) {
  // takeItem releases the item from the table, so it must be deleted here; for an empty cell it
  // returns null, which delete accepts.
  for (int c = 0; c < grid->columnCount(); ++c) delete grid->takeItem(row, c);
}

// The grid shows Count data rows, at least one (then emptied).
void SetDataRows(QTableWidget* grid, int count) {
  // A count of 3 gives three rows. A count of 0 gives one row, whose old texts must be removed
  // because setRowCount keeps the items of the rows that remain.
  grid->setRowCount(std::max(count, 1));
  if (count == 0) ClearRow(grid, 0);
}

void SetHeaders(QTableWidget* grid, const QStringList& headers) {
  for (int c = 0; c < headers.size(); ++c) {
    // An existing header item is reused, so settings made on it, such as its alignment, stay.
    QTableWidgetItem* item = grid->horizontalHeaderItem(c);
    if (!item) {
      grid->setHorizontalHeaderItem(c, new QTableWidgetItem(headers[c]));
    } else if (item->text() != headers[c]) {
      item->setText(headers[c]);
    }
  }
}

std::string FrameFileName(const TRoddierFrameArray& frames, std::int32_t index) {
  // A pair index outside the list gives an empty name instead of a read beyond the array.
  if (index < 0 || index >= static_cast<std::int32_t>(frames.size())) return {};
  return ExtractFileName(frames[static_cast<std::size_t>(index)].FileName);
}

// Builds one line of parts joined by semicolons: the verdict first, then the solver, the source of
// each defocus and diameter, and the corrections. Warnings come last.
std::string QualityControlText(const TRoddierPairResult& p) {
  std::string text;
  if (p.Accepted) {
    text = "ACCEPTED";
    // A pair solved with SOR shows plain "ACCEPTED". A DM pair adds whether the diffraction step
    // improved on the SOR result or kept it.
    if (p.ModelUsed == mfmDiffraction)
      text += p.DMDiagnostics.Improved ? Format("; DM improved (%d passes, %d evaluations)", p.DMDiagnostics.Passes,
                                                p.DMDiagnostics.Evaluations)
                                       : std::string("; DM retained SOR result");
  } else {
    text = "REJECTED: " + p.RejectionReason;
  }
  // Without a backend name the iteration count is left out as well.
  if (!p.Backend.empty())
    text += Format("; %s, %d SOR it.%s", p.Backend, p.SORIterations,
                   p.ModelUsed == mfmDiffraction && p.DMDiagnostics.ContextReused ? ", CUDA context reused" : "");
  text += Format("; dz I %s (%s) / E %s (%s) mm; dia. %s/%s", SF("0.0000", p.IntraDefocusMm),
                 DefocusSourceText(p.IntraDefocusSource), SF("0.0000", p.ExtraDefocusMm),
                 DefocusSourceText(p.ExtraDefocusSource), DiameterSourceText(p.IntraDiameterSource),
                 DiameterSourceText(p.ExtraDiameterSource));
  // Exactly 0 stands for no correction, and the part is then omitted.
  if (p.FiniteDistanceCorrection != 0.0)
    text += "; art. star W040 " + SF("0.0", p.FiniteDistanceCorrection) + " nm removed";
  if (!p.Warnings.empty()) text += "; WARNING: " + p.Warnings;
  return text;
}

std::string ModelRegistrationText(const TRoddierPairResult& p) {
  std::string text = Format("%s; %s (%s); %s; shift %s, %s px; centroid-edge %s px; group %d",
                            PairKindText(p.PairKind), MultiFrameModelText(p.ModelUsed), p.ModelChoice,
                            RegistrationMethodText(p.RegistrationMethod), SF("0.00", p.PupilMapping.ShiftX),
                            SF("0.00", p.PupilMapping.ShiftY), SF("0.00", p.PupilMapping.CenterMismatch),
                            p.DefocusGroup);
  // NaN marks a deviation without a value, and its part is left out instead of printing a
  // meaningless number. Present values are fractions: 0.012 prints as 1.20 %.
  if (!std::isnan(p.DiameterRatioDeviation))
    text += Format("; D-ratio dev. %.2f %%", 100.0 * p.DiameterRatioDeviation);
  if (!std::isnan(p.GeometryDeviation)) text += Format("; geometry dev. %.2f %%", 100.0 * p.GeometryDeviation);
  // The weight and the leave-one-out deviation are shown for accepted pairs alone.
  if (p.Accepted) {
    text += "; weight " + SF("0.0000", p.Weight);
    if (!std::isnan(p.LeaveOneOutDeviationNm)) text += Format("; LOO %.3f nm", p.LeaveOneOutDeviationNm);
  }
  return text;
}

// The log lines of an exception, as the batch guard's report gives its back
// trace: the raising address first, then the call stack.
void AppendExceptionLines(QStringList& log, const std::exception& e) {
  // TestTimerTimer recognises this line by "EXCEPTION " and the address line by its two leading
  // blanks, so these prefixes have to stay in step with it.
  log.append(Q("EXCEPTION " + OrvoExceptionClassName(e) + ": " + e.what()));
  const auto* own = dynamic_cast<const EOrvoError*>(&e);
  // Exceptions from the standard library are no EOrvoError and carry no trace, so they get the
  // placeholder address.
  if (!own || own->BackTrace().empty()) {
    log.append(QStringLiteral("  at unknown address"));
    return;
  }
  const std::vector<void*>& trace = own->BackTrace();
  log.append(Q("  at " + Trim(OrvoBackTraceLine(trace[0], false))));
  // Starts at 1 because entry 0 is the raising address printed above.
  for (std::size_t i = 1; i < trace.size(); ++i) log.append(Q(OrvoBackTraceLine(trace[i], true)));
}

// Keeps btnAnalyze disabled and the hourglass up until the run ends, by
// whatever path.
class TRunGuard {
 public:
  // The button must outlive the guard, which keeps just the pointer. Qt stacks override cursors,
  // so the constructor's one push needs exactly one restore.
  explicit TRunGuard(QPushButton* button) : button_(button) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    button_->setEnabled(false);
  }
  ~TRunGuard() {
    button_->setEnabled(true);
    QApplication::restoreOverrideCursor();
  }
  // A copy would restore the cursor a second time and could take down an hourglass set by someone
  // else.
  TRunGuard(const TRunGuard&) = delete;
  TRunGuard& operator=(const TRunGuard&) = delete;

 private:
  QPushButton* button_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Grids

void TMultiFrameForm::RefreshGrid() {
  const bool wasUpdating = Updating;
  // While Updating is set, StringGridFramesEditingDone returns at once, so filling the cells
  // cannot be mistaken for an edit. The restorer below puts the former value back on any exit, an
  // exception included, and keeps the flag up until GridsResize is done.
  Updating = true;
  struct TRestore {
    bool& Flag;
    bool Value;
    ~TRestore() { Flag = Value; }
  } restore{Updating, wasUpdating};
  QTableWidget* grid = StringGridFrames;
  SetHeaders(grid, {QStringLiteral("Use"), QStringLiteral("Type"), QStringLiteral("File"),
                    QStringLiteral("Defocus [mm; +/- opt.; 0=instr.]"), QStringLiteral("Diameter [px; 0=auto]"),
                    QStringLiteral("Dimensions"), QStringLiteral("Status"), QStringLiteral("Pair #"),
                    QStringLiteral("Measured dia. [px]")});
  const int count = static_cast<int>(Frames.size());
  SetDataRows(grid, count);
  for (int r = 0; r < count; ++r) {
    const TRoddierFrame& f = Frames[static_cast<std::size_t>(r)];
    // "NO" is the word StringGridFramesEditingDone compares with when the cell is edited, so the
    // two must match.
    SetCell(grid, r, 0, f.Enabled ? "YES" : "NO");
    SetCell(grid, r, 1, FrameKindText(f.Kind));
    SetCell(grid, r, 2, ExtractFileName(f.FileName));
    // A sign only when one was entered; NaN counts as entered.
    SetCell(grid, r, 3,
            f.SignedDefocusMm != 0.0 ? SF("+0.000000;-0.000000", f.SignedDefocusMm) : SF("0.000000", f.DefocusMm));
    SetCell(grid, r, 4, SF("0.00", f.DiscDiameterPx));
    SetCell(grid, r, 5, Format("%d x %d", f.Image.Width(), f.Image.Height()));
    std::string status = FrameStatusText(f.Status);
    // The detail follows the status after a colon; this is where the "analysis failed" text of
    // MarkFramesError can reach the user.
    if (!f.StatusText.empty()) status += ": " + f.StatusText;
    SetCell(grid, r, 6, status);
    SetCell(grid, r, 7, IntToStr(f.PairNumber));
    // A measured diameter of 0 or NaN fails the comparison and shows "n/a".
    SetCell(grid, r, 8,
            f.MeasuredDiscPx > 0 ? SF("0.00", f.MeasuredDiscPx) + " +/- " + SF("0.00", f.MeasuredDiscSigmaPx)
                                 : std::string("n/a"));
  }
  GridsResize();
}

void TMultiFrameForm::RefreshPairs() {
  QTableWidget* grid = GridPairs;
  SetHeaders(grid, {QStringLiteral("Pair"), QStringLiteral("INTRA"), QStringLiteral("EXTRA"),
                    QStringLiteral("|defocus| [mm]"), QStringLiteral("INTRA dia."), QStringLiteral("EXTRA dia."),
                    QStringLiteral("Correlation"), QStringLiteral("RMS [nm]"), QStringLiteral("PV [nm]"),
                    QStringLiteral("Map dev. [nm]"), QStringLiteral("Quality control"), QStringLiteral("Asym. [%]"),
                    QStringLiteral("Scale I / E"), QStringLiteral("Model, registration, consistency")});
  const int count = static_cast<int>(PairResults.size());
  SetDataRows(grid, count);
  if (count == 0) return;
  for (int r = 0; r < count; ++r) {
    const TRoddierPairResult& p = PairResults[static_cast<std::size_t>(r)];
    SetCell(grid, r, 0, IntToStr(r + 1));
    // File names are looked up by index at each refresh, so PairResults fits the frame order it
    // was computed with. Adding or removing frames therefore clears the analysis.
    SetCell(grid, r, 1, FrameFileName(Frames, p.IntraIndex));
    SetCell(grid, r, 2, FrameFileName(Frames, p.ExtraIndex));
    SetCell(grid, r, 3, SF("0.000000", p.EffectiveDefocusMm));
    SetCell(grid, r, 4, SF("0.00", p.IntraDiscPx));
    SetCell(grid, r, 5, SF("0.00", p.ExtraDiscPx));
    // A pair that was not registered has no correlation to show; "n/a" keeps it apart from a
    // measured 0.
    SetCell(grid, r, 6, p.Registered ? SF("0.0000", p.Correlation) : std::string("n/a"));
    SetCell(grid, r, 7, SF("0.000", p.RMSNm));
    SetCell(grid, r, 8, SF("0.000", p.PVNm));
    SetCell(grid, r, 9, SF("0.000", p.DeviationFromCombinedNm));
    SetCell(grid, r, 10, QualityControlText(p));
    // Held as a fraction and shown in percent: 0.034 becomes 3.40.
    SetCell(grid, r, 11, SF("0.00", 100.0 * p.Asymmetry));
    SetCell(grid, r, 12, SF("0.0000", p.IntraScale) + " / " + SF("0.0000", p.ExtraScale));
    SetCell(grid, r, 13, ModelRegistrationText(p));
  }
  GridsResize();
}

void TMultiFrameForm::RefreshStatistics() {
  QTableWidget* grid = GridStatistics;
  SetHeaders(grid, {QStringLiteral("n"), QStringLiteral("m"), QStringLiteral("Aberration"),
                    QStringLiteral("Median [nm]"), QStringLiteral("Mean [nm]"), QStringLiteral("SD [nm]"),
                    QStringLiteral("SEM [nm]"), QStringLiteral("Min [nm]"), QStringLiteral("Max [nm]"),
                    QStringLiteral("Combined [nm]"), QStringLiteral("95% CI [nm]"),
                    QStringLiteral("Group spread [nm]")});
  // Empties the grid, the summary and the protocol together, so no number of an earlier run stays
  // on view.
  if (!HasResult) {
    SetDataRows(grid, 0);
    SetResultSummary(QLatin1String(kNoResult));
    MemoProtocol->clear();
    return;
  }
  SetResultSummary(Q(MultiFrameStatisticsText(Statistics)));
  // Its tables in columns of blanks: tab stops do not line a long pair label
  // up with the header.
  MemoProtocol->setPlainText(Q(TabTablesAligned(MultiFrameProtocolText(Statistics))));
  const int count = static_cast<int>(Statistics.Coefficients.size());
  SetDataRows(grid, count);
  for (int r = 0; r < count; ++r) {
    const TCoefficientStatistics& c = Statistics.Coefficients[static_cast<std::size_t>(r)];
    SetCell(grid, r, 0, IntToStr(c.N));
    SetCell(grid, r, 1, IntToStr(c.M));
    SetCell(grid, r, 2, c.Name);
    SetCell(grid, r, 3, SF("0.000", c.Median));
    SetCell(grid, r, 4, SF("0.000", c.Mean));
    SetCell(grid, r, 5, SF("0.000", c.StdDev));
    SetCell(grid, r, 6, SF("0.000", c.StdError));
    SetCell(grid, r, 7, SF("0.000", c.Min));
    SetCell(grid, r, 8, SF("0.000", c.Max));
    SetCell(grid, r, 9, SF("0.000", c.Combined));
    SetCell(grid, r, 10, SF("0.000", c.HalfWidth95));
    // "-" means the group spread was not tested for drift, which differs from a tested value
    // without the DRIFT mark.
    SetCell(grid, r, 11,
            c.DriftTested ? SF("0.000", c.GroupSpread) + (c.DriftFound ? " DRIFT" : "") : std::string("-"));
  }
  GridsResize();
}

// ---------------------------------------------------------------------------
// Edits of the frame grid

void TMultiFrameForm::StringGridFramesEditingDone() {
  if (Updating) return;
  // The signal that leads here is used without its arguments, so the edited cell is taken to be
  // the grid's current one.
  const int index = SelectedFrameIndex();
  if (index < 0) return;
  TRoddierFrame& frame = Frames[static_cast<std::size_t>(index)];
  const int column = StringGridFrames->currentColumn();
  const QTableWidgetItem* item = StringGridFrames->item(index, column);
  const QString text = item ? item->text() : QString();
  // A text that is no number leaves the frame as it was.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (column) {
    case 0:
      // Anything but "NO", in upper or lower case and with blanks around it, enables the frame;
      // that includes an empty cell.
      frame.Enabled = !SameText(Trim(text.toStdString()), "NO");
      break;
    case 3: {
      // Entering 0 is accepted and clears both values, unlike a DEFOCUS line of a set file, where
      // 0 is skipped. "-1.5" stores -1.5 and the magnitude 1.5.
      const double value = ReadFloat(text, nan);
      if (!std::isnan(value)) {
        frame.SignedDefocusMm = value;
        frame.DefocusMm = std::fabs(value);
      }
      break;
    }
    case 4: {
      const double value = ReadFloat(text, nan);
      if (value >= 0) frame.DiscDiameterPx = value;
      break;
    }
    case 7: {
      int value = 0;
      // Text that is no integer leaves the pair number alone, while -3 becomes 0.
      if (TryStrToInt(Trim(text.toStdString()), value)) frame.PairNumber = std::max(value, 0);
      break;
    }
    default:
      break;
  }
  // Runs after an edit that changed nothing too, so even opening and closing a cell editor drops
  // the result. The refresh rewrites the cell from the frame, which replaces rejected text by the
  // stored value.
  ClearAnalysis();
  RefreshGrid();
  RefreshPreview();
}

// ---------------------------------------------------------------------------
// Model, pairing preview and the analysis

void TMultiFrameForm::rbModeClick() {
  // ApplySetOptions lowers Ready while it fills the controls, so loading a set neither asks the
  // question nor clears a result.
  if (!Ready) return;
  // The question appears for DM alone, since the index is tested first. Any answer but Yes puts
  // the choice back to SOR.
  if (rbMode->ItemIndex() == 1 &&
      OrvoMessageDlg(QStringLiteral("Warning"),
                     QStringLiteral(" Warning!\nThe calculation may take a very long time if there are a large "
                                    "number of images.\nDo you want to keep DM mode?"),
                     TMsgDlgType::mtConfirmation, mbYes | mbNo, this) != mrYes)
    rbMode->SetItemIndex(0);
  if (Updating) return;
  ClearAnalysis();
  // Reads the index again, because the answer above may have changed it.
  SetStatus(QStringLiteral("Selected model: ") +
            Q(MultiFrameModelText(rbMode->ItemIndex() == 1 ? mfmDiffraction : mfmSOR)) + QStringLiteral("."));
}

void TMultiFrameForm::btnPreviewPairsClick() {
  if (Frames.empty()) return;
  // The pairing depends on the options, so they are updated before the preview, as btnAnalyzeClick
  // does before a run.
  UpdateOptions();
  std::string text;
  try {
    text = PairingPreviewText(Frames, Instrument, Options, Obstruction);
  } catch (const std::exception& e) {
    // A failure is shown as text in the same tab, without a message box. The results of an earlier
    // analysis are not touched.
    text = std::string("Pairing preview failed: ") + e.what();
  }
  MemoProtocol->setPlainText(Q(text));
  PageControlMain->setCurrentWidget(TabProtocol);
  SetStatus(QStringLiteral("Pairing preview shown in the Protocol tab (nothing was calculated)."));
}

// Runs the analysis in this thread and shows its outcome. Errors derived from std::exception are
// handled here and do not reach the caller, so TestTimerTimer judges success by HasResult and
// reads the reason from TestLog.
void TMultiFrameForm::btnAnalyzeClick() {
  if (Frames.empty()) {
    OrvoMessageDlg(QStringLiteral("Multi-image analysis"), QStringLiteral("Add at least one INTRA and one EXTRA image first."),
                   TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  UpdateOptions();
  // Removes the marks of an earlier run, so that the status column will speak of this one.
  ResetFrameStatus(Frames);
  SetStatus(Q("Calculating with " + MultiFrameModelText(Options.Model) + "..."));
  TRunGuard guard(btnAnalyze);  // disabled before events run, so no second run can start
  // Lets the status text and the disabled button be painted before the analysis blocks the event
  // loop.
  QCoreApplication::processEvents();
  // Cleared before the attempt, so the rejection reasons that NoValidPairText reads after a
  // failure cannot come from an earlier run.
  PairResults.clear();
  CombinedResult = TWavefrontResult{};
  Statistics = TMultiFrameStatistics{};
  try {
    AnalyzeMultipleFrames(Frames, Instrument, DefocusSign, Options, PairResults, CombinedResult, DefaultDiscPx,
                          Obstruction, Statistics);
  } catch (const std::exception& e) {
    HasResult = false;
    const std::string message = e.what();
    // The frames are marked before the grid is refreshed, otherwise the status column would miss
    // the error.
    MarkFramesError(Frames, "analysis failed: " + message);
    RefreshGrid();
    // TestLog exists in batch and test runs, where a message box would wait for an answer.
    if (TestLog) {
      AppendExceptionLines(*TestLog, e);
    } else {
      OrvoMessageDlg(QStringLiteral("Multi-image analysis error"), Q(message), TMsgDlgType::mtError, mbOK, this);
    }
    SetStatus(Q("Analysis failed: " + message));
    return;
  }
  // Must be set before RefreshStatistics, which shows "No result yet." and empties its grid while
  // the flag is false.
  HasResult = true;
  // Goes ahead of RefreshGrid, which copies the frames' status into the cells.
  ApplyAnalysisStatus(Frames, PairResults, Statistics);
  RefreshGrid();
  RefreshPairs();
  RefreshStatistics();
  SetStatus(Q(Format("Finished (%s): %d of %d pairs used; combined map RMS %.3f nm, PV %.3f nm, Strehl %.4f. "
                     "Details on the \"Result and statistics\" page.",
                     MultiFrameModelText(Statistics.Model), Statistics.PairsAccepted, Statistics.PairsFormed,
                     Statistics.CombinedRMSNm, Statistics.CombinedPVNm, Statistics.CombinedStrehl)));
  PageControlMain->setCurrentWidget(TabResults);
}

// Meant to run once per window: connections to lambdas cannot be made unique, so a second call
// would make every click act twice.
void TMultiFrameForm::SetUpFrameAndRunControls() {
  connect(btnAddIntra, &QPushButton::clicked, this, [this] { btnAddIntraClick(); });
  connect(btnAddExtra, &QPushButton::clicked, this, [this] { btnAddExtraClick(); });
  connect(btnRemove, &QPushButton::clicked, this, [this] { btnRemoveClick(); });
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  // toggled, as the check box's click event, also fires for changes by code;
  // CalibrationCheckBoxClicked tells them apart.
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });
  // The signal gives the row first, while StringGridFramesSelectCell takes the column first, so
  // the two are swapped here.
  connect(StringGridFrames, &QTableWidget::currentCellChanged, this, [this](int row, int column, int, int) {
    bool canSelect = true;
    StringGridFramesSelectCell(column, row, canSelect);
  });
  // The end of an in-place edit, also one that changed nothing.
  connect(StringGridFrames->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { StringGridFramesEditingDone(); });
  connect(btnPreviewPairs, &QPushButton::clicked, this, [this] { btnPreviewPairsClick(); });
  connect(btnAnalyze, &QPushButton::clicked, this, [this] { btnAnalyzeClick(); });
  // The quality-control texts wrap inside their capped column: rows as high
  // as their text, so that nothing is cut.
  GridPairs->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // A bold header over the current column would no longer fit its width.
  for (QTableWidget* grid : {StringGridFrames, GridPairs, GridStatistics})
    grid->horizontalHeader()->setHighlightSections(false);
}
