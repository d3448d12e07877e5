// The job of the control application as the main window runs it, and the
// window's problem report, which a batch job turns into its error text.
#include "MainUnit.h"

namespace {

// Every line break ("\r\n", "\n" or "\r") becomes one blank.
QString LineBreaksToBlanks(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  result.replace(QLatin1Char('\n'), QLatin1Char(' '));
  result.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return result;
}

}  // namespace

TModalResult TMainForm::ShowProblem(const QString& title, const QString& message, TMsgDlgType type,
                                    TMsgDlgButtons buttons, int /*helpContext: no help system here*/) {
  if (BatchJobRunning) {
    if (JobErrorText.isEmpty()) JobErrorText = LineBreaksToBlanks(title + QStringLiteral(": ") + message);
    return mrOK;
  }
  return OrvoMessageDlg(title, message, type, buttons, this);
}

void TMainForm::DisplayedResultChanged() {
  ++ResultCounter;
  ContractResultChanged();
}

void TMainForm::ContractResultChanged() {}
