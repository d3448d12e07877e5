/*
 * Message and file dialogs take one of three routes: batch mode without any window, an installed
 * handler, or the Qt dialogs. Batch mode works out a message's answer from the request and refuses
 * file dialogs. TFileDialog::Execute works on a copy, writes the result back only after acceptance
 * and then records the folder under a kind, such as a file extension. Later dialogs take their
 * start folder from that shared store, which lives in memory and, once a settings file is set,
 * also in an ini file. The batch flag is atomic; the handler, the sink and the store are shared
 * without a lock.
 */
#include "OrvoDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <exception>
#include <utility>

#include "OrvoIniFile.h"

namespace {

TDialogHandler* gHandler = nullptr;
std::atomic<bool> gBatchMode{false};
TBatchMessageSink gBatchSink;

struct TButtonMap {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Qt;
  TModalResult Result;
};
// Both directions of the conversion and BatchAnswer go through these rows, so a button without a
// row would be neither shown nor counted.
constexpr TButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},       {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOK},          {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort}, {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
};

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

TModalResult QtMessageBox(const TMessageRequest& request) {
  // A request without buttons gets OK, as in BatchAnswer, so the box can be answered.
  TMsgDlgButtons buttons = request.Buttons ? request.Buttons : static_cast<TMsgDlgButtons>(mbOK);
  QMessageBox::StandardButtons qtButtons;
  for (const TButtonMap& b : kButtons)
    if (buttons & b.Button) qtButtons |= b.Qt;
  QMessageBox box(IconOf(request.Type), request.Title, request.Text, qtButtons, request.Parent);
  for (const TButtonMap& b : kButtons)
    if (request.DefaultResult == b.Result && (buttons & b.Button)) box.setDefaultButton(b.Qt);
  box.exec();
  const QAbstractButton* clicked = box.clickedButton();
  for (const TButtonMap& b : kButtons)
    if (clicked && clicked == box.button(b.Qt)) return b.Result;
  // Reached when the box ended without one of the table's buttons. Cancel is preferred, then No: a
  // box with only Yes and No gives mrNo.
  return (buttons & mbCancel) ? mrCancel : (buttons & mbNo) ? mrNo : mrNone;
}

bool QtFileDialog(TFileDialog& dialog, QWidget* parent) {
  QFileDialog qt(parent, dialog.Title, dialog.InitialDir);
  const QStringList filters = QtNameFilters(dialog.Filter);
  switch (dialog.Kind) {
    case TFileDialogKind::fdOpen:
      qt.setAcceptMode(QFileDialog::AcceptOpen);
      // ExistingFiles is the only mode for several files, so a multiple selection accepts existing
      // files whatever FileMustExist says.
      qt.setFileMode(dialog.AllowMultiSelect ? QFileDialog::ExistingFiles
                     : dialog.FileMustExist  ? QFileDialog::ExistingFile
                                             : QFileDialog::AnyFile);
      break;
    case TFileDialogKind::fdSave:
      qt.setAcceptMode(QFileDialog::AcceptSave);
      qt.setFileMode(QFileDialog::AnyFile);
      if (!dialog.OverwritePrompt) qt.setOption(QFileDialog::DontConfirmOverwrite);
      break;
    case TFileDialogKind::fdSelectFolder:
      qt.setAcceptMode(QFileDialog::AcceptOpen);
      qt.setFileMode(QFileDialog::Directory);
      qt.setOption(QFileDialog::ShowDirsOnly);
      break;
  }
  if (!filters.isEmpty() && dialog.Kind != TFileDialogKind::fdSelectFolder) {
    qt.setNameFilters(filters);
    // FilterIndex counts from 1: 3 selects filters[2]. A value outside the list, 0 included,
    // leaves Qt's own choice.
    const int index = dialog.FilterIndex - 1;
    if (index >= 0 && index < filters.size()) qt.selectNameFilter(filters[index]);
  }
  if (dialog.ViewDetail) qt.setViewMode(QFileDialog::Detail);
  if (!dialog.FileName.isEmpty()) qt.selectFile(dialog.FileName);
  if (qt.exec() != QDialog::Accepted) return false;
  dialog.Files = qt.selectedFiles();
  // A filter that is not in the list gives -1, and FilterIndex then stays as it was.
  const int chosen = static_cast<int>(filters.indexOf(qt.selectedNameFilter()));
  if (chosen >= 0) dialog.FilterIndex = chosen + 1;
  return true;
}

// ---- Start folders

struct TFolderUse {
  QString Folder;
  int Epoch = 0;  // of the images folder when it was chosen
};

// Session maps a dialog kind to the folder last chosen for it. Raising ImagesEpoch makes all older
// entries stale without removing them.
struct TFolderStore {
  QString ImagesFolder;
  int ImagesEpoch = 0;
  QHash<QString, TFolderUse> Session;
  QString SettingsFile;
};

TFolderStore& Folders() {
  static TFolderStore store;
  return store;
}

constexpr const char* kFoldersSection = "FileDialogFolders";

bool IsFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// Reads the file anew on each call; empty when no settings file is set or the kind has no entry.
QString KeptFolder(const QString& kind) {
  const QString& file = Folders().SettingsFile;
  if (file.isEmpty()) return QString();
  try {
    const TOrvoIniFile ini(file.toStdString());
    return QString::fromStdString(ini.ReadString(kFoldersSection, kind.toStdString(), ""));
  } catch (const std::exception&) {
    return QString();  // an unreadable settings file only loses the memory
  }
}

void RecordFileDialogFolder(const TFileDialog& dialog) {
  if (dialog.Files.isEmpty()) return;
  const QFileInfo chosen(dialog.Files.first());
  // A name without its folder says nothing about where the user works.
  if (!chosen.isAbsolute()) return;
  // A chosen folder stands for itself, a chosen file for its parent: "/a/b/c.png" gives "/a/b".
  const QString folder = dialog.Kind == TFileDialogKind::fdSelectFolder ? chosen.absoluteFilePath() : chosen.absolutePath();
  TFolderStore& store = Folders();
  const QString kind = FileDialogFolderKind(dialog);
  // Stored before the settings file is touched, so a failed write costs nothing in this session.
  store.Session[kind] = {folder, store.ImagesEpoch};
  if (store.SettingsFile.isEmpty()) return;
  try {
    TOrvoIniFile ini(store.SettingsFile.toStdString());
    ini.WriteString(kFoldersSection, kind.toStdString(), folder.toStdString());
    ini.UpdateFile();
  } catch (const std::exception&) {
    // Not kept for the next session; this one goes on.
  }
}

}  // namespace

void SetFileDialogImagesFolder(const QString& fileOrFolder) {
  if (fileOrFolder.isEmpty()) return;
  const QFileInfo info(fileOrFolder);
  // A path that is not an existing folder is taken as a file, and its parent is used.
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  TFolderStore& store = Folders();
  // Opening another image from the same folder must not raise the epoch, or the folders the user
  // chose meanwhile would be forgotten.
  if (folder == store.ImagesFolder) return;
  store.ImagesFolder = folder;
  ++store.ImagesEpoch;  // the folders chosen before belong to other images
}

QString FileDialogImagesFolder() { return Folders().ImagesFolder; }

void SetFileDialogFoldersFile(const QString& iniFile) { Folders().SettingsFile = iniFile; }

// The settings file stays set, so folders kept in it can still be proposed.
void ResetFileDialogFolders() {
  TFolderStore& store = Folders();
  store.ImagesFolder.clear();
  store.ImagesEpoch = 0;
  store.Session.clear();
}

// The key for both recording and lookup, so changing the rule orphans entries already in a
// settings file. An explicit FolderKind goes first, then the first pattern of the first filter,
// then DefaultExt, then "files". "Images|*.PNG;*.jpg" gives "png".
QString FileDialogFolderKind(const TFileDialog& dialog) {
  if (!dialog.FolderKind.isEmpty()) return dialog.FolderKind.toLower();
  const QStringList fields = dialog.Filter.split(QLatin1Char('|'));
  if (fields.size() >= 2) {
    const QString first = fields[1].split(QLatin1Char(';')).first().trimmed();
    const qsizetype dot = first.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot >= 0 ? first.mid(dot + 1) : QString();
    // "*.*" yields "*", which names no type, so the default extension decides instead.
    if (!ext.isEmpty() && ext != QLatin1String("*")) return ext.toLower();
  }
  QString ext = dialog.DefaultExt;
  if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
  return ext.isEmpty() ? QStringLiteral("files") : ext.toLower();
}

// The first candidate that exists wins, so a deleted folder falls through to the next one. The
// kept folder comes after the images folder and so counts only while no usable images folder is
// set.
QString FileDialogStartFolder(const TFileDialog& dialog) {
  if (IsFolder(dialog.InitialDir)) return dialog.InitialDir;
  const QFileInfo proposed(dialog.FileName);
  if (proposed.isAbsolute() && IsFolder(proposed.absolutePath())) return proposed.absolutePath();
  const TFolderStore& store = Folders();
  const QString kind = FileDialogFolderKind(dialog);
  const auto used = store.Session.constFind(kind);
  // With the epoch at 2, a folder chosen during epoch 1 is passed over in favour of the new images
  // folder.
  if (used != store.Session.constEnd() && used->Epoch == store.ImagesEpoch && IsFolder(used->Folder))
    return used->Folder;
  if (IsFolder(store.ImagesFolder)) return store.ImagesFolder;
  const QString kept = KeptFolder(kind);
  if (IsFolder(kept)) return kept;
  return QDir::homePath();
}

TModalResult BatchAnswer(const TMessageRequest& request) {
  const TMsgDlgButtons buttons = request.Buttons ? request.Buttons : static_cast<TMsgDlgButtons>(mbOK);
  // An explicit default decides before the offered buttons are looked at.
  if (request.DefaultResult != mrNone) return request.DefaultResult;
  int offered = 0;
  TModalResult only = mrNone;
  for (const TButtonMap& b : kButtons)
    if (buttons & b.Button) {
      ++offered;
      only = b.Result;
    }
  if (offered == 1) return only;
  // What leaves things as they are and cannot loop.
  const TMsgDlgBtn preference[] = {mbCancel, mbNo, mbAbort, mbOK, mbIgnore, mbYes, mbRetry};
  // Yes, No and Cancel give mrCancel; Abort, Retry and Ignore give mrAbort.
  for (TMsgDlgBtn b : preference)
    for (const TButtonMap& m : kButtons)
      if (m.Button == b && (buttons & b)) return m.Result;
  // The preference list covers every row of the table, so this is reached only when no known
  // button was offered, and returns mrNone.
  return only;
}

TModalResult OrvoMessageDlg(const TMessageRequest& request) {
  if (gBatchMode.load()) {
    // The sink sees the request before it is answered. Batch mode goes before an installed
    // handler, and without a sink the text is dropped.
    if (gBatchSink) gBatchSink(request);
    return BatchAnswer(request);
  }
  if (gHandler) return gHandler->MessageDlg(request);
  return QtMessageBox(request);
}

TModalResult OrvoMessageDlg(const QString& title, const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                            QWidget* parent, TModalResult defaultResult) {
  TMessageRequest request;
  request.Title = title;
  request.Text = text;
  request.Type = type;
  request.Buttons = buttons;
  request.DefaultResult = defaultResult;
  request.Parent = parent;
  return OrvoMessageDlg(request);
}

bool TFileDialog::Execute(QWidget* parent) {
  if (gBatchMode.load()) return false;
  // The dialog works on a copy, so a cancelled one leaves this object's fields unchanged.
  TFileDialog answer = *this;
  // The dialog's own last answer proposes its name again, not its folder.
  if (!chosen_.isEmpty() && FileName == chosen_) answer.FileName = QFileInfo(FileName).fileName();
  // Must follow the shortening of the name: an absolute FileName would otherwise set the start
  // folder ahead of the session's and the images folder.
  answer.InitialDir = FileDialogStartFolder(answer);
  for (;;) {
    // Empties the previous round's answer, so that stale files cannot pass for a new choice.
    answer.Files.clear();
    const bool ok = gHandler ? gHandler->ExecuteFileDialog(answer, parent) : QtFileDialog(answer, parent);
    if (!ok || answer.Files.isEmpty()) return false;
    if (Kind == TFileDialogKind::fdSave && !DefaultExt.isEmpty()) {
      QString ext = DefaultExt.startsWith(QLatin1Char('.')) ? DefaultExt : QLatin1Char('.') + DefaultExt;
      // With "txt" as default, "plan" becomes "plan.txt", while "plan.v2" keeps its suffix and
      // "plan." its closing dot.
      for (QString& file : answer.Files)
        if (QFileInfo(file).suffix().isEmpty() && !file.endsWith(QLatin1Char('.'))) file += ext;
    }
    const QFileInfo chosen(answer.Files.first());
    // Only a save into a missing folder, with PathMustExist set, goes round again; everything else
    // is accepted here.
    if (!PathMustExist || Kind != TFileDialogKind::fdSave || QFileInfo(chosen.absolutePath()).isDir()) break;
    OrvoMessageDlg(Title.isEmpty() ? QStringLiteral("Save") : Title,
                   QStringLiteral("The folder does not exist:\n") + chosen.absolutePath(), TMsgDlgType::mtError, mbOK,
                   parent);
    // Proposes just the name again, so the next round does not point at the missing folder.
    answer.FileName = chosen.fileName();
  }
  Files = answer.Files;
  FileName = Files.first();
  // Lets the next Execute tell its own last answer from a name the caller has set since.
  chosen_ = FileName;
  FilterIndex = answer.FilterIndex;
  RecordFileDialogFolder(*this);
  return true;
}

// Returns the replaced handler so that the caller can put it back; null restores the Qt dialogs.
// Neither handler is deleted here.
TDialogHandler* SetDialogHandler(TDialogHandler* handler) { return std::exchange(gHandler, handler); }
TDialogHandler* CurrentDialogHandler() { return gHandler; }

void SetDialogsBatchMode(bool on) { gBatchMode.store(on); }
bool DialogsBatchMode() { return gBatchMode.load(); }
void SetBatchMessageSink(TBatchMessageSink sink) { gBatchSink = std::move(sink); }

// Turns "Text (*.txt)|*.txt;*.md|All|*.*" into "Text (*.txt *.md)" and "All (*)". Each pair gives
// one entry in the same order, which QtFileDialog relies on to map FilterIndex.
QStringList QtNameFilters(const QString& filter) {
  QStringList out;
  if (filter.isEmpty()) return out;
  const QStringList fields = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i < fields.size(); i += 2) {
    QString description = fields[i].trimmed();
    // A last description without a pattern field matches every file.
    QString patterns = i + 1 < fields.size() ? fields[i + 1].trimmed() : QStringLiteral("*");
    if (patterns.isEmpty()) patterns = QStringLiteral("*");
    // Drops a pattern list already written into the description, which would otherwise appear
    // twice.
    if (description.endsWith(QLatin1Char(')'))) {
      const qsizetype open = description.lastIndexOf(QLatin1Char('('));
      if (open >= 0) description = description.left(open).trimmed();
    }
    QStringList list = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : list) p = p.trimmed();
    // "*.*" is the widget sets' way of saying every file.
    for (QString& p : list)
      if (p == QLatin1String("*.*")) p = QStringLiteral("*");
    out << (description.isEmpty() ? QString() : description + QLatin1Char(' ')) + QLatin1Char('(') +
               list.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}

// Qt stacks override cursors, so nested scopes each undo only their own. Without an application
// object there is no cursor to set.
TScopedWaitCursor::TScopedWaitCursor() {
  if (qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
}

TScopedWaitCursor::~TScopedWaitCursor() {
  if (qApp) QApplication::restoreOverrideCursor();
}
