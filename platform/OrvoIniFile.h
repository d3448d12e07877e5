#pragma once
// INI files of the suite (set files, calibration settings, job files, task
// files), shared with the suite's other programs.
//
// Semantics every caller relies on:
// - Section and key names are compared without regard to (ASCII) case; a
//   name keeps the letter case of its first writing (or of the file).
// - Sections and keys keep the order of the file, new ones are appended in
//   the order of their first writing; rewriting a key keeps its place.
// - Values are raw: blanks around key and value are dropped when reading,
//   nothing else; no quotes are stripped, no escapes are decoded or written.
//   A line break in a written value becomes a blank (it would split the line).
// - Content of other programs survives a read-modify-write: comments, lines
//   that are not key=value, and every section and key the caller does not
//   touch are written back with their original text.
// - Reading a missing file gives an empty INI; nothing is written until
//   UpdateFile or SaveToFile is called.
// - Numbers go through the locale-independent text layer: "." is the decimal
//   separator whatever the process locale.
//
// Text written: each section as "[Name]" followed by one "key=value" line
// per key, an empty line between two sections, "\n" line ends. A file read
// with "\r\n" line ends is read correctly and written back with "\n"; any
// other byte of a kept line stays, a CR before "\r\n" included.
//
// Not thread-safe; one object belongs to one thread at a time.
#include <string>
#include <string_view>
#include <vector>

#include "OrvoError.h"

class EIniFileError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

struct TIniKeyValue {
  std::string Key;
  std::string Value;
};

class TOrvoIniFile {
 public:
  // Empty INI without a file name.
  TOrvoIniFile();
  // Reads FileName; a missing file gives an empty INI. An existing file that
  // cannot be read (a folder, no permission) raises EIniFileError
  // "cannot read " + FileName, so that a later write cannot destroy it.
  explicit TOrvoIniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }
  // Changes the path UpdateFile writes to; the content stays.
  void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }

  // Replaces the whole content by the parsed text / removes everything.
  void SetText(std::string_view text);
  void Clear();
  // The file text as UpdateFile writes it.
  std::string ToText() const;
  // Writes ToText to FileName in place (created or truncated) /
  // to another path. Raises EIniFileError "cannot write " + path.
  void UpdateFile() const;
  void SaveToFile(const std::string& path) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The value when the key exists (also when it is empty), else Default.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // Decimal integer; Default when missing or not an integer.
  int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
  long long ReadInt64(std::string_view section, std::string_view key, long long defaultValue) const;
  // Number with "." only; Default when missing or not a number.
  double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;
  // Default when missing or empty; true when the first character is "1".
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Creates the section and key when missing.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, long long value);
  // General format, 15 significant digits, "." (FloatToStr); NaN as "Nan".
  void WriteFloat(std::string_view section, std::string_view key, double value);
  // "1" / "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Section names in file order.
  std::vector<std::string> ReadSections() const;
  // Key names of a section in order (empty when the section is missing).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Keys with their values in order.
  std::vector<TIniKeyValue> ReadSectionValues(std::string_view section) const;
  // Every line of a section as a string list holds it: each key line as
  // "key=value" (a repeated key too), each other line that is neither blank
  // nor a comment as its trimmed text ("Preselect" without a value).
  std::vector<std::string> ReadSectionLines(std::string_view section) const;

  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

  // Copies a whole section of Source, comments and original line text
  // included; a section of that name here is replaced in place, else the
  // copy is appended. Nothing happens when Source lacks the section.
  void CopySectionFrom(const TOrvoIniFile& source, std::string_view section);
  // Copies one key of Source's section with its original line text into the
  // section of that name here (or into TargetSection); a key of that name
  // there is replaced in place, else appended (the section is created).
  void CopyKeyFrom(const TOrvoIniFile& source, std::string_view section, std::string_view key);
  void CopyKeyFrom(const TOrvoIniFile& source, std::string_view sourceSection, std::string_view key,
                   std::string_view targetSection);

 private:
  struct TEntry {
    bool IsKey = false;    // false: comment, blank or other line, kept as text
    std::string Key;
    std::string Value;
    std::string Line;      // original text; empty once the key was rewritten
  };
  struct TSection {
    std::string Name;
    std::string HeaderLine;  // original header text, empty when created here
    std::vector<TEntry> Entries;
  };

  TSection* FindSection(std::string_view name);
  const TSection* FindSection(std::string_view name) const;
  TSection& EnsureSection(std::string_view name);
  static TEntry* FindKey(TSection& section, std::string_view key);
  static const TEntry* FindKey(const TSection& section, std::string_view key);

  std::string fileName_;
  bool byteOrderMark_ = false;
  std::vector<std::string> preamble_;  // lines before the first section
  std::vector<TSection> sections_;
};

// The numbers n of the sections Prefix + n (n written without leading
// zeros) with 1 <= n <= [CountSection] "Count", ascending: the sections a
// loop from 1 to the count would find. A count far beyond the sections that
// exist costs nothing, as only the existing sections are looked at (set
// files' images, task files' planes).
std::vector<int> IniSectionNumbers(const TOrvoIniFile& ini, std::string_view countSection, std::string_view prefix);
