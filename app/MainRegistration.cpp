// Registration of the pair in the main window and the two measurement
// parameters the user may leave at 0 (disc diameter and defocus): the
// instrument reader, the registration command, the centring of an
// unregistered pair, the automatic values, the manual disc measurement and
// the "Scales" block of the evaluation notes.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include <cmath>
#include <limits>

#include "MainUnit.h"
#include "MainWaitCaption.h"
#include "ManualDiskMeasureUnit.h"
#include "OrvoText.h"
#include "RoddierCorrections.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The label is resized with its text, so that a longer result is not cut to the width of the
// previous one.
void SetLabel(QLabel* label, const std::string& text) {
  label->setText(Q(text));
  label->adjustSize();
}

}  // namespace

// Reads one entry and tells blank from unreadable. Blank gives the default and true; unreadable
// text gives the default and false, with the problem text and EntryProblemField set for
// FocusEntryProblem. A success does not clear EntryProblemField; BuildInstrument does that at its
// start.
bool TMainForm::ReadNumberEntry(QLineEdit* edit, const QString& fieldName, double defaultValue, double& value,
                                QString& problem) {
  const QString text = edit->text().trimmed();
  value = defaultValue;
  if (text.isEmpty()) return true;  // an empty entry keeps its default
  // NaN as the fallback marks text that could not be read; a fallback of 0 would look like an
  // entered 0.
  value = TryReadFloat(text, std::numeric_limits<double>::quiet_NaN());
  if (!std::isnan(value)) return true;
  // Text that is no number never becomes a default without a word: the
  // result would be computed from a value the user did not give.
  value = defaultValue;
  problem = fieldName + QStringLiteral(": \"") + text + QStringLiteral("\" is not a number.");
  EntryProblemField = edit;
  return false;
}

// Takes the user to the entry that failed last and forgets it, so a second call does nothing. Call
// it before anything that runs BuildInstrument again, UpdateInstrumentInfo included, because that
// resets the remembered field.
void TMainForm::FocusEntryProblem() {
  if (!EntryProblemField) return;
  QLineEdit* field = EntryProblemField;
  EntryProblemField = nullptr;
  // The page that holds the field comes to the front first.
  for (QWidget* w = field->parentWidget(); w; w = w->parentWidget())
    if (w->parentWidget() && w->parentWidget()->parentWidget() == PageControl1) {
      // A page of a QTabWidget is a child of its inner stacked widget, so the tab widget is the
      // page's grandparent. The climb from the field stops at that level, however deeply the field
      // is nested in group boxes.
      PageControl1->setCurrentWidget(w);
      break;
    }
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
}

// Fills the instrument from the entries in two stages: first each text must be readable, then
// ValidateInstrument judges the values together. On false, message holds the reason and
// EntryProblemField the field to correct, if one could be found. The instrument may be partly
// filled then and must not be used.
bool TMainForm::BuildInstrument(TRoddierInstrument& instrument, std::int32_t& defocusSign, QString& message) {
  instrument = TRoddierInstrument();
  EntryProblemField = nullptr;
  // Index 1 means the negative sign; any other index, also -1 for no selection, gives +1.
  defocusSign = cbDefocusSign->currentIndex() == 1 ? -1 : 1;
  // The Value pointers lead into the caller's instrument, so reading an entry stores it directly.
  // The default applies to a blank entry: a blank binning counts as 1 and a blank wavelength as
  // 555 nm, while a blank aperture becomes 0 and is left to the validation.
  const struct {
    QLineEdit* Edit;
    const char* Name;
    double Default;
    double* Value;
  } fields[] = {
      {edApertureMm, "Aperture [mm]", 0, &instrument.ApertureMm},
      {edFocalLengthMm, "Focal length [mm]", 0, &instrument.FocalLengthMm},
      {edPixelSizeUm, "Pixel size [\xC2\xB5m]", 0, &instrument.PixelSizeUm},
      {edBinning, "Binning", 1, &instrument.Binning},
      {edWavelengthNm, "Test wavelength [nm]", 555, &instrument.WavelengthNm},
      {edDefocusMm, "Defocus of one image from focus [mm]", 0, &instrument.DefocusMm},
  };
  bool readable = true;
  // After the first unreadable entry the others are skipped, so message and EntryProblemField
  // describe the same field.
  for (const auto& f : fields)
    if (readable && !ReadNumberEntry(f.Edit, QString::fromUtf8(f.Name), f.Default, *f.Value, message)) readable = false;
  if (!readable) return false;
  std::string text;
  const bool ok = ValidateInstrument(instrument, text);
  message = Q(text);
  if (!ok) {
    // The field the check names.
    const std::pair<const char*, QLineEdit*> named[] = {{"Aperture", edApertureMm},   {"Focal", edFocalLengthMm},
                                                        {"Pixel", edPixelSizeUm},     {"Binning", edBinning},
                                                        {"Wavelength", edWavelengthNm}, {"Defocus", edDefocusMm}};
    // The field is found by searching the validation text for these words, and the first match in
    // table order wins. Rewording the texts of ValidateInstrument can therefore break the jump to
    // the field; without a match no field gets the focus.
    for (const auto& [word, edit] : named)
      if (message.contains(QLatin1String(word), Qt::CaseInsensitive)) {
        EntryProblemField = edit;
        break;
      }
  }
  return ok;
}

// Checks only that the entries are readable; the values are dropped and read again where they are
// used. Those later reads turn unreadable text into a default, which is why this check has to come
// before them.
bool TMainForm::CheckMeasurementEntries(QString& problem) {
  double value = 0;
  if (!ReadNumberEntry(edDiskDiameterPx, QStringLiteral("Outer defocused-disc diameter [px]"), 0, value, problem))
    return false;
  if (!ReadNumberEntry(edCentralObstructionPct, QStringLiteral("Central obstruction [% of diameter]"), 0, value,
                       problem))
    return false;
  // The star distance matters only with the compensation switched on, so bad text in it does not
  // block other work.
  if (cbCompensateStar->isChecked() &&
      !ReadNumberEntry(edArtificialStarDistanceM, QStringLiteral("Artificial-star distance [m]"), 0, value, problem))
    return false;
  return true;
}

// Besides the label this changes EntryProblemField, because BuildInstrument clears it and sets it
// again on a bad entry.
void TMainForm::UpdateInstrumentInfo() {
  TRoddierInstrument instrument;
  std::int32_t sign = 1;
  QString message;
  if (BuildInstrument(instrument, sign, message))
    LabelInstrumentInfo->setText(Q(Format("Derived values: f/%.3f, effective pixel %.3f \xC2\xB5m, wavelength %.1f nm.",
                                          instrument.FocalLengthMm / instrument.ApertureMm,
                                          instrument.PixelSizeUm * instrument.Binning, instrument.WavelengthNm)));
  else
    LabelInstrumentInfo->setText(QStringLiteral("Derived values: enter valid instrument parameters."));
}

// Derives the one-sided defocus in mm, or 0 when an input is missing or not positive. Example: 100
// px of 3.76 um at binning 1 make a disc of 0.376 mm; with 1000 mm focal length and 200 mm
// aperture (f/5) the defocus is 1.88 mm.
double TMainForm::CalculateDefocusFromDiskDiameter(double diameterPx) {
  const double aperture = TryReadFloat(edApertureMm->text(), 0);
  const double focalLength = TryReadFloat(edFocalLengthMm->text(), 0);
  const double pixel = TryReadFloat(edPixelSizeUm->text(), 0);
  const double binning = TryReadFloat(edBinning->text(), 1);
  // NaN passes these tests, as it passes the window's other "above 0" tests.
  if (diameterPx <= 0 || aperture <= 0 || focalLength <= 0 || pixel <= 0 || binning <= 0) return 0;
  const double fRatio = focalLength / aperture;
  if (fRatio <= 0) return 0;
  // The geometric cone: disc diameter on the detector times the f-ratio.
  return diameterPx * pixel * binning / 1000.0 * fRatio;
}

// The combo index is cast straight to the enum, so the items must stand in the order of
// TRegistrationMethod. A missing combo, no selection (-1) or an index beyond the last method gives
// the disc centroid.
TRegistrationMethod TMainForm::SelectedRegistrationMethod() const {
  if (!RegMethodCombo) return rmDiscCentroid;
  const int index = RegMethodCombo->currentIndex();
  if (index < rmDiscCentroid || index > rmGradientCorrelation) return rmDiscCentroid;
  return static_cast<TRegistrationMethod>(index);
}

// Counterpart of the registration for a pair used as loaded: the rotation of EXTRA is passed on as
// a flag, and the obstruction goes from percent to a fraction, 33 becoming 0.33. Exceptions are
// left to the caller.
void TMainForm::PrepareUnregisteredPair(TDoubleImage& solverIntra, TDoubleImage& solverExtra) {
  CentrePairWithoutRegistration(IntraImage, ExtraImage, cbRotateExtra180->isChecked(),
                                TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0, solverIntra, solverExtra);
}

// Checks the data and entries, maps both images onto a common pupil, stores and draws the result,
// and fills in the disc diameter if the user gave none. The early returns leave an earlier
// registration untouched.
void TMainForm::actRegisterExecute() {
  // A named object, so it lives until the method returns by whichever path; an unnamed temporary
  // would end on this line.
  const TWaitCaption wait(this, QStringLiteral("   *** Please wait while the image registration is being processed. ***"));
  if (!HasIntra() || !HasExtra()) {
    ShowProblem(QStringLiteral("Data missing"), QStringLiteral("Load INTRA and EXTRA focus images first."),
                TMsgDlgType::mtInformation, mbOK);
    return;
  }
  if (!RegistrationEnabled()) {
    ShowProblem(QStringLiteral("Registration is disabled"),
                QStringLiteral("Enable registration in the instrument settings to use this command."),
                TMsgDlgType::mtInformation, mbOK);
    return;
  }
  {
    // The registration measures the disc with the instrument's entries: an
    // unreadable or impossible one is refused here, not turned into a default.
    TRoddierInstrument instrument;
    std::int32_t sign = 1;
    QString problem;
    if (!BuildInstrument(instrument, sign, problem)) {
      ShowProblem(QStringLiteral("Instrument parameters"), problem, TMsgDlgType::mtError, mbOK);
      // Only after the message is closed, as the dialog takes the keyboard focus while it is open.
      FocusEntryProblem();
      return;
    }
    if (!CheckMeasurementEntries(problem)) {
      ShowProblem(QStringLiteral("Instrument parameters"), problem, TMsgDlgType::mtError, mbOK);
      FocusEntryProblem();
      return;
    }
  }
  // Unreadable search settings fall back to 10 px and a step of 0.5.
  const std::int32_t maxShift = TryReadInteger(edMaxShift->text(), 10);
  const double subPixel = TryReadFloat(edSubPixel->text(), 0.5);
  try {
    // EXTRA is turned before the mapping, so the reported shift refers to the rotated image.
    // ExtraImage itself stays as loaded, and a repeated registration does not turn it twice.
    const TDoubleImage extra = cbRotateExtra180->isChecked() ? RotateImage180(ExtraImage) : ExtraImage;
    const double obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
    TPupilMappingOptions options = DefaultPupilMappingOptions();
    options.Method = SelectedRegistrationMethod();
    options.UseRegistration = true;
    options.MaxShiftPx = maxShift;
    options.SubPixelRadius = 1;
    options.SubPixelStep = subPixel;
    options.Obstruction = obstruction;
    // The mapping goes into a local first: if it throws, PupilMapping and the registered images
    // still hold the previous result.
    TPupilMappingResult mapping;
    MapPairToCommonPupil(mapping, IntraImage, extra, options);
    PupilMapping = std::move(mapping);

    // The base record is copied first and the fields below overwrite it; in the other order they
    // would be lost.
    PairRegistration = PupilMapping.Registration;
    PairRegistration.IntraImage = PupilMapping.IntraImage;
    PairRegistration.ExtraImage = PupilMapping.ExtraImage;
    PairRegistration.ShiftX = PupilMapping.ShiftX;
    PairRegistration.ShiftY = PupilMapping.ShiftY;
    PairRegistration.Score = PupilMapping.Score;
    PairRegistration.CenterMismatch = PupilMapping.CenterMismatch;
    RegisteredIntra = PairRegistration.IntraImage;
    RegisteredExtra = PairRegistration.ExtraImage;

    DrawArrayToImage(RegisteredIntra, ImageIntra);
    DrawArrayToImage(RegisteredExtra, ImageExtra);
    SetLabel(lblShift, Format("Extra-image shift: dx = %.3f px, dy = %.3f px", PairRegistration.ShiftX,
                              PairRegistration.ShiftY));
    SetLabel(lblCorrelation, Format("Gradient correlation: %.3f; %s; centroid-edge %.2f px", PairRegistration.Score,
                                    RegistrationMethodText(PupilMapping.Method), PairRegistration.CenterMismatch));

    // The disc is measured on the registered crops, the same images the automatic diameter is
    // later taken from.
    double intraDiameter = 0, extraDiameter = 0;
    const double d =
        MeasurePairDiscDiameter(RegisteredIntra, RegisteredExtra, intraDiameter, extraDiameter, obstruction);
    const int w = ImageWidth(RegisteredIntra), h = ImageHeight(RegisteredIntra);
    const double entered = TryReadFloat(edDiskDiameterPx->text(), 0);
    // The negated tests also sort out NaN: a NaN measurement counts as none, and a NaN entry
    // counts as entered and is kept. A blank or unreadable entry reads as 0 here.
    if (!(d > 0)) {
      SetStatus(Q(Format("Registration complete. Common square crop: %d x %d px.", w, h)));
    } else if (!(entered <= 0)) {
      SetStatus(Q(Format("Registration complete. Crop: %d x %d px; entered disc diameter retained: %.1f px.", w, h,
                         entered)));
    } else {
      const QString text = Q(FormatFloat("0.000", d));
      edDiskDiameterPx->setText(text);
      // Keeps the exact text written, which marks the entry as automatic for as long as the two
      // agree.
      AutoDiscDiameterText = text;
      SetStatus(Q(Format(
          "Registration complete. Crop: %d x %d px; automatic disc diameter: %.1f px (INTRA %.1f, EXTRA %.1f).", w,
          h, d, intraDiameter, extraDiameter)));
    }
  } catch (const std::exception& e) {
    ShowProblem(QStringLiteral("Registration error"), Q(e.what()), TMsgDlgType::mtError, mbOK);
  }
  // Reached after success and after an exception alike, so the window's controls match whatever
  // state is stored.
  PageControl1->setCurrentWidget(TabImages);
  UpdateInterface();
}

// A registration belongs to the method that made it, so a change of method discards it and shows
// the loaded images again. Until the registration is run anew, EnsureAutomaticDiscDiameter finds
// empty images and measures nothing.
void TMainForm::RegMethodChange() {
  RegisteredIntra = TDoubleImage();
  RegisteredExtra = TDoubleImage();
  PairRegistration = TRegistrationResult();
  PupilMapping = TPupilMappingResult();
  if (HasIntra()) DrawArrayToImage(IntraImage, ImageIntra);
  if (HasExtra()) DrawArrayToImage(ExtraImage, ImageExtra);
  SetStatus(QStringLiteral("Registration method changed to ") + Q(RegistrationMethodText(SelectedRegistrationMethod())) +
            QStringLiteral("; run Registration again."));
  UpdateInterface();
}

// Measures the disc only for an entry that is blank, zero or negative. With registration enabled
// it uses the stored registered pair and does not register by itself; otherwise it centres the
// pair just for this measurement.
void TMainForm::EnsureAutomaticDiscDiameter() {
  // Text that is no number is the user's and is refused by the evaluation,
  // not written over.
  const double entered = TryReadFloat(edDiskDiameterPx->text(), std::numeric_limits<double>::quiet_NaN());
  // An entry of "150" or "abc" returns here, "0" goes on. A blank entry may read as NaN, which the
  // first test alone would take for the user's text, hence the second test.
  if (!(entered <= 0) && !edDiskDiameterPx->text().trimmed().isEmpty()) return;
  TDoubleImage intra, extra;
  if (RegistrationEnabled()) {
    intra = RegisteredIntra;
    extra = RegisteredExtra;
  } else {
    try {
      PrepareUnregisteredPair(intra, extra);
    } catch (const std::exception&) {
      return;  // the evaluation reports the missing diameter
    }
  }
  if (ImageWidth(intra) == 0 || ImageHeight(intra) == 0) return;
  double intraDiameter = 0, extraDiameter = 0;
  const double obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
  const double d = MeasurePairDiscDiameter(intra, extra, intraDiameter, extraDiameter, obstruction);
  // Discs of 4 px or less are not accepted, and the negated form rejects NaN as well. The entry
  // then stays as it was.
  if (!(d > 4)) return;
  const QString text = Q(FormatFloat("0.000", d));
  edDiskDiameterPx->setText(text);
  AutoDiscDiameterText = text;
  SetStatus(Q(Format("The defocused-disc diameter was estimated automatically: %.3f px (INTRA %.3f, EXTRA %.3f).", d,
                     intraDiameter, extraDiameter)));
}

// Fills a blank, zero or negative defocus from the disc diameter in its entry, whether measured or
// typed. The same pair of tests as for the diameter keeps unreadable text in place.
void TMainForm::EnsureAutomaticDefocus() {
  const double entered = TryReadFloat(edDefocusMm->text(), std::numeric_limits<double>::quiet_NaN());
  if (!(entered <= 0) && !edDefocusMm->text().trimmed().isEmpty()) return;
  const double d = TryReadFloat(edDiskDiameterPx->text(), 0);
  if (d <= 0) return;
  const double value = CalculateDefocusFromDiskDiameter(d);
  // Covers the 0 for unusable instrument entries and a NaN that came through the calculation.
  if (!(value > 0)) return;
  const QString text = Q(FormatFloat("0.000000", value));
  edDefocusMm->setText(text);
  AutoDefocusText = text;
  SetStatus(Q(Format("One-sided defocus was derived from the disc diameter: %.5f mm.", value)));
  UpdateInstrumentInfo();
}

// The order matters: the defocus is computed from the diameter that the first call may just have
// written. The last call refreshes the derived values even if neither entry changed.
void TMainForm::EnsureAutomaticMeasurementParameters() {
  EnsureAutomaticDiscDiameter();
  EnsureAutomaticDefocus();
  UpdateInstrumentInfo();
}

// Builds the text from the state left by the last registration, so it has to be called with the
// solver images made from that same state.
QString TMainForm::InputScaleText(const TDoubleImage& solverIntra, const TDoubleImage& solverExtra) {
  double scaleIntra = 1, scaleExtra = 1;
  std::string mode;
  const bool registered = RegistrationEnabled();
  if (registered) {
    // Names the method stored with the mapping, the one the images were made with, not the current
    // choice in the combo.
    mode = "registered (" + RegistrationMethodText(PupilMapping.Method) + ")";
    // A scale that is not positive is no valid factor and is reported as 1, no resampling.
    if (PupilMapping.IntraScale > 0) scaleIntra = PupilMapping.IntraScale;
    if (PupilMapping.ExtraScale > 0) scaleExtra = PupilMapping.ExtraScale;
  } else {
    mode = "centred without registration";
  }
  std::string text = "Scales (HiResolution stage 1):\n";
  text += Format(
      "  Loaded images: INTRA %d x %d px, EXTRA %d x %d px; %s%s -> solver input INTRA %d x %d, EXTRA %d x %d px; "
      "resampling s_I %.4f, s_E %.4f\n",
      ImageWidth(IntraImage), ImageHeight(IntraImage), ImageWidth(ExtraImage), ImageHeight(ExtraImage), mode,
      std::string(cbRotateExtra180->isChecked() ? ", EXTRA rotated 180 deg" : ""), ImageWidth(solverIntra),
      ImageHeight(solverIntra), ImageWidth(solverExtra), ImageHeight(solverExtra), scaleIntra, scaleExtra);
  QString result = Q(text) + QStringLiteral("  Input files: INTRA ") + IntraLoadInfo + QStringLiteral("; EXTRA ") +
                   ExtraLoadInfo + QStringLiteral("\n");
  if (registered) {
    // Compared far more finely than the four decimals printed above: a scale of 1.00001 appears as
    // 1.0000 but is still reported as scaling.
    const bool scaled = std::fabs(scaleIntra - 1) > 1e-12 || std::fabs(scaleExtra - 1) > 1e-12;
    result += Q(Format("  Registration resampling: %s, one transform (shift%s) per image%s",
                       std::string(PupilMapping.Method == rmGradientCorrelation
                                       ? "bilinear crop (gradient correlation)"
                                       : "bicubic about the disc centre (exact copy for an integer shift)"),
                       std::string(scaled ? " and scale" : ""), std::string("\n")));
  } else {
    result += QStringLiteral(
        "  Centring without registration: bicubic about the common centre (exact copy for an integer shift)\n");
  }
  const QString warnings = InputWarningsText();
  if (!warnings.isEmpty()) result += QStringLiteral("  WARNING: ") + warnings + QStringLiteral("\n");
  return result;
}

// Returns 0 for a failed measurement, which the callers' "above 0" tests read as no diameter.
double TMainForm::EstimateDefocusedDiskDiameter(const TDoubleImage& image) {
  TDefocusedDiskMeasurement measurement;
  return MeasureDefocusedDisk(image, measurement) ? measurement.Diameter : 0;
}

// Measures INTRA as loaded, without registration or crop, and replaces the entry even if the user
// had typed a value.
void TMainForm::actMeasureDiskExecute() {
  if (!HasIntra()) {
    ShowProblem(QStringLiteral("Manual disc measurement"), QStringLiteral("Load the intra-focal image first."),
                TMsgDlgType::mtInformation, mbOK);
    return;
  }
  double diameter = 0, centerX = 0, centerY = 0;
  // The qualified name selects the manual measurement, not the automatic one of the same name used
  // above. The present entry is handed over, 0 if unreadable; on false the entry and the status
  // stay unchanged.
  if (!ManualDiskMeasureUnit::MeasureDefocusedDisk(this, IntraImage, diameter, centerX, centerY,
                                                   TryReadFloat(edDiskDiameterPx->text(), 0)))
    return;
  // AutoDiscDiameterText is not set here, so this diameter is not recorded as an automatic one.
  edDiskDiameterPx->setText(Q(FormatFloat("0.000", diameter)));
  SetStatus(Q(Format("Manual intra-disc measurement: diameter %.2f px; center x = %.2f px, y = %.2f px.", diameter,
                     centerX, centerY)));
  UpdateInstrumentInfo();
}
