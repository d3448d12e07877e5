/*
 * Sends each open request to the one process-wide installed opener, or to the desktop services
 * while none is set.
 */
#include "DocumentOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <utility>

namespace {

// Created on first use and empty until SetDocumentOpener fills it.
TDocumentOpener& InstalledOpener() {
  static TDocumentOpener opener;
  return opener;
}

}  // namespace

bool OpenDocument(const std::string& path) {
  if (InstalledOpener()) return InstalledOpener()(path);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

TDocumentOpener SetDocumentOpener(TDocumentOpener opener) { return std::exchange(InstalledOpener(), std::move(opener)); }
