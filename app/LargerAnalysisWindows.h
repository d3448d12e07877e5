#pragma once
// The multi-frame, full-frame and chromatic windows as the main window
// drives them: created configured, prepared from a set or for an unattended
// run, shown modally and read back after they closed. The program makes the
// real windows (TMultiFrameForm, TFullFrameForm, TChromaticForm); a test
// installs factories of its own that answer in their place.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "ChromaticCore.h"
#include "FullFrameUnit.h"
#include "MultiFrameUnit.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// What the multi-frame and full-frame windows are created with.
struct TLargerAnalysisSetup {
  TRoddierInstrument Instrument;
  std::int32_t DefocusSign = 1;
  TMultiFrameOptions Options;
  double DefaultDiscPx = 0.0;  // multi-frame only; 0 = measure the discs
  double Obstruction = 0.0;    // fraction of the aperture
};

class TMultiFrameWindow {
 public:
  virtual ~TMultiFrameWindow() = default;
  virtual void ApplySetOptions(const QStringList& lines) = 0;
  virtual void StartTest(const QString& scriptPath) = 0;
  virtual void StartBatch(const QStringList& frameLines) = 0;
  virtual void AddFrameLines(const QStringList& frameLines) = 0;
  virtual void ShowModal() = 0;
  virtual bool HasResult() const = 0;
  // Why a batch run ended without a result.
  virtual QString ErrorText() const = 0;
  virtual const TRoddierFrameArray& Frames() const = 0;
  virtual TWavefrontResult CombinedResult() const = 0;
  virtual TMultiFrameStatistics Statistics() const = 0;
  // The frames of a batch run that did not load.
  virtual QString InputWarnings() const = 0;
  virtual void GetSetOptions(QStringList& lines) = 0;
};

class TFullFrameWindow {
 public:
  virtual ~TFullFrameWindow() = default;
  virtual void StartBatch(const QString& intraPath, const QString& extraPath, const QStringList& settings) = 0;
  virtual void SetDetectionSettings(const QStringList& lines) = 0;
  // Raises what the image loaders raise.
  virtual void LoadFiles(const QString& intraPath, const QString& extraPath) = 0;
  virtual void ShowModal() = 0;
  virtual bool HasResult() const = 0;
  virtual QString ErrorText() const = 0;
  virtual TFullFrameStatistics Statistics() const = 0;
  virtual QString IntraFileName() const = 0;
  virtual QString ExtraFileName() const = 0;
  virtual TWavefrontResult AverageResult() const = 0;
  virtual TRoddierCalibration AverageCalibration() const = 0;
  virtual void GetDetectionSettings(QStringList& lines) const = 0;
};

class TChromaticWindow {
 public:
  virtual ~TChromaticWindow() = default;
  virtual void ApplyMainSettings(const TChromaticSolverOptions& options, double apertureMm, double focalLengthMm,
                                 double pixelSizeUm, double binning, double obstructionPercent) = 0;
  // Raises when an image does not load.
  virtual void ImportSourceFiles(const QString& intraFileName, const QString& extraFileName) = 0;
  virtual void ShowModal() = 0;
};

using TMultiFrameWindowFactory =
    std::function<std::unique_ptr<TMultiFrameWindow>(QWidget* owner, const TLargerAnalysisSetup& setup)>;
using TFullFrameWindowFactory =
    std::function<std::unique_ptr<TFullFrameWindow>(QWidget* owner, const TLargerAnalysisSetup& setup)>;
using TChromaticWindowFactory = std::function<std::unique_ptr<TChromaticWindow>(QWidget* owner)>;

// A window owned by Owner: the installed factory's, else the real one.
std::unique_ptr<TMultiFrameWindow> MakeMultiFrameWindow(QWidget* owner, const TLargerAnalysisSetup& setup);
std::unique_ptr<TFullFrameWindow> MakeFullFrameWindow(QWidget* owner, const TLargerAnalysisSetup& setup);
std::unique_ptr<TChromaticWindow> MakeChromaticWindow(QWidget* owner);
// Install a factory (empty: the real window again); each returns the previous one.
TMultiFrameWindowFactory SetMultiFrameWindowFactory(TMultiFrameWindowFactory factory);
TFullFrameWindowFactory SetFullFrameWindowFactory(TFullFrameWindowFactory factory);
TChromaticWindowFactory SetChromaticWindowFactory(TChromaticWindowFactory factory);
