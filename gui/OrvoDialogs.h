#pragma once
// Every message box and file dialog of the program goes through here, never
// through QMessageBox or QFileDialog directly:
// - interactively they are Qt's own;
// - a test installs a TDialogHandler (SetDialogHandler) that answers them
//   instead, so no test ever blocks on a box;
// - in a batch job (SetDialogsBatchMode(true)) no box is ever shown: a
//   message goes to the batch sink, if one is set, and gets its batch answer
//   (the request's default result; else its only button; else the first
//   it offers of Cancel, No, Abort, OK, Ignore, Yes, Retry: what leaves
//   things as they are and cannot loop); a file dialog counts as cancelled.
//   The batch mode is checked before any handler.
// File filters are written "Description|*.a;*.b|Description|*.c"; filter
// indexes count from 1. GUI thread only (the batch flag may be read
// anywhere).
//
// Start folders: a file dialog never opens in the folder the program was
// started from. Unless the window names an existing folder (InitialDir, or
// the folder of a FileName with a path that it proposes, not one the dialog
// returned before), it opens in
// 1. the folder last chosen for its kind of file since the current images
//    were loaded;
// 2. else the folder of the current images (SetFileDialogImagesFolder);
// 3. else the folder last chosen for its kind of file in an earlier session
//    (kept in the settings file, when the program names one);
// 4. else the user's home folder.
// The kind of file is FolderKind, else the extension of the filter's first
// pattern ("*.pdf": "pdf"), else the default extension. Every confirmed
// dialog records its folder for its kind.
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};
using TMsgDlgButtons = unsigned;  // a set of TMsgDlgBtn

enum TModalResult : int { mrNone = 0, mrOK = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

struct TMessageRequest {
  QString Title;
  QString Text;
  TMsgDlgType Type = TMsgDlgType::mtInformation;
  TMsgDlgButtons Buttons = mbOK;
  TModalResult DefaultResult = mrNone;  // mrNone: the box's own choice
  QWidget* Parent = nullptr;
};

// Shows a message box (or answers it as described above) and returns the
// button pressed; closing the box counts as Cancel or No when offered.
TModalResult OrvoMessageDlg(const QString& title, const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                            QWidget* parent = nullptr, TModalResult defaultResult = mrNone);
TModalResult OrvoMessageDlg(const TMessageRequest& request);
// The answer a batch job gets for the request.
TModalResult BatchAnswer(const TMessageRequest& request);

enum class TFileDialogKind { fdOpen, fdSave, fdSelectFolder };

// A file dialog as the windows keep it: set the fields, Execute, read
// FileName / Files / FilterIndex.
class TFileDialog {
 public:
  explicit TFileDialog(TFileDialogKind kind = TFileDialogKind::fdOpen) : Kind(kind) {}
  TFileDialogKind Kind;
  QString Title;
  QString InitialDir;
  QString FileName;    // proposed name in, first chosen file out
  QString Filter;      // "Description|patterns|..."
  int FilterIndex = 1; // from 1; the filter chosen comes back here
  QString DefaultExt;  // ".png": appended to a saved name without extension
  bool AllowMultiSelect = false;
  bool FileMustExist = false;
  bool OverwritePrompt = false;
  bool ViewDetail = false;  // list files with size, type and date
  // Save dialogs: a name in a folder that does not exist is refused with a
  // message and the dialog comes again.
  bool PathMustExist = false;
  QString FolderKind;  // the kind of file for the start folder; empty: from the filter
  QStringList Files;   // chosen files in the dialog's order

  // True when the user confirmed. Files, FileName and FilterIndex are set
  // then; a cancelled dialog leaves them as they were.
  bool Execute(QWidget* parent = nullptr);
  // The name this dialog returned last: left in FileName it proposes the
  // name again, but its folder is no proposal of the window's.
  const QString& LastChosen() const { return chosen_; }

 private:
  QString chosen_;
};

// Answers boxes and dialogs in place of the user (tests).
class TDialogHandler {
 public:
  virtual ~TDialogHandler() = default;
  virtual TModalResult MessageDlg(const TMessageRequest& request) = 0;
  // Confirm: set Dialog.Files (and FilterIndex when another filter was
  // chosen) and return true.
  virtual bool ExecuteFileDialog(TFileDialog& dialog, QWidget* parent) = 0;
};

// Installs the handler (null: Qt's boxes again); returns the previous one.
TDialogHandler* SetDialogHandler(TDialogHandler* handler);
TDialogHandler* CurrentDialogHandler();

using TBatchMessageSink = std::function<void(const TMessageRequest&)>;
void SetDialogsBatchMode(bool on);
bool DialogsBatchMode();
void SetBatchMessageSink(TBatchMessageSink sink);

// ---- Start folders (see above) -------------------------------------------------

// The folder of the images the user works on: a file's folder, or a folder.
void SetFileDialogImagesFolder(const QString& fileOrFolder);
QString FileDialogImagesFolder();
// The INI file in which the last folder of each kind is kept across sessions;
// empty (the default): they are kept for this process only.
void SetFileDialogFoldersFile(const QString& iniFile);
// The kind of file of the dialog and the folder it opens in.
QString FileDialogFolderKind(const TFileDialog& dialog);
QString FileDialogStartFolder(const TFileDialog& dialog);
// Forgets the images folder and this session's folders (tests).
void ResetFileDialogFolders();

// Qt's name filters for a "Description|patterns" filter: one entry per pair,
// "Description (*.a *.b)" (a description's own trailing "(...)" replaced).
QStringList QtNameFilters(const QString& filter);

// The busy (hourglass) cursor for the lifetime of the object.
class TScopedWaitCursor {
 public:
  TScopedWaitCursor();
  ~TScopedWaitCursor();
  TScopedWaitCursor(const TScopedWaitCursor&) = delete;
  TScopedWaitCursor& operator=(const TScopedWaitCursor&) = delete;
};
