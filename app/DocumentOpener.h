#pragma once
// Opens a document with the system's default application. The program uses
// Qt's desktop services; a test installs an opener of its own.
#include <functional>
#include <string>

using TDocumentOpener = std::function<bool(const std::string& path)>;

// False when the document could not be opened.
bool OpenDocument(const std::string& path);
// Installs an opener (empty: the system's again); returns the previous one.
TDocumentOpener SetDocumentOpener(TDocumentOpener opener);
