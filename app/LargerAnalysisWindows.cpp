/*
 * Puts the Qt forms of the larger analyses behind abstract windows and decides at each creation
 * which implementation the caller gets. A Make function asks the slot of its factory type first
 * and builds the form-backed window when that slot is empty; a Set function swaps the slot and
 * hands back the old content. The form-backed windows keep no results of their own: calls go
 * straight to the form and answers are read from its fields. A caller therefore prepares the
 * window, runs it modally, and reads it before letting it go.
 */
#include "LargerAnalysisWindows.h"

#include <utility>

#include "ChromaticFormUnit.h"
#include "FullFrameFormUnit.h"
#include "MultiFrameFormUnit.h"

namespace {

// The real windows behind the seams.
class TRealMultiFrameWindow : public TMultiFrameWindow {
 public:
  TRealMultiFrameWindow(QWidget* owner, const TLargerAnalysisSetup& s)
      : form_(TMultiFrameForm::CreateConfigured(owner, s.Instrument, s.DefocusSign, s.Options, s.DefaultDiscPx,
                                                s.Obstruction)) {}
  void ApplySetOptions(const QStringList& lines) override { form_->ApplySetOptions(lines); }
  void StartTest(const QString& scriptPath) override { form_->StartTest(scriptPath); }
  void StartBatch(const QStringList& frameLines) override { form_->StartBatch(frameLines); }
  void AddFrameLines(const QStringList& frameLines) override { form_->AddFrameLines(frameLines); }
  // exec() blocks in the form's own event loop until it closes. Its return code is dropped, so a
  // caller learns the outcome from HasResult.
  void ShowModal() override { form_->exec(); }
  bool HasResult() const override { return form_->HasResult; }
  QString ErrorText() const override { return form_->BatchSummary; }
  // A reference into the form, valid no longer than this window; the combined result and the
  // statistics are returned as copies.
  const TRoddierFrameArray& Frames() const override { return form_->Frames; }
  TWavefrontResult CombinedResult() const override { return form_->CombinedResult; }
  TMultiFrameStatistics Statistics() const override { return form_->Statistics; }
  QString InputWarnings() const override { return form_->LoadErrorSummary; }
  void GetSetOptions(QStringList& lines) override { form_->GetSetOptions(lines); }

 private:
  std::unique_ptr<TMultiFrameForm> form_;
};

class TRealFullFrameWindow : public TFullFrameWindow {
 public:
  TRealFullFrameWindow(QWidget* owner, const TLargerAnalysisSetup& s)
      : form_(TFullFrameForm::CreateConfigured(owner, s.Instrument, s.DefocusSign, s.Options, s.Obstruction)) {}
  void StartBatch(const QString& intraPath, const QString& extraPath, const QStringList& settings) override {
    // The form takes the settings by pointer, here to the caller's list.
    form_->StartBatch(intraPath, extraPath, &settings);
  }
  void SetDetectionSettings(const QStringList& lines) override { form_->SetDetectionSettings(lines); }
  void LoadFiles(const QString& intraPath, const QString& extraPath) override { form_->LoadFiles(intraPath, extraPath); }
  void ShowModal() override { form_->exec(); }
  bool HasResult() const override { return form_->HasResult; }
  QString ErrorText() const override { return form_->BatchError; }
  TFullFrameStatistics Statistics() const override { return form_->Statistics; }
  QString IntraFileName() const override { return form_->IntraFileName; }
  QString ExtraFileName() const override { return form_->ExtraFileName; }
  TWavefrontResult AverageResult() const override { return form_->AverageResult; }
  TRoddierCalibration AverageCalibration() const override { return form_->AverageCalibration; }
  void GetDetectionSettings(QStringList& lines) const override { form_->GetDetectionSettings(lines); }

 private:
  std::unique_ptr<TFullFrameForm> form_;
};

class TRealChromaticWindow : public TChromaticWindow {
 public:
  explicit TRealChromaticWindow(QWidget* owner) : form_(std::make_unique<TChromaticForm>(owner)) {}
  void ApplyMainSettings(const TChromaticSolverOptions& options, double apertureMm, double focalLengthMm,
                         double pixelSizeUm, double binning, double obstructionPercent) override {
    form_->ApplyMainSettings(options, apertureMm, focalLengthMm, pixelSizeUm, binning, obstructionPercent);
  }
  void ImportSourceFiles(const QString& intraFileName, const QString& extraFileName) override {
    form_->ImportSourceFiles(intraFileName, extraFileName);
  }
  void ShowModal() override { form_->exec(); }

 private:
  std::unique_ptr<TChromaticForm> form_;
};

// One slot for each factory type, made empty on first use and kept until the program ends. The
// language guards only that first construction, so installing and making windows belong on one
// thread.
template <class TFactory>
TFactory& Installed() {
  static TFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<TMultiFrameWindow> MakeMultiFrameWindow(QWidget* owner, const TLargerAnalysisSetup& setup) {
  // A std::function tests true only when it holds a target, so an empty slot falls through to the
  // real window. What the factory returns is passed on unchecked.
  if (const auto& f = Installed<TMultiFrameWindowFactory>()) return f(owner, setup);
  return std::make_unique<TRealMultiFrameWindow>(owner, setup);
}

std::unique_ptr<TFullFrameWindow> MakeFullFrameWindow(QWidget* owner, const TLargerAnalysisSetup& setup) {
  if (const auto& f = Installed<TFullFrameWindowFactory>()) return f(owner, setup);
  return std::make_unique<TRealFullFrameWindow>(owner, setup);
}

std::unique_ptr<TChromaticWindow> MakeChromaticWindow(QWidget* owner) {
  if (const auto& f = Installed<TChromaticWindowFactory>()) return f(owner);
  return std::make_unique<TRealChromaticWindow>(owner);
}

TMultiFrameWindowFactory SetMultiFrameWindowFactory(TMultiFrameWindowFactory factory) {
  // The old factory comes back as the new one moves in, so a test restores the earlier state by
  // passing the returned value to this function again. The first call returns an empty factory,
  // and installing that brings the real window back.
  return std::exchange(Installed<TMultiFrameWindowFactory>(), std::move(factory));
}

TFullFrameWindowFactory SetFullFrameWindowFactory(TFullFrameWindowFactory factory) {
  return std::exchange(Installed<TFullFrameWindowFactory>(), std::move(factory));
}

TChromaticWindowFactory SetChromaticWindowFactory(TChromaticWindowFactory factory) {
  return std::exchange(Installed<TChromaticWindowFactory>(), std::move(factory));
}
