#pragma once
// Locale-independent text layer. Qt sets the process locale from the
// environment, so printf/strtod would write and read "," under a German
// locale; everything that goes into a file, a report or a label comes
// through here instead.
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoError.h"

class EFormatError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

// One argument of Format: an integer, a float or a text.
class TFormatArg {
 public:
  enum class Kind { Int, Float, Text };
  TFormatArg(int v) : kind_(Kind::Int), i_(v) {}
  TFormatArg(long v) : kind_(Kind::Int), i_(v) {}
  TFormatArg(long long v) : kind_(Kind::Int), i_(v) {}
  TFormatArg(unsigned v) : kind_(Kind::Int), i_(v) {}
  TFormatArg(unsigned long v) : kind_(Kind::Int), i_(static_cast<long long>(v)) {}
  TFormatArg(unsigned long long v) : kind_(Kind::Int), i_(static_cast<long long>(v)) {}
  TFormatArg(double v) : kind_(Kind::Float), f_(v) {}
  TFormatArg(float v) : kind_(Kind::Float), f_(v) {}
  TFormatArg(const char* v) : kind_(Kind::Text), s_(v ? v : "") {}
  TFormatArg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  TFormatArg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  TFormatArg(bool) = delete;  // Booleans are written as the caller decides

  Kind kind() const { return kind_; }
  long long AsInt() const { return i_; }
  double AsFloat() const { return kind_ == Kind::Int ? static_cast<double>(i_) : f_; }
  const std::string& AsText() const { return s_; }

 private:
  Kind kind_;
  long long i_ = 0;
  double f_ = 0.0;
  std::string s_;
};

// printf-like formatting with "." as decimal separator:
//   %d %u %x (integers; precision = minimum digits), %s (precision = maximum
//   length), %f %e (as C printf), %g (general format, 15 significant digits
//   unless a precision is given, e.g. "1E-5", "0.05"), %n (fixed with ","
//   thousands separators, 2 decimals by default), %% a percent sign.
//   Flags "-" (left-justify), "0", "+", " " and a width as in C.
//   Non-finite floats print "Nan", "+Inf", "-Inf". A wrong argument type or
//   count raises EFormatError.
std::string FormatV(std::string_view fmt, std::initializer_list<TFormatArg> args);
std::string FormatV(std::string_view fmt, const std::vector<TFormatArg>& args);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  return FormatV(fmt, {TFormatArg(args)...});
}

// "Nan", "+Inf", "-Inf" for a non-finite value, else empty.
std::string NonFiniteText(double value);

// General floating format: the shortest text of Value rounded to Precision
// significant digits, fixed notation unless the decimal exponent is below -4
// or at least Precision; exponent as "E-5" / "E20" with at least
// ExponentDigits digits. FloatToStr is FloatToStrG(v, 15).
std::string FloatToStrG(double value, int precision, int exponentDigits = 0);
std::string FloatToStr(double value);

// Number pictures: "0.000", "#,##0.0", "0.###E+00", "+0.000;-0.000",
// ";"-separated sections for positive, negative and zero values, text in
// quotes kept literally.
std::string FormatFloat(std::string_view picture, double value);

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };
// ffExponent: Precision significant digits, "E+"/"E-" and at least Digits
// exponent digits; ffFixed / ffNumber: Digits decimals (ffNumber with ","
// thousands separators); ffGeneral: FloatToStrG(value, Precision, Digits).
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);

// Fixed with exactly Decimals decimals (printf "%.Nf", exact rounding).
std::string FormatFixed(double value, int decimals);

// Parsing. Leading and trailing blanks are ignored; "nan"/"inf" are not
// numbers. With AllowComma a "," counts as the decimal separator too.
bool TryStrToFloat(std::string_view text, double& value, bool allowComma = false);
double StrToFloatDef(std::string_view text, double fallback, bool allowComma = false);
bool TryStrToInt(std::string_view text, int& value);
bool TryStrToInt64(std::string_view text, long long& value);
int StrToIntDef(std::string_view text, int fallback);

std::string IntToStr(long long value);
std::string BoolToStr(bool value);  // "True" / "False"

// Local date and time by picture: yyyy yy mm m dd d hh h nn n ss s zzz,
// quoted text literal.
std::string FormatDateTime(std::string_view picture, std::time_t seconds, int milliseconds = 0);
std::string FormatNowLocal(std::string_view picture);

// Text helpers used throughout.
std::string Trim(std::string_view text);
std::string UpperCase(std::string_view text);  // ASCII only
std::string LowerCase(std::string_view text);  // ASCII only
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsText(std::string_view prefix, std::string_view text);
bool EndsText(std::string_view suffix, std::string_view text);
std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::vector<std::string> SplitString(std::string_view text, char separator);
// Lines of a text as a string list loads them: broken at LF, CR or CR LF; a
// line break at the very end starts no further line; "" gives no line.
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator);

// The extension of a file name, dot included ("a/b.Fits" -> ".Fits"): from
// the last "." of the last path component; empty when it has none.
std::string ExtractFileExt(std::string_view path);
// The folder part with its trailing "/" ("a/b/c.fits" -> "a/b/"; "" without
// one) and the name without folder ("c.fits").
std::string ExtractFilePath(std::string_view path);
std::string ExtractFileName(std::string_view path);
