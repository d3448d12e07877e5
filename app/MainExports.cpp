// The exports of the stored result: the text export with the pictures of the
// six result views and its protocol PDF, the measurement report PDF and the
// DFTFringe wavefront file; the export base name and the provenance block.
#include <QBuffer>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>

#include <chrono>
#include <string>
#include <vector>

#include "AdvancedResultsUnit.h"
#include "DftFringeExport.h"
#include "DiffractionProtocol.h"
#include "MultiFrameTexts.h"
#include "RoddierAdvancedGpuCache.h"
#include "RowBands.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OpticalAnalysisUnitDraw.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "OrvoProtocolPdf.h"
#include "OrvoText.h"
#include "OrvoZoom.h"
#include "ReportUnit.h"
#include "ResultsUnit.h"
#include "RoddierCalibration.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "WavefrontMapsUnit.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// Trailing blanks and line breaks off.
std::string TrimRight(const std::string& text) {
  // Everything up to the space character counts as blank, control characters included. The cast to
  // unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative and being cut. "a \r\n"
  // shrinks from 4 to 1 and gives "a"; a text of blanks gives an empty one.
  std::size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(0, end);
}

// The folder part of a path with its trailing delimiter; empty without one.
QString FolderOf(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : path.left(slash + 1);
}

// The path with its extension (from the last "." of the name) replaced.
QString ChangeFileExt(const QString& path, const QString& extension) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  // A dot before the last slash belongs to a folder, not to the name: "/run.1/out" has its slash
  // at 6 and its dot at 4, so ".pdf" is appended and the folder stays intact. Without either
  // character both are -1 and the extension is appended too.
  const int dot = path.lastIndexOf(QLatin1Char('.'));
  return (dot > slash ? path.left(dot) : path) + extension;
}

// The file's name without folder and extension.
QString FileStem(const QString& path) {
  // Without a slash lastIndexOf gives -1, and the +1 makes the whole path the name. Just the last
  // extension goes: "M1.a.fit" gives "M1.a". An empty path gives an empty stem, for which the
  // callers have a fallback name.
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? name : name.left(dot);
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// Sizes of the exported plots in pixels: at the protocol's 180 mm a pixel
// is about a quarter of a millimetre, so 8-point labels stay legible.
constexpr int kExportPlotWidth = 800;
constexpr int kExportProfileHeight = 300;
constexpr int kExportMtfHeight = 500;

// The lines of a block that may hold line breaks.
void AddBlock(std::vector<std::string>& lines, const std::string& block) {
  // A block gives at least one line, so an empty block is how the export adds a blank line. A
  // break at the very end gives one more empty line ("a\n" becomes "a" and ""), which is why
  // callers cut it from texts that end in one. A carriage return before the break is dropped.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = block.find('\n', start);
    std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// What every interactive export checks first: a result and a valid
// instrument; false after the box that says which is missing.
bool ReadyToExport(TMainForm& form, const QString& title, const QString& noResult, TRoddierInstrument& instrument) {
  if (!form.HasResult) {
    OrvoMessageDlg(title, noResult, TMsgDlgType::mtInformation, mbOK, &form);
    return false;
  }
  // BuildInstrument also hands out the defocus sign, which the exports do not need. The instrument
  // is meant for use only when this function returns true.
  std::int32_t sign = 1;
  QString reason;
  if (form.BuildInstrument(instrument, sign, reason)) return true;
  OrvoMessageDlg(QStringLiteral("Instrument parameters"), reason, TMsgDlgType::mtError, mbOK, &form);
  return false;
}

// The window's one save dialog set up for an export; the chosen file or
// empty when cancelled.
QString AskSaveFile(TMainForm& form, const QString& title, const QString& filter, const QString& extension,
                    const QString& proposed) {
  // The dialog is shared by the exports, so each of its settings is written again on each call;
  // one left out would still carry the value of the export before.
  TFileDialog& dialog = *form.SaveDialog1;
  dialog.Title = title;
  dialog.Filter = filter;
  dialog.FilterIndex = 1;
  dialog.DefaultExt = extension;
  dialog.FileName = proposed;
  return dialog.Execute(&form) ? dialog.FileName : QString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Base name and provenance

QString TMainForm::BuildExportBaseName() const {
  // The marker is taken off the front once, then each of its three spellings is removed at most
  // once wherever it still stands. "INTRA_M1_INTRA-02.fit" becomes "M1_INTRA-02" and then "M1_02".
  // The 6 is the length of each spelling, so a new one of another length needs its own count. If
  // nothing but blanks is left, the name is "Roddier".
  QString s = FileStem(IntraFileName);
  for (const char* lead : {"INTRA ", "INTRA_", "INTRA-"})
    if (s.startsWith(QLatin1String(lead), Qt::CaseInsensitive)) {
      s.remove(0, 6);
      break;
    }
  for (const char* pattern : {"INTRA ", "INTRA_", "INTRA-"}) {
    const int at = s.indexOf(QLatin1String(pattern), 0, Qt::CaseInsensitive);
    if (at >= 0) s.remove(at, 6);
  }
  const std::string trimmed = Trim(U(s));
  return trimmed.empty() ? QStringLiteral("Roddier") : Q(trimmed);
}

namespace {
// Part found in Text, ASCII letter case ignored.
bool HasText(std::string_view text, std::string_view part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}
}  // namespace

// The relaxation the result's SOR solve used, with the setting that chose it.
std::string TMainForm::RelaxationText() const {
  // Results other than multi-plane ones count as SOR solves; a multi-plane one does so only when
  // its start text names SOR. The negated comparison below also turns away a NaN factor, together
  // with zero and negative ones.
  const bool sor = ResultKind != rkMultiPlane || HasText(MultiPlaneDiagnostics.StartText, "SOR");
  if (!sor || !(ResultSOROmega > 0)) return "none (no SOR solve)";
  return FormatFixed(ResultSOROmega, 4) + " used, setting " + SOROmegaSettingText();
}

// What the GPU context cache did for the result, not only whether it may.
std::string TMainForm::ContextReuseText() const {
  // The setting is read now, while the backend text was stored with the result. The two can differ
  // after the user changes the setting, so each answer names both.
  const std::string setting = std::string("setting ") + (AdvancedCudaContextReuseEnabled() ? "enabled" : "disabled");
  const std::string backend = U(ResultBackend);
  // Tested first because the recorded text proves the reuse, whatever the later tests would
  // conclude from the mode or the source.
  if (HasText(backend, "context reused")) return "a cached GPU context was reused (" + setting + ")";
  // A DM pair solve is recognised by the mode index 1 or by "DM" in the source. A backend text
  // that starts with "multi-plane" rules it out even then.
  const bool dmPair = (ResultModeIndex == 1 || HasText(U(ResultSource), "DM")) &&
                      !StartsText("multi-plane", backend);
  if (!dmPair) return "not applied, no DM pair solve (" + setting + ")";
  // A DM result with no backend recorded is reported as a CPU run, so the last answer is left for
  // a named backend that neither starts with "CPU" nor mentions a reused context.
  if (backend.empty() || StartsText("CPU", backend)) return "not applied, the DM solve ran on the CPU (" + setting + ")";
  return "a new GPU context was made (" + setting + ")";
}

// Mixes two origins: time, source, backend, relaxation and calibration belong to the stored
// result, while mode, solver settings, registration and star correction are read from the window
// as it stands now. Entries changed after the solve therefore show up here with their new values.
QString TMainForm::ProvenanceText() {
  std::vector<std::string> lines;
  lines.push_back("Program version: " + (ProgramVersion.isEmpty() ? std::string("(unknown)") : U(ProgramVersion)));
  lines.push_back("Result time: " + U(ResultTime));
  lines.push_back("Result source: " + U(ResultSource));
  lines.push_back("Compute backend: " + U(ResultBackend));
  lines.push_back("CUDA DM context reuse: " + ContextReuseText());
  lines.push_back(std::string("GPU precision: setting ") +
                  (RoddierGpuRequestedPrecision() == rgpFP64 ? "FP64" : "FP32") + ", used " + RoddierGpuStatusText());
  lines.push_back("Reconstruction mode (main window): " + U(ModeName()));
  // The settings are read and validated before either line is added, so an invalid entry replaces
  // both lines with the reason and the rest of the block is still written.
  try {
    const TChromaticSolverOptions o = BuildSolverSettings();
    lines.push_back(Format("SOR iterations %d, relaxation %s, Zernike order %d, DM passes %d, DM steps %.3f / %.3f "
                           "nm, DM grid %d (0 = auto)",
                           o.SORIterations, RelaxationText(), o.ZernikeOrder, o.DMPasses, o.DMInitialStepNm,
                           o.DMMinStepNm, o.FFTGrid));
    lines.push_back(Format("Removed modes: tilt %s, defocus %s, coma %s, astigmatism %s, spherical %s; "
                           "autocollimation %s; rotate EXTRA 180 %s; defocus sign %d",
                           TrueFalse(o.RemoveTilt), TrueFalse(o.RemoveDefocus), TrueFalse(o.RemoveComa),
                           TrueFalse(o.RemoveAstigmatism), TrueFalse(o.RemoveSpherical), TrueFalse(o.Autocollimation),
                           TrueFalse(o.RotateExtra180), o.DefocusSign));
  } catch (const std::exception& e) {
    lines.push_back(std::string("Solver settings: ") + e.what());
  }
  lines.push_back(std::string("Registration: ") + (cbZarovnat->isChecked() ? "enabled" : "disabled") + ", method " +
                  U(ComboRegMethod->currentText()) + ", sub-pixel step " + U(edSubPixel->text()) + " px");
  if (cbCompensateStar->isChecked())
    lines.push_back("Artificial-star correction: distance " + U(edArtificialStarDistanceM->text()) +
                    " m (not applied in autocollimation)");
  else
    lines.push_back("Artificial-star correction: off");
  // The calibration stored with the result, not the current entries, so these numbers stay those
  // the wavefront was solved with.
  const TRoddierCalibration& c = ResultCalibration;
  lines.push_back(Format("Defocus %.6f mm (%s); disc %.3f px; obstruction %.4f; f/%.4f; effective pixel %.4f um",
                         c.DefocusMm,
                         c.DefocusSpecified ? "specified (frame / instrument)" : "derived from the disc diameter",
                         c.DiscDiameterPx, c.Obstruction, c.FRatio, c.EffectivePixelUm));
  lines.push_back("INTRA: " + U(IntraFileName));
  lines.push_back("EXTRA: " + U(ExtraFileName));
  const TMultiFrameStatistics& m = MultiFrameStats;
  // A pair evaluation resets these statistics, so the block does not carry over from an earlier
  // multi-frame run.
  if (m.PairsFormed >= 1) {
    lines.push_back(Format("MultiFrame: %d of %d pairs, analysed %s, backend(s) %s", m.PairsAccepted, m.PairsFormed,
                           m.AnalysisTime, m.Backends));
    if (!m.GpuFallbackReason.empty()) lines.push_back("MultiFrame GPU not used (every pair): " + m.GpuFallbackReason);
    lines.push_back("MultiFrame options:");
    // The options text may span lines; it goes in as one element, and the join below keeps its
    // breaks.
    lines.push_back(MultiFrameOptionsText(m.Options));
  }
  // Trailing breaks go, so the caller decides about the spacing after the block.
  return Q(TrimRight(JoinStrings(lines, "\n")));
}

// ---------------------------------------------------------------------------
// Text export

namespace {

// The picture as a PNG file written in one step (OrvoWriteCommittedFile):
// no reader finds it half-written, a failure leaves no part of it, and the
// error names the file and the system's reason. Callable from any thread.
void WritePngFile(const QImage& picture, const QString& fileName) {
  // The picture is encoded in memory first, so an encoding failure is found before the target file
  // is touched. Converting to RGB32 drops any transparency.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.convertToFormat(QImage::Format_RGB32).save(&buffer, "PNG"))
    throw EOrvoError("Cannot write the picture " + U(fileName) + ": it cannot be encoded");
  std::string error;
  if (!OrvoWriteCommittedFile(U(fileName), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                              error))
    throw EOrvoError(error);
}

}  // namespace

void TMainForm::SaveImageControlToPng(TImage* control, const QString& fileName) {
  // A missing control, a missing zoom set or an empty picture writes nothing and reports nothing;
  // a picture that exists but cannot be written raises.
  if (!control || !ZoomSet) return;
  const QImage full = ZoomSet->FullPicture(control);
  if (full.isNull() || full.width() <= 0 || full.height() <= 0) return;
  WritePngFile(full, fileName);
}

void TMainForm::WriteResultsFiles(const QString& textFileName, const QString& pictureBase) {
  TRoddierInstrument instrument;
  std::int32_t sign = 1;
  QString reason;
  // Raises instead of showing a box, so the caller chooses how to report it. The check is made
  // here too because this method can be called without ReadyToExport.
  if (!BuildInstrument(instrument, sign, reason)) throw EOrvoError("Instrument parameters: " + U(reason));

  std::vector<std::string> lines;
  // Texts pass through the splitter, so a block of several lines ends up as separate lines with
  // uniform breaks.
  auto add = [&lines](const std::string& block) { AddBlock(lines, block); };
  add("ORVORODDIER - RESULT EXPORT");
  add("");
  add("PROVENANCE (P3.4)");
  add(U(ProvenanceText()));
  add("");
  add("Base name: " + U(BuildExportBaseName()));
  add("INTRA file: " + U(IntraFileName));
  add("EXTRA file: " + U(ExtraFileName));
  add("Mode: " + U(ModeName()));
  add(std::string("Registration enabled: ") + TrueFalse(cbZarovnat->isChecked()));
  add("Displayed map: " + WavefrontMapKindName(DisplayedMapKind()));
  add("");
  add("INSTRUMENT");
  add(Format("Aperture [mm]: %.6f", instrument.ApertureMm));
  add(Format("Focal length [mm]: %.6f", instrument.FocalLengthMm));
  add(Format("Pixel size [um]: %.6f", instrument.PixelSizeUm));
  add(Format("Binning: %.6f", instrument.Binning));
  add(Format("Wavelength [nm]: %.6f", instrument.WavelengthNm));
  // From here to the obstruction the values are the result's calibration; the lines above come
  // from the instrument entries as they are now.
  add(Format("One-side defocus [mm]: %.6f", ResultCalibration.DefocusMm));
  add(Format("Disc diameter [px]: %.6f", ResultCalibration.DiscDiameterPx));
  add(Format("Central obstruction [-]: %.6f", ResultCalibration.Obstruction));
  add("");
  add("RESULTS");
  // A finished pair evaluation clears this flag, so star means do not appear over a pair result.
  if (ShowStarMeans) {
    add("FULLFRAME PER-STAR MEANS (original analysis)");
    add(Format("Solved stars: %d", StarSolvedCount));
    add(Format("Mean star RMS [nm]: %.6f", StarMeanRmsNm));
    add(Format("Mean star PV [nm]: %.6f", StarMeanPvNm));
    add(Format("Mean star SR: %.6f", StarMeanStrehl));
    add("The following map metrics describe the averaged wavefront, not mean star quality.");
  }
  // The figures of the map on display, which depend on the map kind the user has chosen.
  double rms = 0, pv = 0;
  DisplayedRmsPv(rms, pv);
  add(Format("Displayed RMS [nm]: %.6f", rms));
  add(Format("Displayed PV [nm]: %.6f", pv));
  add(Format("Raw RMS [nm] (modal map of all fitted modes except piston, not the dense map): %.6f", StoredResult.RMS));
  add(Format("Filtered RMS [nm]: %.6f", StoredResult.RMSIncluded));
  add(Format("PV [nm]: %.6f", StoredResult.PVIncluded));
  // Computed from the displayed RMS, not from the filtered RMS two lines up, so it changes with
  // the chosen map. The wavelength is the one entered now.
  add(Format("Strehl: %.6f", StrehlFromRMS(rms, instrument.WavelengthNm)));
  add("");
  add("RELIABILITY: " + U(ResultReliabilityText));
  add("");
  add("CALIBRATION");
  add(CalibrationInfoText(ResultCalibration));
  add(Format("Defocus W020 [waves]: %.3f", DefocusW020Waves(ResultCalibration)));
  const std::string lowDefocus = LowDefocusWarningText(ResultCalibration);
  if (!lowDefocus.empty()) add("WARNING: " + lowDefocus);
  if (!CausticWarning.isEmpty()) add("WARNING: " + U(CausticWarning));
  // The findings are those of a pair evaluation; the check on the kind keeps them out of the
  // export of another kind of result.
  if (ResultKind == rkPair)
    for (const TReliabilityFinding& finding : ResultFindings) add("WARNING: " + finding.Reason);
  add("");
  if (!ResultNotes.isEmpty()) {
    // Breaks at the end of the notes are cut and one blank line is added, so the spacing does not
    // depend on how the notes end.
    add(TrimRight(U(ResultNotes)));
    add("");
  }
  add(TrimRight(U(MapSummaryText())));
  add("");
  if (MultiFrameStats.PairsFormed >= 1) {
    add("MULTIFRAME");
    add(MultiFrameStatisticsText(MultiFrameStats));
    add("");
    std::string protocol = MultiFrameProtocolText(MultiFrameStats);
    if (!protocol.empty() && protocol.back() == '\n') protocol.pop_back();  // its lines, not one more
    add(protocol);
  }
  if (ResultKind == rkFullFrame) {
    const TFullFrameStatistics& f = FullFrameStats;
    add(Format("FullFrame: %d of %d selected stars solved (%d candidates), RMS %.3f +/- %.3f nm", f.SolvedCount,
               f.SelectedCount, f.StarCount, f.MeanRMSNm, f.StdDevRMSNm));
    add("FullFrame images: INTRA " + U(ResultFullFrameIntra) + "; EXTRA " + U(ResultFullFrameExtra));
    add("");
  }
  if (ResultKind == rkMultiPlane) {
    add("MULTI-PLANE DIFFRACTION");
    // A protocol that cannot be built must not cost the rest of the export.
    try {
      std::string protocol = DiffractionProtocolText(MultiPlaneTask, MultiPlaneDiagnostics, StoredResult, U(ProgramVersion));
      if (!protocol.empty() && protocol.back() == '\n') protocol.pop_back();  // its lines, not one more
      add(protocol);
    } catch (const std::exception& e) {
      add(std::string("(protocol not available: ") + e.what() + ")");
    }
    add("");
  }
  add("ZERNIKE COEFFICIENTS [nm]");
  add("Use\tn\tm\tName\tValue");
  // Coefficients are listed whether included or not; the Use column tells them apart. The fields
  // are separated by tabs, in the order of the heading line.
  for (const TZernikeCoefficient& z : StoredResult.Zernikes)
    add(Format("%s\t%d\t%d\t%s\t%.6f", TrueFalse(z.Included), z.N, z.M, z.Name, z.Coefficient));

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::string error;
  // The text is committed before a picture is drawn, so a later picture failure raises but leaves
  // the finished text file in place.
  if (!OrvoWriteCommittedFile(U(textFileName), text, error)) throw EOrvoError(error);

  // Views on pages not shown yet, or not since the window changed its size,
  // are laid out and drawn again first.
  UpdatePicturesToLayout();
  // Drawn here in order, then compressed and written on a few threads at
  // once (the same files; the first failure in this order is reported).
  std::vector<std::pair<QImage, QString>> files;
  // This order is the order of drawing and also decides which failure is reported when several
  // pictures fail.
  const std::pair<TImage*, const char*> pictures[] = {
      {ImageWavefront, "_WAVEFRONT.png"}, {ImageInterferogram, "_INTERFEROGRAM.png"},
      {ImageWavefrontProfile, "_PROFILE.png"}, {ImagePSF, "_PSF.png"},
      {ImageRonchigram, "_RONCHI.png"}, {ImageMTF, "_MTF.png"}};
  for (const auto& [image, suffix] : pictures) {
    const QString file = pictureBase + QLatin1String(suffix);
    // The two plots get a size of their own: a strip as wide as the window
    // would shrink in the protocol PDF until its labels could not be read.
    TImage plot;
    // Drawn afresh only when the view itself has a picture, so an empty view does not turn into an
    // exported plot. The plot object is new in each round, and its having a picture afterwards
    // means that this round drew one.
    if (image == ImageWavefrontProfile && image->HasPicture()) {
      plot.resize(kExportPlotWidth, kExportProfileHeight);
      try {
        DrawProfileInto(&plot);
      } catch (const std::exception&) {
        plot.ClearPicture();  // a map the profile refuses: the view's own picture
      }
    } else if (image == ImageMTF && image->HasPicture() && ResultsController && ResultsController->OpticalValid) {
      // The graph is drawn from the controller's optical data, hence the test that they are valid.
      // Otherwise the branch below exports the view's picture at its own size.
      plot.resize(kExportPlotWidth, kExportMtfHeight);
      DrawMTFGraph(ResultsController->Optical, &plot);
    }
    if (plot.HasPicture()) {
      files.emplace_back(plot.Picture(), file);
    } else if (image && ZoomSet) {
      const QImage full = ZoomSet->FullPicture(image);
      // A view without a picture is skipped silently, so fewer than six files may be written.
      if (!full.isNull() && full.width() > 0 && full.height() > 0) files.emplace_back(full, file);
    }
  }
  // One slot for each file, sized before the threads start: each writes to its own element, so no
  // lock is needed.
  std::vector<std::string> failures(files.size());
  ForEachRowBand(static_cast<std::int32_t>(files.size()), 1, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t k = first; k < last; ++k) {
      try {
        // Failures are caught inside the worker and kept as text, because an exception leaving a
        // plain thread would end the program. One failed file also does not stop the others in its
        // band.
        WritePngFile(files[k].first, files[k].second);
      } catch (const std::exception& e) {
        failures[k] = e.what();
      }
    }
  });
  // Looked at after the work on the files has been done, so the pictures that succeeded stay on
  // disk although the export is reported as failed.
  for (const std::string& failure : failures)
    if (!failure.empty()) throw EOrvoError(failure);
}

void TMainForm::ExportResultsToTxtAndImages() {
  TRoddierInstrument instrument;
  if (!ReadyToExport(*this, QStringLiteral("Result export"), QStringLiteral("Wavefront not found. Solve wavefront first."),
                     instrument))
    return;
  const QString base = BuildExportBaseName();
  const QString chosen = AskSaveFile(*this, QStringLiteral("Export to TXT and PNG files"),
                                     QStringLiteral("Text files (*.txt)|*.txt"), QStringLiteral(".txt"),
                                     base + QStringLiteral("_RESULTS.txt"));
  if (chosen.isEmpty()) return;
  try {
    // Taken before the first write, so the pictures of this run are written after it. Moved below
    // WriteResultsFiles, it would be later than the files the search is meant to find.
    const auto since = std::chrono::system_clock::now();
    const QString dir = FolderOf(chosen);
    // The pictures take the base name, whatever the text file is called.
    WriteResultsFiles(chosen, dir + base);
    std::vector<std::string> pictures;
    // The search starts from the base name, as the pictures do, and not from the chosen name. With
    // base "M1" and "/d/run.txt" chosen, the pictures are "/d/M1_PSF.png" and so on, the search
    // gets "/d/M1.txt", and the PDF becomes "/d/run.pdf".
    OrvoProtocolPictures(U(dir + base + QStringLiteral(".txt")), since, pictures);
    std::vector<std::string> lines;
    // The text is read back from the file just written, so the PDF is built from what the export
    // really holds.
    if (!OrvoReadSharedFile(U(chosen), lines)) throw EOrvoError("cannot read " + U(chosen));
    std::string error;
    if (!OrvoProtocolPdfFromFiles(U(ChangeFileExt(chosen, QStringLiteral(".pdf"))), "OrvoRoddier protocol", &lines,
                                  pictures, error))
      throw EOrvoError(error);
  } catch (const std::exception& e) {
    // Failures of the text, the pictures and the PDF all end here. Files finished before the
    // failure are not removed, and the return keeps the success message from being shown.
    OrvoMessageDlg(QStringLiteral("Result export"), QString::fromUtf8(e.what()), TMsgDlgType::mtError, mbOK, this);
    return;
  }
  SetStatus(QStringLiteral("Results are exported to: ") + chosen + QStringLiteral(" + PDF"));
}

void TMainForm::MenuItem2Click() { ExportResultsToTxtAndImages(); }

// ---------------------------------------------------------------------------
// Report PDF and DFTFringe file

void TMainForm::actReportExecute() {
  TRoddierInstrument instrument;
  if (!ReadyToExport(*this, QStringLiteral("PDF report"), QStringLiteral("Calculate the wavefront first."), instrument))
    return;
  // The plain stem, so a leading "INTRA" stays in the proposed name, unlike in
  // BuildExportBaseName. The fallback serves a result without an INTRA file name.
  const QString stem = FileStem(IntraFileName);
  const QString file = AskSaveFile(*this, QStringLiteral("Export measurement report"),
                                   QStringLiteral("PDF files (*.pdf)|*.pdf"), QStringLiteral(".pdf"),
                                   (stem.isEmpty() ? QStringLiteral("Roddier") : stem) +
                                       QStringLiteral("-Roddier-report.pdf"));
  if (file.isEmpty()) return;
  try {
    bool useModal = false;
    // DisplayResult returns the wavefront on display and sets useModal to match. The two must be
    // passed on together, or the report would describe one map and draw another.
    const TWavefrontResult shown = DisplayResult(useModal);
    GenerateRoddierPdf(U(file), "OrvoRoddier Report", U(IntraFileName), U(ExtraFileName), instrument,
                       ResultCalibration, shown, useModal, U(ProvenanceText()), U(DisplayedMapText()));
  } catch (const std::exception& e) {
    OrvoMessageDlg(QStringLiteral("PDF report error"), QString::fromUtf8(e.what()), TMsgDlgType::mtError, mbOK, this);
    return;
  }
  SetStatus(QStringLiteral("PDF report saved: ") + file);
}

void TMainForm::actWavefrontExportExecute() {
  TRoddierInstrument instrument;
  if (!ReadyToExport(*this, QStringLiteral("DFTFringe export"), QStringLiteral("Calculate the wavefront first."),
                     instrument))
    return;
  const QString stem = FileStem(IntraFileName);
  const QString chosen = AskSaveFile(*this, QStringLiteral("Export wavefront for DFTFringe"),
                                     QStringLiteral("DFTFringe wavefront (*.wft)|*.wft"), QStringLiteral(".wft"),
                                     (stem.isEmpty() ? QStringLiteral("Roddier-wavefront") : stem) +
                                         QStringLiteral(".wft"));
  if (chosen.isEmpty()) return;
  // The extension is forced whatever was typed: "M1.dat" becomes "M1.wft". The export and the
  // status message use this changed name.
  const QString file = ChangeFileExt(chosen, QStringLiteral(".wft"));
  try {
    bool useModal = false;
    const TWavefrontResult shown = DisplayResult(useModal);
    // The defaults come from the stored result, while the wavefront written is the displayed one.
    // The two assignments below must follow this line, since it fills the whole options record.
    TDftFringeExportOptions options = DefaultDftFringeOptions(StoredResult, instrument, ResultCalibration);
    options.UseSelectedMap = useModal;
    // Read from the check box at the time of the export, so it follows the current entry even if
    // that was changed after the solve.
    options.Autocollimation = cbAutocolimation->isChecked();
    ExportWavefrontToDftFringeWft(U(file), shown, options);
  } catch (const std::exception& e) {
    OrvoMessageDlg(QStringLiteral("DFTFringe export error"), QString::fromUtf8(e.what()), TMsgDlgType::mtError, mbOK,
                   this);
    return;
  }
  SetStatus(QStringLiteral("DFTFringe WFT file saved: ") + file);
}

// ---------------------------------------------------------------------------
// Handlers of the zoom set

QString TMainForm::ZoomBaseName() { return CurrentSetFile.isEmpty() ? QString() : FileStem(CurrentSetFile); }

// The zoom set words the message itself; it goes to the same status line as those of the exports.
void TMainForm::ZoomSaved(const QString& message) { SetStatus(message); }
