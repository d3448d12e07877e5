/*
 * Formats numbers, times and argument lists as text, parses numbers back and offers small string
 * helpers. Decimal output ends in std::to_chars and number input in std::from_chars, so the
 * decimal point is "." whatever the locale. Apart from FormatFixed, the number formatters work on
 * the magnitude and add the sign afterwards, when the rounded digits are known. Failed parsing
 * returns false and leaves the caller's value alone, while a bad format string or argument throws
 * EFormatError. No state is kept between calls.
 */
#include "OrvoText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

// std::to_chars is locale-independent and rounds the exact binary value, as
// printf does; every decimal text below is built from it.
std::string ToCharsFixed(double v, int decimals) {
  // Room for the 309 integer digits of the largest double, the point and about 90 decimals, so
  // ordinary calls never need the larger buffer.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) {
    // Only huge magnitudes with many decimals overflow the buffer.
    std::string big(2000, '\0');
    auto r2 = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, decimals);
    big.resize(r2.ptr - big.data());
    return big;
  }
  return std::string(buf, r.ptr);
}

// Mantissa digits (without the point) and decimal exponent of v rounded to
// `digits` significant digits; v must be finite and non-negative.
void ScientificDigits(double v, int digits, std::string& mantissa, int& exponent) {
  if (digits < 1) digits = 1;
  char buf[64];
  // to_chars counts the digits after the first one, hence digits - 1. For 1234.5 and 3 digits the
  // text is "1.23e+03", which gives mantissa "123" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, digits - 1);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  // atoi copes with the sign and the leading zero that to_chars writes: "-05" gives -5.
  exponent = std::atoi(s.c_str() + e + 1);
  mantissa.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') mantissa += s[i];
}

std::string TrimTrailingZeros(std::string s) {
  // Without a point the zeros belong to the integer: "100" stays as it is, while "2.500" becomes
  // "2.5" and "3.000" becomes "3".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Expects digits only, as a sign would be counted like a digit.
std::string GroupThousands(const std::string& intDigits) {
  std::string out;
  int n = static_cast<int>(intDigits.size());
  for (int i = 0; i < n; ++i) {
    out += intDigits[i];
    // Digits still to come. In "1234567" it is 6 after the 1 and 3 after the 4, which gives
    // "1,234,567".
    int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

// Pads the exponent to at least minDigits: 5 with two digits is "05". A minus is always shown, a
// plus only on request.
std::string ExponentText(int exponent, int minDigits, bool alwaysSign) {
  std::string digits = std::to_string(std::abs(exponent));
  while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), '0');
  std::string sign = exponent < 0 ? "-" : (alwaysSign ? "+" : "");
  return sign + digits;
}

// Shortest general notation of a finite magnitude; callers deal with the sign and with NaN or
// infinity first. A precision outside 1 to 17 counts as 15.
std::string GeneralAbs(double a, int precision, int exponentDigits) {
  if (precision < 1 || precision > 17) precision = 15;
  if (a == 0.0) return "0";
  std::string mant;
  int exp10 = 0;
  ScientificDigits(a, precision, mant, exp10);
  // The exponent is the one after rounding: 999999.9 at precision 6 rounds up to exponent 6 and
  // prints as "1E6". Exponents from -4 to precision - 1 use fixed notation.
  if (exp10 < -4 || exp10 >= precision) {
    std::string m = mant.substr(0, 1);
    std::string rest = mant.substr(1);
    while (!rest.empty() && rest.back() == '0') rest.pop_back();
    if (!rest.empty()) m += "." + rest;
    return m + "E" + ExponentText(exp10, exponentDigits, false);
  }
  // This many decimals keep exactly `precision` significant digits: 1234.5 at precision 15 has
  // exponent 3 and is written with 11 decimals before the zeros are trimmed.
  return TrimTrailingZeros(ToCharsFixed(a, std::max(0, precision - 1 - exp10)));
}

// Never cuts a text that is already wide enough. Left alignment ignores the fill character,
// because zeros behind a number would change its value.
std::string Pad(std::string s, int width, bool left, char fill = ' ') {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = width - s.size();
  if (left) return s + std::string(n, ' ');
  if (fill == '0') {
    // zeros go after a sign
    size_t pos = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(pos, std::string(n, '0'));
    return s;
  }
  return std::string(n, fill) + s;
}

// --- number pictures ---------------------------------------------------

struct Picture {
  // Literals met before the first placeholder or point go to the prefix, later ones to the suffix,
  // even those written between two placeholders.
  std::string prefix, suffix;
  int intZeros = 0;      // '0' placeholders before the point
  // Both '0' and '#' before the point; ApplyPicture needs it only to tell a picture with
  // placeholders from plain text.
  int intPlaceholders = 0;
  bool grouping = false;
  bool hasPoint = false;
  int decZeros = 0;      // '0' after the point
  int decMax = 0;        // '0' and '#' after the point
  bool scientific = false;
  bool expAlwaysSign = false;
  char expChar = 'E';
  // Count of '0' after the exponent sign, used as the minimum number of exponent digits.
  int expDigits = 0;
};

// A ";" inside quotes does not split. The quotes stay in the section because ParsePicture still
// has to tell literals from placeholders. The result starts with one element, so sections[0]
// exists even for an empty picture.
std::vector<std::string> SplitSections(std::string_view picture) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (char c : picture) {
    if (quote) {
      out.back() += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      out.back() += c;
    } else if (c == ';') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Reads a section in one pass. The three flags tell which part of the number a '0' or '#' belongs
// to, and lit points to the text that receives literals.
Picture ParsePicture(const std::string& section) {
  Picture p;
  bool seenDigit = false;  // a placeholder has been seen
  bool afterPoint = false;
  bool afterExp = false;
  std::string* lit = &p.prefix;
  for (size_t i = 0; i < section.size(); ++i) {
    char c = section[i];
    if (c == '"' || c == '\'') {
      size_t j = section.find(c, i + 1);
      // A quote that is not closed runs to the end of the section.
      if (j == std::string::npos) j = section.size();
      if (afterExp) afterExp = false;
      if (seenDigit) lit = &p.suffix;
      *lit += section.substr(i + 1, j - i - 1);
      i = j;
      continue;
    }
    // Zeros directly behind the exponent sign are exponent digits. The first other character ends
    // the exponent and goes on to the tests below.
    if (afterExp) {
      if (c == '0') { ++p.expDigits; continue; }
      afterExp = false;
      lit = &p.suffix;
    }
    if (c == '0' || c == '#') {
      seenDigit = true;
      if (afterPoint) {
        if (c == '0') ++p.decZeros, ++p.decMax;
        else ++p.decMax;
      } else {
        ++p.intPlaceholders;
        if (c == '0') ++p.intZeros;
      }
      continue;
    }
    // Only the first point is the decimal point; a later one, or one behind an exponent, falls
    // through and is kept as a literal.
    if (c == '.' && !afterPoint && !p.scientific) {
      p.hasPoint = true;
      afterPoint = true;
      seenDigit = true;
      continue;
    }
    // The place of the comma does not matter: "#,##0" and "0,0" both switch on groups of three.
    if (c == ',' && !afterPoint && !p.scientific) {
      p.grouping = true;
      continue;
    }
    // An E is an exponent only behind a placeholder and in front of a sign; otherwise it stays a
    // letter, so a unit or word may contain it.
    if ((c == 'E' || c == 'e') && seenDigit && i + 1 < section.size() &&
        (section[i + 1] == '+' || section[i + 1] == '-')) {
      p.scientific = true;
      p.expChar = c;
      p.expAlwaysSign = section[i + 1] == '+';
      ++i;
      afterExp = true;
      continue;
    }
    if (seenDigit) lit = &p.suffix;
    *lit += c;
  }
  return p;
}

// Formats a non-negative value by one picture section; `isZero` tells
// whether the visible digits are all zero.
std::string ApplyPicture(const Picture& p, double a, bool& isZero) {
  std::string body;
  if (p.scientific) {
    // Placeholders before the point do not add mantissa digits. "0.00E+00" asks for 3 digits and
    // shows 1234.5 as "1.23E+03".
    int sig = 1 + p.decMax;  // one mantissa digit before the point
    std::string mant;
    int exp10 = 0;
    if (a == 0.0) {
      mant = std::string(sig, '0');
      exp10 = 0;
    } else {
      ScientificDigits(a, sig, mant, exp10);
    }
    std::string intPart = mant.substr(0, 1);
    std::string dec = mant.substr(1);
    while (static_cast<int>(dec.size()) > p.decZeros && !dec.empty() && dec.back() == '0') dec.pop_back();
    isZero = mant.find_first_not_of('0') == std::string::npos;
    body = intPart;
    if (!dec.empty()) body += "." + dec;
    body += p.expChar + ExponentText(exp10, p.expDigits, p.expAlwaysSign);
    return body;
  }
  // Rounds once, to the most decimals the picture allows; zeros covered only by '#' are cut
  // afterwards. With "0.0##", 1.5 is first "1.500" and ends as "1.5".
  std::string fixed = ToCharsFixed(a, p.decMax);
  std::string intDigits = fixed, dec;
  auto dot = fixed.find('.');
  if (dot != std::string::npos) {
    intDigits = fixed.substr(0, dot);
    dec = fixed.substr(dot + 1);
  }
  // Judged on the rounded text: 0.004 under "0.00" counts as zero, which lets FormatFloat choose
  // the zero section or leave out the minus.
  isZero = fixed.find_first_not_of("0.") == std::string::npos;
  while (static_cast<int>(dec.size()) > p.decZeros && !dec.empty() && dec.back() == '0') dec.pop_back();
  // leading zeros of the integer part only as far as the '0' placeholders ask
  size_t firstNonZero = intDigits.find_first_not_of('0');
  // Without a '0' placeholder 0.5 under "#.##" shows as ".5"; with "000" a 7 is filled up to
  // "007".
  if (firstNonZero == std::string::npos) intDigits.clear();
  else intDigits = intDigits.substr(firstNonZero);
  while (static_cast<int>(intDigits.size()) < p.intZeros) intDigits.insert(intDigits.begin(), '0');
  if (p.grouping) intDigits = GroupThousands(intDigits);
  body = intDigits;
  if (!dec.empty()) body += "." + dec;
  // A zero under "#" still shows "0", but a section of plain text adds no digit to its literal.
  if (body.empty()) body = p.intPlaceholders == 0 && p.decMax == 0 ? "" : "0";
  return body;
}

}  // namespace

// Empty for a finite value; the formatters ask for this text only after isfinite has failed.
std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "Nan";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return std::string();
}

std::string FloatToStrG(double value, int precision, int exponentDigits) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  std::string s = GeneralAbs(std::fabs(value), precision, exponentDigits);
  // The test for "0" keeps a negative zero from printing as "-0".
  if (std::signbit(value) && s != "0") s.insert(s.begin(), '-');
  return s;
}

// Fifteen digits hide the binary remainder: 0.1 + 0.2 prints as "0.3". The text therefore need not
// parse back to the very same double.
std::string FloatToStr(double value) { return FloatToStrG(value, 15); }

std::string FormatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  return ToCharsFixed(value, std::max(0, decimals));
}

// The meaning of digits depends on the format: the minimum of exponent digits for ffGeneral and
// ffExponent, the number of decimals for ffFixed and ffNumber.
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  switch (format) {
    case TFloatFormat::ffGeneral:
      return FloatToStrG(value, precision, digits);
    case TFloatFormat::ffExponent: {
      if (precision < 1 || precision > 18) precision = 15;
      std::string mant;
      int exp10 = 0;
      double a = std::fabs(value);
      if (a == 0.0) mant = std::string(precision, '0');
      else ScientificDigits(a, precision, mant, exp10);
      // Unlike GeneralAbs this keeps trailing zeros of the mantissa. 1234.5 with precision 3 and
      // digits 2 gives "1.23E+03", and 1 gives "1.00E+00".
      std::string s = mant.substr(0, 1);
      if (mant.size() > 1) s += "." + mant.substr(1);
      s += "E" + ExponentText(exp10, std::clamp(digits, 0, 4), true);
      if (value < 0) s.insert(s.begin(), '-');
      return s;
    }
    case TFloatFormat::ffFixed:
      return FormatFixed(value, digits);
    case TFloatFormat::ffNumber: {
      std::string fixed = ToCharsFixed(std::fabs(value), std::max(0, digits));
      auto dot = fixed.find('.');
      std::string intPart = dot == std::string::npos ? fixed : fixed.substr(0, dot);
      std::string s = GroupThousands(intPart);
      if (dot != std::string::npos) s += fixed.substr(dot);
      // The minus is added only when a digit other than zero is left: -0.001 with two decimals is
      // "0.00".
      if (value < 0 && fixed.find_first_not_of("0.") != std::string::npos) s.insert(s.begin(), '-');
      return s;
    }
  }
  return std::string();
}

// Takes up to three sections: positive (or the only one), negative, zero. A missing or empty
// second or third section falls back to the first or to the section already chosen.
std::string FormatFloat(std::string_view picture, double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  std::vector<std::string> sections = SplitSections(picture);
  const bool negative = value < 0;
  const double a = std::fabs(value);
  bool zero = false;
  // The section for negative values gets the magnitude and no minus; it has to show the sign
  // itself. "0.00;(0.00)" turns -1.5 into "(1.50)".
  if (negative && sections.size() >= 2 && !sections[1].empty()) {
    Picture p = ParsePicture(sections[1]);
    std::string body = ApplyPicture(p, a, zero);
    if (!(zero && sections.size() >= 3 && !sections[2].empty()))
      return p.prefix + body + p.suffix;
  } else {
    Picture p = ParsePicture(sections[0]);
    std::string body = ApplyPicture(p, a, zero);
    if (!(zero && sections.size() >= 3 && !sections[2].empty())) {
      // a value that rounds to zero shows no minus sign
      std::string sign = (negative && !zero) ? "-" : "";
      // The sign stands before the prefix, so "$0.00" shows -1.5 as "-$1.50".
      return sign + p.prefix + body + p.suffix;
    }
  }
  // Reached only when the digits rounded to zero and a third section with text exists, so the
  // index is valid.
  Picture z = ParsePicture(sections[2]);
  std::string body = ApplyPicture(z, 0.0, zero);
  return z.prefix + body + z.suffix;
}

// --- Format -------------------------------------------------------------

namespace {

// Walks the format once; each conversion takes the next argument in order, while "%%" and plain
// text take none. Flags, width and precision are read in that order before the conversion letter.
std::string FormatImpl(std::string_view fmt, const TFormatArg* args, size_t count) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) throw EFormatError("Invalid format string: " + std::string(fmt));
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false, zeroPad = false, plus = false, space = false;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') left = true;
      else if (f == '0') zeroPad = true;
      else if (f == '+') plus = true;
      else if (f == ' ') space = true;
      else break;
    }
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    // -1 means that no precision was given, which the conversions below tell apart from an
    // explicit 0.
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      precision = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i++] - '0');
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z')) ++i;  // C length modifiers
    if (i >= fmt.size()) throw EFormatError("Invalid format string: " + std::string(fmt));
    char conv = fmt[i];
    // Checked before the conversion letter is looked at, so args is never read past count.
    if (next >= count) throw EFormatError("Missing argument in format \"" + std::string(fmt) + "\"");
    const TFormatArg& arg = args[next++];
    std::string s;
    auto signOf = [&](bool neg) { return neg ? std::string("-") : plus ? std::string("+") : space ? std::string(" ") : std::string(); };
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        if (arg.kind() != TFormatArg::Kind::Int)
          throw EFormatError("Invalid argument for %" + std::string(1, conv) + " in format \"" + std::string(fmt) + "\"");
        long long v = arg.AsInt();
        // Negated as unsigned, because the magnitude of the lowest long long does not fit into the
        // signed type.
        unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char buf[32];
        int base = (conv == 'x' || conv == 'X') ? 16 : 10;
        auto r = std::to_chars(buf, buf + sizeof(buf), mag, base);
        std::string digits(buf, r.ptr);
        if (conv == 'X') digits = UpperCase(digits);
        while (precision > 0 && static_cast<int>(digits.size()) < precision) digits.insert(digits.begin(), '0');
        s = signOf(v < 0 && base == 10) + digits;
        // A precision switches zero fill off, as in C: "%05d" shows 42 as "00042", "%5.3d" as two
        // blanks and "042".
        s = Pad(s, width, left, zeroPad && precision < 0 ? '0' : ' ');
        break;
      }
      case 's': {
        if (arg.kind() != TFormatArg::Kind::Text)
          throw EFormatError("Invalid argument for %s in format \"" + std::string(fmt) + "\"");
        s = arg.AsText();
        if (precision >= 0 && static_cast<int>(s.size()) > precision) s.resize(precision);
        s = Pad(s, width, left);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'n': {
        // Only a text is refused here; an integer argument may be printed with a real conversion.
        if (arg.kind() == TFormatArg::Kind::Text)
          throw EFormatError("Invalid argument for %" + std::string(1, conv) + " in format \"" + std::string(fmt) + "\"");
        double v = arg.AsFloat();
        if (!std::isfinite(v)) {
          // Filled with blanks even with the 0 flag, as zeros in front of "Nan" would make no
          // sense.
          s = Pad(NonFiniteText(v), width, left);
          break;
        }
        bool neg = std::signbit(v);
        double a = std::fabs(v);
        std::string body;
        if (conv == 'f' || conv == 'F') {
          body = ToCharsFixed(a, precision < 0 ? 6 : precision);
        } else if (conv == 'e' || conv == 'E') {
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific, precision < 0 ? 6 : precision);
          body.assign(buf, r.ptr);
          if (conv == 'E') body = UpperCase(body);
        } else if (conv == 'n') {
          body = FloatToStrF(a, TFloatFormat::ffNumber, 15, precision < 0 ? 2 : precision);
        } else {
          // A missing or zero precision means 15 significant digits, and the exponent gets no
          // leading zeros.
          body = GeneralAbs(a, precision <= 0 ? 15 : precision, 0);
        }
        // A value that rounds to zero in fixed notation prints without a
        // minus ("0.000", never "-0.000").
        const bool fixedZero = (conv == 'f' || conv == 'F' || conv == 'n') &&
                               body.find_first_of("123456789") == std::string::npos;
        s = signOf(neg && v != 0.0 && !fixedZero) + body;
        // Sign and body are joined first because Pad puts the zeros between them: "%08.2f" shows
        // -3.14159 as "-0003.14".
        s = Pad(s, width, left, zeroPad ? '0' : ' ');
        break;
      }
      default:
        throw EFormatError("Invalid format specifier %" + std::string(1, conv) + " in \"" + std::string(fmt) + "\"");
    }
    out += s;
  }
  return out;
}

}  // namespace

std::string FormatV(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  return FormatImpl(fmt, args.begin(), args.size());
}

std::string FormatV(std::string_view fmt, const std::vector<TFormatArg>& args) {
  return FormatImpl(fmt, args.data(), args.size());
}

// --- parsing ------------------------------------------------------------

bool TryStrToFloat(std::string_view text, double& value, bool allowComma) {
  // Works on a trimmed copy, so the comma can be replaced in place; value is written only at the
  // very end, on success.
  std::string s = Trim(text);
  if (s.empty()) return false;
  if (allowComma) {
    bool hasPoint = s.find('.') != std::string::npos;
    for (char& c : s)
      if (c == ',') {
        // With a point present the comma could only be a thousands separator, so "1,234.5" is
        // refused. "1,2,3" becomes "1.2.3" here and fails later, when parsing stops at the second
        // point.
        if (hasPoint) return false;
        c = '.';
      }
  }
  size_t start = 0;
  bool neg = false;
  // from_chars accepts no plus, so the sign is taken off here and applied at the end. The check of
  // the next character then also refuses a second sign.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    start = 1;
  }
  if (start >= s.size()) return false;
  char c0 = s[start];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;  // no nan/inf
  double v = 0.0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; strtod-like results instead
    bool tiny = false;
    for (size_t k = start; k < s.size(); ++k)
      if (s[k] == 'e' || s[k] == 'E') tiny = s.find('-', k) != std::string::npos;
    // "1e400" becomes infinity and still counts as parsed; a caller that needs a finite number has
    // to test for it, as ReadSetKeyNumber does. "1e-400" becomes 0.
    v = tiny ? 0.0 : HUGE_VAL;
    r.ptr = s.data() + s.size();
  } else if (r.ec != std::errc()) {
    return false;
  }
  // The whole text must have been used: "12abc" is refused, and so is "0x10", where parsing stops
  // behind the 0.
  if (r.ptr != s.data() + s.size()) return false;
  value = neg ? -v : v;
  return true;
}

double StrToFloatDef(std::string_view text, double fallback, bool allowComma) {
  // Left unset on purpose: it is read only when parsing succeeded.
  double v;
  return TryStrToFloat(text, v, allowComma) ? v : fallback;
}

bool TryStrToInt64(std::string_view text, long long& value) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  // from_chars reads a minus itself but no plus, so only the plus is skipped.
  size_t start = (s[0] == '+') ? 1 : 0;
  if (start >= s.size()) return false;
  long long v = 0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, 10);
  // Covers a number too large for 64 bits as well as characters left over behind the digits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  value = v;
  return true;
}

bool TryStrToInt(std::string_view text, int& value) {
  long long v;
  // Parsed in 64 bits first, so a value such as 3000000000 is recognised as out of range instead
  // of being cut to 32 bits.
  if (!TryStrToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

int StrToIntDef(std::string_view text, int fallback) {
  int v;
  return TryStrToInt(text, v) ? v : fallback;
}

std::string IntToStr(long long value) { return std::to_string(value); }
std::string BoolToStr(bool value) { return value ? "True" : "False"; }

// --- date and time ----------------------------------------------------

std::string FormatDateTime(std::string_view picture, std::time_t seconds, int milliseconds) {
  // Broken down in the local time zone; localtime_r fills this own struct and not the shared
  // buffer that localtime uses.
  std::tm tm{};
  localtime_r(&seconds, &tm);
  std::string out;
  auto two = [](int v) { return Format("%.2d", v); };
  for (size_t i = 0; i < picture.size();) {
    char c = picture[i];
    // Length of the run of one letter from i on, in either case, so "YYYY" and "yyyy" are the same
    // field.
    auto run = [&](char ch) {
      size_t j = i;
      while (j < picture.size() && (picture[j] == ch || picture[j] == ch - 32 || picture[j] == ch + 32)) ++j;
      return j - i;
    };
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Quoted text is copied unchanged, which is how a picture shows letters that would otherwise
    // be fields. Without a closing quote it runs to the end, and i then passes the end and stops
    // the loop.
    if (c == '"' || c == '\'') {
      size_t j = picture.find(c, i + 1);
      if (j == std::string_view::npos) j = picture.size();
      out += picture.substr(i + 1, j - i - 1);
      i = j + 1;
      continue;
    }
    size_t n = (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 'n' || lc == 's' || lc == 'z') ? run(lc) : 0;
    switch (lc) {
      // Three or more letters give the full year, fewer give two digits: 2024 is "2024" or "24".
      case 'y': out += n >= 3 ? Format("%.4d", tm.tm_year + 1900) : two((tm.tm_year + 1900) % 100); break;
      // m is always the month, even next to hours; minutes are n, as in "hh:nn:ss". tm_mon counts
      // from 0, hence the + 1.
      case 'm': out += n >= 2 ? two(tm.tm_mon + 1) : IntToStr(tm.tm_mon + 1); break;
      case 'd': out += n >= 2 ? two(tm.tm_mday) : IntToStr(tm.tm_mday); break;
      case 'h': out += n >= 2 ? two(tm.tm_hour) : IntToStr(tm.tm_hour); break;
      case 'n': out += n >= 2 ? two(tm.tm_min) : IntToStr(tm.tm_min); break;
      case 's': out += n >= 2 ? two(tm.tm_sec) : IntToStr(tm.tm_sec); break;
      case 'z': out += n >= 3 ? Format("%.3d", milliseconds) : IntToStr(milliseconds); break;
      // n is 0 for a character that is no field, so it has to become 1 here or the loop would not
      // move on.
      default: out += c; n = 1; break;
    }
    i += n;
  }
  return out;
}

std::string FormatNowLocal(std::string_view picture) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Microseconds are cut to whole milliseconds, not rounded, so the value stays within 0 to 999.
  return FormatDateTime(picture, tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

// --- strings ------------------------------------------------------------

std::string Trim(std::string_view text) {
  // Strips blanks and control characters, tabs and line ends included. The comparison is unsigned
  // so that bytes from 128 on, as in UTF-8 letters, are not taken for control characters.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 letters pass unchanged.
// LowerCase and SameText keep to the same limit.
std::string UpperCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string LowerCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  // Folding ASCII case keeps the length, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The prefix comes first in the argument list. An empty prefix matches any text; the length test
// keeps substr within the text.
bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

bool EndsText(std::string_view suffix, std::string_view text) {
  return text.size() >= suffix.size() && SameText(suffix, text.substr(text.size() - suffix.size()));
}

std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would be found at the same place forever.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t k = text.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(text.substr(pos, k - pos));
    out.append(to);
    // Goes on behind the match, and the replacement is not searched again: "aaa" with "aa"
    // replaced by "b" gives "ba".
    pos = k + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Gives one part more than there are separators: "a,,b" has three parts with an empty one in the
// middle, and an empty text gives one empty part.
std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t k = text.find(separator, pos);
    if (k == std::string_view::npos) {
      parts.emplace_back(text.substr(pos));
      break;
    }
    parts.emplace_back(text.substr(pos, k - pos));
    pos = k + 1;
  }
  return parts;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF is one line end; skipping the LF here avoids an extra empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Adds a last line that has no line end. "a\n" therefore gives one line, and an empty text gives
  // none, unlike SplitString.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Tests the index and not out, so an empty first part still gets its separator.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ExtractFileExt(std::string_view path) {
  // Looking for the slash as well keeps a dot in a folder name out: "a.b/c" stops at the slash and
  // has no extension. The result includes the dot, as in ".gz" for "x.tar.gz".
  size_t dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return {};
  return std::string(path.substr(dot));
}

std::string ExtractFilePath(std::string_view path) {
  size_t k = path.rfind('/');
  // The slash stays with the folder, so this result followed by ExtractFileName gives the path
  // again.
  return k == std::string_view::npos ? std::string() : std::string(path.substr(0, k + 1));
}

std::string ExtractFileName(std::string_view path) {
  size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}
