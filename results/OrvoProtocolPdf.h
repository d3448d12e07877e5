#pragma once
// The protocol PDF: a plain-text protocol in a monospaced font, page after
// page, then the PNG pictures written beside it, two to a page with captions.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 folded to printable ASCII for the standard PDF fonts ("λ" ->
// "lambda", "±" -> "+/-", tab -> four blanks); anything unknown, each half
// of a UTF-16 surrogate pair included, becomes "?".
std::string OrvoPdfAscii(std::string_view text);

// One protocol line as printed: pieces of at most Limit characters, broken
// at the last blank within the limit (the blanks dropped), else after a "/",
// ";" or ","; only a run of more than Limit / 2 characters without either is
// cut. A continuation is indented two blanks more than the line.
std::vector<std::string> WrapProtocolLine(const std::string& line, std::size_t limit);

// The lines folded to ASCII with trailing blanks removed; a run of two or
// more lines that hold tabs is a table, set in columns as wide as their widest cell
// plus two blanks (so tab-separated columns line up in the monospaced font).
std::vector<std::string> AlignTabbedTables(const std::vector<std::string>& lines);

// The pictures of one export: folder + stem + "_*.png" of BaseFileName (no
// folders), written no earlier than Since minus 2 seconds (all of them when
// Since is the epoch or earlier), full paths sorted without regard to case.
void OrvoProtocolPictures(const std::string& baseFileName, std::chrono::system_clock::time_point since,
                          std::vector<std::string>& pictures);

// Writes the protocol PDF; Lines may be null (no text). Returns false with
// the failure's message in ErrorText; never raises.
bool OrvoProtocolPdfFromFiles(const std::string& pdfFileName, const std::string& title,
                              const std::vector<std::string>* lines, const std::vector<std::string>& pictureFiles,
                              std::string& errorText);

// Writes the protocol text with Writer to FileName with ".txt", then the PDF
// with ".pdf" from that text and the pictures written since; Message tells
// both names on success.
using TProtocolTextWriter = std::function<void(const std::string& textFileName)>;
bool OrvoSaveProtocolPdf(const std::string& fileName, const std::string& title, const TProtocolTextWriter& writer,
                         std::string& message, std::string& errorText);

// A new private folder under the temporary folder, "OrvoProtocol-<pid>-
// <hhnnsszzz>-" with a random tail, created exclusively; ends in "/".
// Raises EOrvoError when it cannot be created.
std::string OrvoTempProtocolDir();
// Deletes the files directly inside Folder and the folder itself, ignoring
// failures; does nothing unless Folder is one that OrvoTempProtocolDir makes
// (absolute, directly under the temporary folder, with its prefix).
void OrvoRemoveTempDir(const std::string& folder);
