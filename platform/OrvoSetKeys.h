#pragma once
// Number keys of set and task files read against their allowed range. A
// value that is no number, not an integer where one is needed, infinite or
// out of range is refused by name: "[Section] Key=value: allowed is ...".
// Only where a stored file may hold an old value that the program has
// always taken to its limit is the value still taken there, and then with a
// warning. The readers of the analyses' keys (jobs, windows and fuzz
// targets alike) report through one TSetKeyReport.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

struct TSetKeyReport {
  std::vector<std::string> Errors;    // refused keys: nothing may be analysed with them
  std::vector<std::string> Warnings;  // values taken to a limit or a default
  bool Ok() const { return Errors.empty(); }
  // Errors, then warnings, joined by "; ".
  std::string ErrorText() const;
  std::string WarningText() const;
};

// The range of one number key.
struct TSetKeyRange {
  double Low = 0.0;
  double High = 0.0;
  bool Integer = false;
  // Below Low but at or above ClampFrom: taken to Low with a warning (an old
  // value the program has always raised to its minimum); likewise above High
  // up to ClampTo. The defaults take nothing to a limit.
  double ClampFrom = std::numeric_limits<double>::infinity();
  double ClampTo = -std::numeric_limits<double>::infinity();
  // The allowed values as a text; empty: "a number (an integer) from Low to High".
  const char* Allowed = nullptr;
  bool AllowComma = false;  // "," reads as the decimal separator too (texts of a window's edits)
};

// The allowed values of a range as its messages give them.
std::string SetKeyAllowedText(const TSetKeyRange& range);

// Reads Text (trimmed; "." as the decimal separator) as the value of
// Section/Key. True with Value set when the text is a number of the range,
// or one taken to a limit (then a warning). An empty text keeps Value and
// warns that Value is used. Anything else is an error and keeps Value.
bool ReadSetKeyNumber(std::string_view section, std::string_view key, std::string_view text,
                      const TSetKeyRange& range, double& value, TSetKeyReport& report);

// The warning of a value Text of Section/Key that is used as Used: "[Section]
// Key=text: used is used (allowed is ...)".
std::string SetKeyTakenTo(std::string_view section, std::string_view key, std::string_view text, double used,
                          const TSetKeyRange& range);

// The value of the first "Key=..." line (Key without regard to case),
// trimmed; false when no line has the key.
bool SetKeyLineValue(const std::vector<std::string>& lines, std::string_view key, std::string& value);
