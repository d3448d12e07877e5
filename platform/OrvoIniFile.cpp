/*
 * Parses INI text into sections of entries, where each entry holds its original line beside the
 * key and value taken from it. Lookups are linear searches for the first match, and the typed
 * reads and writes all pass through ReadString and WriteString. A changed value empties the
 * entry's original line, which tells ToText to build that line anew, while untouched lines go out
 * as they were read. Edits stay in memory until the text is saved.
 */
#include "OrvoIniFile.h"

#include <algorithm>
#include <cerrno>

#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Whole file; false when it does not exist. Raises for any other failure.
bool ReadFileText(const std::string& path, std::string& text) {
  const int error = OrvoReadWholeFile(path, text);
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  if (error == ENOENT || error == ENOTDIR) return false;
  if (error != 0) throw EIniFileError("cannot read " + path);
  return true;
}

// Each break character becomes its own blank, so "a\r\nb" turns into "a", two blanks and "b".
std::string SingleLine(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// A kept line that ends in CR (the file had CR CR LF) keeps that CR: the
// line end written is CR LF then, so that reading again gives the same line.
void AppendLine(std::string& out, std::string_view line) {
  out += line;
  if (!line.empty() && line.back() == '\r') out += '\r';
  out += '\n';
}

// Expects text already trimmed, since only the first character is looked at.
bool IsCommentLine(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}
}  // namespace

TOrvoIniFile::TOrvoIniFile() = default;

TOrvoIniFile::TOrvoIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  std::string text;
  if (ReadFileText(fileName_, text)) SetText(text);
}

// The file name stays, so a later UpdateFile still writes to the same path.
void TOrvoIniFile::Clear() {
  byteOrderMark_ = false;
  preamble_.clear();
  sections_.clear();
}

void TOrvoIniFile::SetText(std::string_view text) {
  Clear();
  // The mark is taken off before parsing, as it would otherwise stand in front of the "[" of a
  // header on the first line; the flag lets ToText put it back.
  if (text.substr(0, 3) == kByteOrderMark) {
    byteOrderMark_ = true;
    text.remove_prefix(3);
  }
  // Points into sections_, whose growth can move the elements, so it is set again right after each
  // push_back.
  TSection* current = nullptr;
  // ToText puts its own empty line between sections. Blanks kept at a section's end would add to
  // it, and the gap would grow by one line with each read and save. Blank lines between entries
  // stay.
  auto dropTrailingBlanks = [](TSection* s) {
    if (!s) return;
    while (!s->Entries.empty() && !s->Entries.back().IsKey && Trim(s->Entries.back().Line).empty())
      s->Entries.pop_back();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without "\n" ends the loop here and gains a line end when written; text ending
    // in "\n" yields no extra empty line.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = Trim(line);
    // At least two characters are needed, so that a lone "[" or "]" is not taken for a header.
    // Blanks inside the brackets remain part of the name.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      dropTrailingBlanks(current);
      const std::string name = trimmed.substr(1, trimmed.size() - 2);
      // A repeated header continues the first section of that name: its entries are appended there
      // and the second header line is not kept. Section names therefore stay unique, which
      // EraseSection relies on.
      current = FindSection(name);
      if (!current) {
        sections_.push_back(TSection{name, std::string(line), {}});
        current = &sections_.back();
      }
      continue;
    }
    if (!current) {
      preamble_.emplace_back(line);
      continue;
    }
    TEntry entry;
    entry.Line = std::string(line);
    // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". A comment such as
    // ";x=1" and a line without a key such as "=5" are kept as plain text.
    const size_t eq = trimmed.find('=');
    if (!IsCommentLine(trimmed) && eq != std::string::npos) {
      entry.Key = Trim(std::string_view(trimmed).substr(0, eq));
      entry.Value = Trim(std::string_view(trimmed).substr(eq + 1));
      entry.IsKey = !entry.Key.empty();
    }
    if (!entry.IsKey) {
      entry.Key.clear();
      entry.Value.clear();
    }
    current->Entries.push_back(std::move(entry));
  }
  dropTrailingBlanks(current);
}

std::string TOrvoIniFile::ToText() const {
  std::string out;
  if (byteOrderMark_) out += kByteOrderMark;
  for (const std::string& line : preamble_) AppendLine(out, line);
  for (size_t i = 0; i < sections_.size(); ++i) {
    const TSection& s = sections_[i];
    // A section created by a write has no header text yet, so one is made from its name.
    AppendLine(out, s.HeaderLine.empty() ? "[" + s.Name + "]" : s.HeaderLine);
    // The IsKey test matters for a kept blank line: its text is empty too, and without the test it
    // would be written as "=".
    for (const TEntry& e : s.Entries) AppendLine(out, e.IsKey && e.Line.empty() ? e.Key + "=" + e.Value : e.Line);
    if (i + 1 < sections_.size()) out += '\n';
  }
  return out;
}

void TOrvoIniFile::UpdateFile() const { SaveToFile(fileName_); }

void TOrvoIniFile::SaveToFile(const std::string& path) const {
  if (!OrvoWriteWholeFile(path, ToText())) throw EIniFileError("cannot write " + path);
}

// The pointer returned is valid only until a section is added or erased.
TOrvoIniFile::TSection* TOrvoIniFile::FindSection(std::string_view name) {
  for (TSection& s : sections_)
    if (SameText(s.Name, name)) return &s;
  return nullptr;
}

const TOrvoIniFile::TSection* TOrvoIniFile::FindSection(std::string_view name) const {
  for (const TSection& s : sections_)
    if (SameText(s.Name, name)) return &s;
  return nullptr;
}

// Adding a section can move the others, so references obtained before this call must not be used
// after it.
TOrvoIniFile::TSection& TOrvoIniFile::EnsureSection(std::string_view name) {
  if (TSection* s = FindSection(name)) return *s;
  sections_.push_back(TSection{std::string(name), {}, {}});
  return sections_.back();
}

// The first of several equal keys wins. Comments and other plain lines have an empty Key and are
// passed over, even when an empty key is asked for.
TOrvoIniFile::TEntry* TOrvoIniFile::FindKey(TSection& section, std::string_view key) {
  for (TEntry& e : section.Entries)
    if (e.IsKey && SameText(e.Key, key)) return &e;
  return nullptr;
}

const TOrvoIniFile::TEntry* TOrvoIniFile::FindKey(const TSection& section, std::string_view key) {
  for (const TEntry& e : section.Entries)
    if (e.IsKey && SameText(e.Key, key)) return &e;
  return nullptr;
}

bool TOrvoIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TOrvoIniFile::ValueExists(std::string_view section, std::string_view key) const {
  const TSection* s = FindSection(section);
  return s && FindKey(*s, key);
}

std::string TOrvoIniFile::ReadString(std::string_view section, std::string_view key,
                                     std::string_view defaultValue) const {
  if (const TSection* s = FindSection(section))
    if (const TEntry* e = FindKey(*s, key)) return e->Value;
  return std::string(defaultValue);
}

int TOrvoIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
  int v;
  // A missing key arrives as empty text and so ends at the default just as unreadable text does; v
  // is used only after a successful conversion.
  return TryStrToInt(ReadString(section, key, ""), v) ? v : defaultValue;
}

long long TOrvoIniFile::ReadInt64(std::string_view section, std::string_view key, long long defaultValue) const {
  long long v;
  return TryStrToInt64(ReadString(section, key, ""), v) ? v : defaultValue;
}

double TOrvoIniFile::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
  double v;
  return TryStrToFloat(ReadString(section, key, ""), v, false) ? v : defaultValue;
}

bool TOrvoIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  const std::string s = ReadString(section, key, "");
  // Only the first character counts: "10" reads as true, while "true" and "yes" read as false and
  // not as the default.
  return s.empty() ? defaultValue : s[0] == '1';
}

void TOrvoIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  TSection& s = EnsureSection(section);
  std::string v = SingleLine(value);
  if (TEntry* e = FindKey(s, key)) {
    // An equal value leaves the original line alone. With "x = 1" in the file, writing "1" keeps
    // that spacing, while writing "2" produces "x=2".
    if (e->Value != v) {
      e->Value = std::move(v);
      e->Line.clear();
    }
    return;
  }
  // The empty Line marks the entry as one that ToText has to build from key and value.
  s.Entries.push_back(TEntry{true, std::string(key), std::move(v), {}});
}

void TOrvoIniFile::WriteInteger(std::string_view section, std::string_view key, long long value) {
  WriteString(section, key, IntToStr(value));
}

void TOrvoIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FloatToStr(value));
}

void TOrvoIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TOrvoIniFile::ReadSections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const TSection& s : sections_) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TOrvoIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (const TIniKeyValue& kv : ReadSectionValues(section)) keys.push_back(kv.Key);
  return keys;
}

std::vector<TIniKeyValue> TOrvoIniFile::ReadSectionValues(std::string_view section) const {
  std::vector<TIniKeyValue> values;
  const TSection* s = FindSection(section);
  if (!s) return values;
  for (const TEntry& e : s->Entries) {
    // Compared by address: FindKey returns the first entry of that name, so a later duplicate is
    // not equal to it.
    if (!e.IsKey || FindKey(*s, e.Key) != &e) continue;  // a repeated key reads as its first
    values.push_back(TIniKeyValue{e.Key, e.Value});
  }
  return values;
}

std::vector<std::string> TOrvoIniFile::ReadSectionLines(std::string_view section) const {
  std::vector<std::string> lines;
  const TSection* s = FindSection(section);
  if (!s) return lines;
  for (const TEntry& e : s->Entries) {
    if (e.IsKey) {
      // Built from the parsed parts and not from the kept line, so "a = 1" is returned as "a=1".
      lines.push_back(e.Key + "=" + e.Value);
      continue;
    }
    const std::string trimmed = Trim(e.Line);
    if (!trimmed.empty() && !IsCommentLine(trimmed)) lines.push_back(trimmed);
  }
  return lines;
}

void TOrvoIniFile::EraseSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (SameText(it->Name, section)) {
      sections_.erase(it);
      // The erase makes the iterator invalid, and no second section of that name can exist.
      return;
    }
}

void TOrvoIniFile::DeleteKey(std::string_view section, std::string_view key) {
  TSection* s = FindSection(section);
  if (!s) return;
  // Every duplicate goes; removing only the first would let the next one's value show up in its
  // place.
  std::erase_if(s->Entries, [&](const TEntry& e) { return e.IsKey && SameText(e.Key, key); });
}

void TOrvoIniFile::CopySectionFrom(const TOrvoIniFile& source, std::string_view section) {
  const TSection* from = source.FindSection(section);
  // The second test catches a copy of a section onto itself, when source is this object.
  if (!from || from == FindSection(section)) return;
  if (TSection* here = FindSection(section)) {
    *here = *from;
    return;
  }
  // Source is a different object here, as the same one would have found the section above; growing
  // sections_ therefore cannot move what from points to.
  sections_.push_back(*from);
}

void TOrvoIniFile::CopyKeyFrom(const TOrvoIniFile& source, std::string_view section, std::string_view key) {
  CopyKeyFrom(source, section, key, section);
}

void TOrvoIniFile::CopyKeyFrom(const TOrvoIniFile& source, std::string_view sourceSection, std::string_view key,
                               std::string_view targetSection) {
  const TSection* fromSection = source.FindSection(sourceSection);
  if (!fromSection) return;
  const TEntry* found = FindKey(*fromSection, key);
  if (!found) return;
  const TEntry from = *found;  // a copy: creating the target section may move the source
  TSection& s = EnsureSection(targetSection);
  // The whole entry is replaced, so the key also takes over the letter case and spacing of the
  // source.
  if (TEntry* e = FindKey(s, key)) {
    *e = from;
    return;
  }
  s.Entries.push_back(from);
}

// With Count=3 and the sections Image3, Image1, Image5 and Image07, the prefix "Image" gives 1 and
// 3.
std::vector<int> IniSectionNumbers(const TOrvoIniFile& ini, std::string_view countSection, std::string_view prefix) {
  const int count = ini.ReadInteger(countSection, "Count", 0);
  std::vector<int> numbers;
  if (count <= 0) return numbers;
  for (const std::string& section : ini.ReadSections()) {
    // A name equal to the prefix alone is skipped here, because the digit test below would accept
    // an empty rest.
    if (section.size() <= prefix.size() || !SameText(section.substr(0, prefix.size()), prefix)) continue;
    const std::string digits = section.substr(prefix.size());
    int n = 0;
    // Only the name the section of number n is looked up by: "Image07" is not Image7.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !TryStrToInt(digits, n) || IntToStr(n) != digits)
      continue;
    if (n >= 1 && n <= count) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}
