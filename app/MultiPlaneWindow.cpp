/*
 * Adapts the multi-plane form to the abstract window interface by forwarding each call to a form
 * it owns. Creation looks in one process-wide factory slot: a filled slot makes the window, an
 * empty one yields the adapter. A replacement factory therefore has to be installed before the
 * window is requested, and changing the slot does not affect windows already made.
 */
#include "MultiPlaneWindow.h"

#include <QDialog>

#include <utility>

namespace {

// The real window behind the seam.
class TRealMultiPlaneWindow : public TMultiPlaneWindow {
 public:
  explicit TRealMultiPlaneWindow(QWidget* owner) : form_(new TMultiPlaneForm(owner)) {}
  // The results are read from the form after exec returns, so the form lives as long as the
  // adapter.
  ~TRealMultiPlaneWindow() override { delete form_; }
  void Configure(const TMultiPlaneConfiguration& configuration) override { form_->Configure(configuration); }
  void LoadTaskFile(const std::string& fileName) override { form_->LoadTaskFile(fileName); }
  void SetJobStopFile(const std::string& fileName) override { form_->JobStopFile = fileName; }
  void StartTest(const std::string& taskFile) override { form_->StartTest(taskFile); }
  bool ShowModal() override { return form_->exec() == QDialog::Accepted; }
  bool HasResult() const override { return form_->HasResult; }
  TDiffractionTaskData Task() const override { return form_->Task; }
  TWavefrontResult Result() const override { return form_->Result; }
  TDiffractionDiagnostics Diagnostics() const override { return form_->Diagnostics; }
  std::string ProtocolText() const override { return form_->ProtocolText; }

 private:
  TMultiPlaneForm* form_;
};

// A function-local static is built on first use, so the slot is ready even when called during
// static initialisation.
TMultiPlaneWindowFactory& InstalledFactory() {
  static TMultiPlaneWindowFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<TMultiPlaneWindow> MakeMultiPlaneWindow(QWidget* owner) {
  if (InstalledFactory()) return InstalledFactory()(owner);
  return std::make_unique<TRealMultiPlaneWindow>(owner);
}

TMultiPlaneWindowFactory SetMultiPlaneWindowFactory(TMultiPlaneWindowFactory factory) {
  // Handing back the old factory lets the caller restore it later.
  return std::exchange(InstalledFactory(), std::move(factory));
}
