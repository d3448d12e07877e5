// Header cards of FITS and XISF files and the exposure times derived from
// them (part of the image loader module).
#include <cmath>
#include <fstream>

#include "FitsSimple.h"
#include "OrvoImageLoad.h"
#include "OrvoRaw.h"
#include "OrvoText.h"
#include "OrvoXisf.h"

namespace {

constexpr int kCardLength = 80;
constexpr int kBlockLength = 2880;

// The text before the first "=" of a card line.
std::string CardName(const std::string& line) { return line.substr(0, line.find('=')); }

bool HasCard(const TStringArray& cards, const std::string& name) {
  for (const std::string& line : cards)
    if (SameText(CardName(line), name)) return true;
  return false;
}

bool ReadXisfCards(const std::string& fileName, TStringArray& cards) {
  TXisfImage image;
  std::string error;
  if (!LoadXisfHeader(fileName, image, error)) return false;
  // The size cards go in first, so a keyword of the same name in the file cannot replace them.
  // HasCard ignores case and also sees the cards just added, so a name repeated among the keywords
  // keeps its first value.
  cards.push_back("NAXIS1=" + IntToStr(image.Width));
  cards.push_back("NAXIS2=" + IntToStr(image.Height));
  if (image.ChannelCount > 1) cards.push_back("NAXIS3=" + IntToStr(image.ChannelCount));
  for (const std::string& keyword : image.Keywords)
    if (!HasCard(cards, CardName(keyword))) cards.push_back(keyword);
  if (!image.BayerPattern.empty() && OrvoCardValue(cards, "BAYERPAT").empty())
    cards.push_back("BAYERPAT=" + image.BayerPattern);
  return true;
}

bool ReadFitsCards(const std::string& fileName, TStringArray& cards) {
  std::ifstream stream(fileName, std::ios::binary);
  if (!stream) return false;
  std::string block(kBlockLength, '\0');
  // Each full block of 2880 bytes holds 36 cards of 80 characters. A short last block fails the
  // read, so a header without END gives false, with the cards found so far left in the array.
  while (stream.read(block.data(), kBlockLength)) {
    for (int i = 0; i < kBlockLength / kCardLength; ++i) {
      const std::string card = block.substr(static_cast<std::size_t>(i) * kCardLength, kCardLength);
      const std::string name = FitsCardKeyword(card);
      if (name == "END") return true;
      // Cards without the value indicator "= " (COMMENT, HISTORY) carry no value.
      if (name.empty() || card[8] != '=' || card[9] != ' ') continue;
      cards.push_back(name + "=" + Trim(FitsCardValue(card)));
    }
  }
  return false;
}

}  // namespace

std::string OrvoCardValue(const TStringArray& cards, const std::string& name) {
  for (const std::string& line : cards)
    if (SameText(CardName(line), name)) {
      // Only the first "=" splits name from value, so a value may itself contain "="; a line
      // without one is all name and has an empty value.
      const std::size_t eq = line.find('=');
      return eq == std::string::npos ? std::string() : line.substr(eq + 1);
    }
  return {};
}

double OrvoCardNumber(const std::string& text) { return StrToFloatDef(Trim(text), 0.0); }

bool OrvoReadFitsCards(const std::string& fileName, TStringArray& cards) {
  // Clearing first keeps the cards of an earlier call out of the result, even when this file has
  // neither format.
  cards.clear();
  try {
    if (IsXisfFile(fileName)) return ReadXisfCards(fileName, cards);
    if (IsFitsFile(fileName)) return ReadFitsCards(fileName, cards);
  } catch (const std::exception&) {
    // A failed read keeps the cards read so far.
  }
  return false;
}

double OrvoImageExposures(const std::string& fileName) {
  try {
    if (IsCameraRawFile(fileName)) {
      const double t = OrvoRawExposures(fileName);
      return std::isnan(t) ? 0.0 : t;
    }
    TStringArray cards;
    // An incomplete header gives 0, even if an EXPTIME card was read before the failure.
    if (!OrvoReadFitsCards(fileName, cards)) return 0.0;
    double e = OrvoCardNumber(OrvoCardValue(cards, "EXPTIME"));
    // EXPOSURE counts only when EXPTIME is missing, not a number, zero or negative: EXPTIME=0 with
    // EXPOSURE=30 gives 30.
    if (e <= 0) e = OrvoCardNumber(OrvoCardValue(cards, "EXPOSURE"));
    return e;
  } catch (const std::exception&) {
    return 0.0;
  }
}
