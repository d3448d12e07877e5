/*
 * Reads the text of one number key, checks it against its range and words the messages about it.
 * ReadSetKeyNumber trims and parses the text, then takes the number, moves it to a limit or
 * refuses it; the caller's value changes only when it returns true. Messages are appended to the
 * caller's TSetKeyReport, which is not cleared here, so one report can gather many keys.
 * SetKeyLineValue finds the raw text of a key in a list of lines.
 */
#include "OrvoSetKeys.h"

#include <cmath>

#include "OrvoText.h"

namespace {

// A value as the message quotes it: a text of any length from a file is cut.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 40;
  return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

std::string Named(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

}  // namespace

std::string TSetKeyReport::ErrorText() const { return JoinStrings(Errors, "; "); }
std::string TSetKeyReport::WarningText() const { return JoinStrings(Warnings, "; "); }

std::string SetKeyAllowedText(const TSetKeyRange& range) {
  if (range.Allowed) return range.Allowed;
  return std::string(range.Integer ? "an integer" : "a number") + " from " + FloatToStr(range.Low) + " to " +
         FloatToStr(range.High);
}

bool ReadSetKeyNumber(std::string_view section, std::string_view key, std::string_view text,
                      const TSetKeyRange& range, double& value, TSetKeyReport& report) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) {
    report.Warnings.push_back(Named(section, key) + " is empty: " + FloatToStr(value) + " is used");
    return false;
  }
  double v = 0.0;
  const bool number = TryStrToFloat(trimmed, v, range.AllowComma) && std::isfinite(v);
  // An integer key must also keep within 32 bits: 2.5 fails at trunc, 3000000000 at the magnitude.
  const bool integer = number && v == std::trunc(v) && std::fabs(v) <= 2147483647.0;
  const std::string refusal =
      Named(section, key) + "=" + Quoted(trimmed) + ": allowed is " + SetKeyAllowedText(range);
  if (!number || (range.Integer && !integer)) {
    report.Errors.push_back(refusal);
    return false;
  }
  if (v >= range.Low && v <= range.High) {
    value = v;
    return true;
  }
  // A limit still equal to v afterwards means that no clamp applied. With Low 1 and ClampFrom 0, a
  // 0 becomes 1 with a warning, while -1 lies below ClampFrom and is refused.
  double limit = v;
  if (v < range.Low && v >= range.ClampFrom) limit = range.Low;
  if (v > range.High && v <= range.ClampTo) limit = range.High;
  if (limit == v) {
    report.Errors.push_back(refusal);
    return false;
  }
  report.Warnings.push_back(SetKeyTakenTo(section, key, trimmed, limit, range));
  value = limit;
  return true;
}

std::string SetKeyTakenTo(std::string_view section, std::string_view key, std::string_view text, double used,
                          const TSetKeyRange& range) {
  return Named(section, key) + "=" + Quoted(Trim(text)) + ": " + FloatToStr(used) + " is used (allowed is " +
         SetKeyAllowedText(range) + ")";
}

bool SetKeyLineValue(const std::vector<std::string>& lines, std::string_view key, std::string& value) {
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), key)) {
      value = Trim(std::string_view(line).substr(eq + 1));
      return true;
    }
  }
  return false;
}
