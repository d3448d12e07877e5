// Defocus of every frame, disc diameters and the pairing of INTRA with EXTRA
// frames. The pairing preview uses the same PairFrames, so it shows exactly
// the pairs the analysis forms.
#include <algorithm>
#include <cmath>
#include <limits>

#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCorrections.h"

namespace {

// Stable insertion sort: PairCandidateBefore's distance margin is no strict
// weak order, so std::sort must not see it.
template <class T, class Before>
void InsertionSort(std::vector<T>& items, Before before) {
  // The items before i are already in order when item i is placed, so an empty or one-element list
  // passes through untouched.
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    // The item moves left only past elements it clearly comes before, so ties keep their arrival
    // order. Because j only shrinks, the loop ends even when the comparison is not transitive.
    while (j > 0 && before(item, items[j - 1])) {
      items[j] = std::move(items[j - 1]);
      --j;
    }
    items[j] = std::move(item);
  }
}

// The sign is tested before the cast, because a negative index would turn into a huge unsigned
// value.
bool ValidIndex(const TRoddierFrameArray& frames, std::int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < frames.size();
}

// Reasons for the keys of one list that stayed free: the nearest free key
// of the other list, or that none is left.
void ListFreeKeys(const TPairingKeys& keys, const TPairingKeys& others, const TMultiFrameOptions& options,
                  const char* otherKind, const char* surplusKind, TUnpairedFrameArray& unpaired) {
  // Reads the Taken marks, so it must run after the pairing has finished. Before that every key
  // would be reported as free.
  for (const TPairingKey& key : keys) {
    if (key.Taken) continue;
    bool found = false;
    double nearest = 0.0;
    for (const TPairingKey& other : others) {
      if (other.Taken) continue;
      const double d = std::fabs(key.DefocusMm - other.DefocusMm);
      // The found flag, not a zero distance, says that nothing has been compared yet; 0.0 is a
      // legal distance. A key of unknown source carries a defocus of 0, so its distance to a key
      // at 2 mm is reported as 2.0000 mm.
      if (!found || d < nearest) {
        nearest = d;
        found = true;
      }
    }
    const std::string reason =
        found ? Format("nearest free %s differs by %.4f mm (tolerance %.4f mm, mode %s)", otherKind, nearest,
                       options.PairingToleranceMm, PairingModeText(options.PairingMode))
              : Format("no free %s frame left (surplus %s)", otherKind, surplusKind);
    AddUnpairedFrame(unpaired, key.FrameIndex, reason);
  }
}

}  // namespace

// Returns 0 for "cannot be derived", which callers test for. With 100 px, 5 um pixels, binning 2,
// 200 mm aperture and 2000 mm focal length the disc is 1 mm wide at f/10, which gives 10 mm. The
// result is linear in the diameter, so a call with 1.0 yields the millimetres of defocus per
// pixel.
double DiscDerivedDefocusMm(const TRoddierInstrument& instrument, double diameterPx) {
  // "Not above 0" so that NaN entries give 0 as well.
  if (!(diameterPx > 0.0) || !(instrument.ApertureMm > 0.0) || !(instrument.FocalLengthMm > 0.0) ||
      !(instrument.PixelSizeUm > 0.0) || !(instrument.Binning > 0.0))
    return 0.0;
  // The defocused cone: disc diameter on the detector = defocus / focal ratio.
  return diameterPx * (instrument.PixelSizeUm * instrument.Binning) / 1000.0 *
         (instrument.FocalLengthMm / instrument.ApertureMm);
}

// Three rules in falling priority: the frame's own defocus, the instrument's common one, then the
// one derived from the disc. The result is a magnitude; the sign is dropped. A zero or NaN entry
// fails its "above 0" test and passes on to the next rule, and source is set on every path.
double ResolveFrameDefocus(const TRoddierFrame& frame, const TRoddierInstrument& instrument, TDefocusSource& source,
                           double discDiameterPx) {
  const double own = std::fabs(frame.DefocusMm);
  if (own > 0.0) {
    source = dsFrame;
    return own;
  }
  const double common = std::fabs(instrument.DefocusMm);
  if (common > 0.0) {
    source = dsInstrument;
    return common;
  }
  const double derived = DiscDerivedDefocusMm(instrument, discDiameterPx);
  if (derived > 0.0) {
    source = dsDiscDerived;
    return derived;
  }
  source = dsUnknown;
  return 0.0;
}

// An entered diameter wins over a measured one. MeasureFrameDiscs has to run first if measured
// discs are to count, since this method measures nothing itself.
void ResolveFrames(TRoddierFrameArray& frames, const TRoddierInstrument& instrument) {
  for (TRoddierFrame& f : frames) {
    const double diameter = f.DiscDiameterPx > 0.0 ? f.DiscDiameterPx : f.MeasuredDiscPx;
    f.ResolvedDefocusMm = ResolveFrameDefocus(f, instrument, f.DefocusSource, diameter);
  }
}

void MeasureFrameDiscs(TRoddierFrameArray& frames, double obstruction) {
  for (TRoddierFrame& f : frames) {
    // Cleared before any attempt, so that an empty image or a failed fit leaves zeros instead of
    // the figures of an earlier run. ResolveFrames then finds no diameter to derive a defocus
    // from.
    f.MeasuredDiscPx = 0.0;
    f.MeasuredDiscSigmaPx = 0.0;
    f.MeasuredCentroidX = 0.0;
    f.MeasuredCentroidY = 0.0;
    if (f.Image.Empty()) continue;
    TDiscMeasurement disc;
    if (!MeasureDiscRobust(f.Image, obstruction, disc)) continue;
    f.MeasuredDiscPx = disc.Diameter;
    f.MeasuredDiscSigmaPx = disc.DiameterSigma;
    f.MeasuredCentroidX = disc.CentroidX;
    f.MeasuredCentroidY = disc.CentroidY;
  }
}

// The harmonic mean, which averages the reciprocals of the two distances and so leans towards the
// smaller one: 2 mm and 3 mm give 12 / 5 = 2.4 mm, not 2.5. If one value is missing (0), the other
// is returned as it is; two zeros give 0.
double EffectivePairDefocusMm(double intraDefocusMm, double extraDefocusMm) {
  if (intraDefocusMm > 0.0 && extraDefocusMm > 0.0)
    return 2.0 * intraDefocusMm * extraDefocusMm / (intraDefocusMm + extraDefocusMm);
  return std::max(intraDefocusMm, extraDefocusMm);
}

// Fills the defocus and its source only. FrameIndex, Ordinal and Taken are left to PairFrames,
// which knows the frame's place in its list.
void BuildPairingKey(TPairingKey& key, const TRoddierFrame& frame, const TRoddierInstrument& instrument,
                     double obstruction) {
  TDefocusSource source = dsUnknown;
  // Rules 1 and 2 only: a disc is measured only when neither gives a value.
  key.DefocusMm = ResolveFrameDefocus(frame, instrument, source, 0.0);
  if (source != dsUnknown) {
    key.Source = source;
    return;
  }
  // An entered diameter spares the measurement. If there is neither an entry nor a measurable
  // image, the diameter stays unusable, DiscDerivedDefocusMm returns 0 and the key becomes
  // dsUnknown.
  double diameter = frame.DiscDiameterPx;
  if (!(diameter > 0.0) && !frame.Image.Empty()) {
    TDiscMeasurement disc;
    if (MeasureDiscRobust(frame.Image, obstruction, disc)) diameter = disc.Diameter;
  }
  key.DefocusMm = DiscDerivedDefocusMm(instrument, diameter);
  key.Source = key.DefocusMm > 0.0 ? dsDiscDerived : dsUnknown;
  // Keeps the rule that an unknown source goes with a defocus of exactly 0.
  if (key.Source == dsUnknown) key.DefocusMm = 0.0;
}

// Returns the defocus difference of an allowed pair and -1 for a forbidden one, so a caller must
// test the sign before using the value as a distance. Only the branch for pmAllowAsymmetric sets
// the asymmetric flag.
double PairDistanceMm(const TPairingKey& intra, const TPairingKey& extra, const TMultiFrameOptions& options,
                      bool& asymmetric) {
  asymmetric = false;
  const bool intraUnknown = intra.Source == dsUnknown;
  const bool extraUnknown = extra.Source == dsUnknown;
  // Frames without any defocus pair with each other, never with one that has a defocus.
  if (intraUnknown && extraUnknown) return 0.0;
  if (intraUnknown || extraUnknown) return -1.0;
  const double d = std::fabs(intra.DefocusMm - extra.DefocusMm);
  const double mean = (intra.DefocusMm + extra.DefocusMm) / 2.0;
  // One derived side is enough for the wider limit. For 10 mm and 11 mm the mean is 10.5 mm and
  // the limit 1.575 mm, so a difference of 1 mm passes even with a small PairingToleranceMm. Such
  // a pair counts as symmetric.
  if (intra.Source == dsDiscDerived || extra.Source == dsDiscDerived) {
    // A disc-derived defocus is only as good as the disc: 15 % of the mean.
    const double tolerance = std::max(options.PairingToleranceMm, 0.15 * mean);
    return d <= tolerance ? d : -1.0;
  }
  // The tiny slack lets a difference equal to the tolerance pass in spite of rounding: 1.3 - 1.2
  // comes out slightly above 0.1 in binary.
  if (d <= options.PairingToleranceMm + 1e-12) return d;
  // Reached only when the absolute tolerance was missed. The limit is relative to the mean: 2 mm
  // and 3 mm differ by 1 mm around 2.5 mm, an asymmetry of 0.4, which passes if MaxAsymmetry is at
  // least 0.4.
  if (options.PairingMode == pmAllowAsymmetric && mean > 0.0 && d / mean <= options.MaxAsymmetry + 1e-12) {
    asymmetric = true;
    return d;
  }
  return -1.0;
}

// Closest defocus first, then closest load order, then the earlier INTRA key. The margin breaks
// transitivity: of the distances 0, 0.8e-9 and 1.6e-9 mm, neighbours tie but the first and last do
// not.
bool PairCandidateBefore(const TPairCandidate& a, const TPairCandidate& b) {
  if (std::fabs(a.DistanceMm - b.DistanceMm) > 1e-9) return a.DistanceMm < b.DistanceMm;
  // Decides between repeated exposures at the same defocus: the first INTRA goes with the first
  // EXTRA, the second with the second. Frames of unknown defocus, which have distance 0 to each
  // other, are paired in load order by the same test.
  if (a.OrderDifference != b.OrderDifference) return a.OrderDifference < b.OrderDifference;
  // An INTRA key's position in its list is its ordinal.
  return a.IntraKey < b.IntraKey;
}

void PairFrames(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                const TMultiFrameOptions& options, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired,
                std::string& warnings, double obstruction) {
  // The two result lists start empty, whereas warnings is added to and keeps what the caller had
  // in it.
  pairs.clear();
  unpaired.clear();
  // Manual pairing depends on the pair numbers alone, so no keys are built, no disc is measured
  // and no warning is added.
  if (options.PairingMode == pmManual) {
    PairManualFrames(frames, pairs, unpaired);
    return;
  }

  TPairingKeys intra, extra;
  std::int32_t derivedCount = 0, unknownCount = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const TRoddierFrame& f = frames[i];
    // A disabled frame gets no key, so it appears neither in a pair nor among the unpaired frames,
    // and it does not shift the ordinals of the others.
    if (!f.Enabled) continue;
    TPairingKey key;
    BuildPairingKey(key, f, instrument, obstruction);
    // Two different numbers: FrameIndex points into frames and goes into the results, while
    // Ordinal is the place within the key's own list and serves the load-order comparison. For
    // enabled frames INTRA, INTRA, EXTRA the last has index 2 but ordinal 0.
    key.FrameIndex = static_cast<std::int32_t>(i);
    TPairingKeys& list = f.Kind == rfkIntra ? intra : extra;
    key.Ordinal = static_cast<std::int32_t>(list.size());
    key.Taken = false;
    list.push_back(key);
    if (key.Source == dsDiscDerived) ++derivedCount;
    if (key.Source == dsUnknown) ++unknownCount;
  }
  if (derivedCount >= 1)
    AddWarningText(warnings,
                   Format("%d frame(s) without defocus: paired by the disc-derived defocus as symmetric pairs",
                          derivedCount));
  if (unknownCount >= 1)
    AddWarningText(warnings,
                   Format("%d frame(s) without defocus and without disc geometry: paired in load order", unknownCount));

  std::vector<TPairCandidate> candidates;
  for (std::size_t i = 0; i < intra.size(); ++i)
    for (std::size_t e = 0; e < extra.size(); ++e) {
      bool asymmetric = false;
      const double distance = PairDistanceMm(intra[i], extra[e], options, asymmetric);
      // Written as "not at least 0" so that a NaN distance is dropped together with the -1 of a
      // forbidden pair.
      if (!(distance >= 0.0)) continue;
      TPairCandidate c;
      c.IntraKey = static_cast<std::int32_t>(i);
      c.ExtraKey = static_cast<std::int32_t>(e);
      c.DistanceMm = distance;
      c.OrderDifference = std::abs(intra[i].Ordinal - extra[e].Ordinal);
      c.Asymmetric = asymmetric ? 1 : 0;
      candidates.push_back(c);
    }
  // Stability matters for full ties. INTRA ordinal 1 is one step away from both EXTRA 0 and EXTRA
  // 2; at equal distance neither candidate comes before the other, so the EXTRA generated first is
  // kept in front.
  InsertionSort(candidates, PairCandidateBefore);

  // Greedy choice: the best remaining candidate is taken and blocks both its keys. With INTRA at
  // 1.00 and 1.05 mm, one EXTRA at 1.04 mm and a tolerance of 0.1 mm, the distance 0.01 wins over
  // 0.04, and the INTRA at 1.00 mm stays free.
  for (const TPairCandidate& c : candidates) {
    // References, not copies: the Taken marks must land in the lists that later candidates and
    // ListFreeKeys look at.
    TPairingKey& a = intra[static_cast<std::size_t>(c.IntraKey)];
    TPairingKey& b = extra[static_cast<std::size_t>(c.ExtraKey)];
    if (a.Taken || b.Taken) continue;
    a.Taken = b.Taken = true;
    pairs.push_back({a.FrameIndex, b.FrameIndex, c.Asymmetric != 0 ? pkAsymmetric : pkSymmetric});
  }
  // The pairs were formed in order of quality; this puts them back into frame order. An INTRA
  // frame is in at most one pair, so the index alone settles the order.
  InsertionSort(pairs,
                [](const TFramePairIndex& x, const TFramePairIndex& y) { return x.IntraIndex < y.IntraIndex; });

  // Called once per direction, so the unpaired list holds the free INTRA frames first and the free
  // EXTRA frames after them.
  ListFreeKeys(intra, extra, options, "EXTRA", "INTRA", unpaired);
  ListFreeKeys(extra, intra, options, "INTRA", "EXTRA", unpaired);
}

void PairManualFrames(const TRoddierFrameArray& frames, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired) {
  pairs.clear();
  unpaired.clear();
  const std::size_t count = frames.size();
  // Marks frames already dealt with, so that a pair number is handled once, at the first enabled
  // frame that carries it.
  std::vector<bool> visited(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const TRoddierFrame& f = frames[i];
    if (!f.Enabled || visited[i]) continue;
    const std::int32_t number = f.PairNumber;
    // Zero and negative numbers mean "not assigned". Such frames are reported one by one and are
    // never grouped with each other.
    if (number <= 0) {
      AddUnpairedFrame(unpaired, static_cast<std::int32_t>(i), "manual pairing: no pair number assigned");
      visited[i] = true;
      continue;
    }
    std::int32_t intraCount = 0, extraCount = 0, firstIntra = -1, firstExtra = -1;
    // Starting at i is enough: an earlier enabled frame with this number would already have marked
    // frame i as visited.
    for (std::size_t j = i; j < count; ++j) {
      const TRoddierFrame& g = frames[j];
      if (!g.Enabled || g.PairNumber != number) continue;
      visited[j] = true;
      if (g.Kind == rfkIntra) {
        // The post-increment keeps the index of the first frame of the kind while the count goes
        // on; the index is used only if the count ends at 1.
        if (intraCount++ == 0) firstIntra = static_cast<std::int32_t>(j);
      } else if (g.Kind == rfkExtra) {
        if (extraCount++ == 0) firstExtra = static_cast<std::int32_t>(j);
      }
    }
    if (intraCount == 1 && extraCount == 1) {
      pairs.push_back({firstIntra, firstExtra, pkManual});
      continue;
    }
    const std::string reason =
        Format("manual pair %d has %d INTRA and %d EXTRA frame(s), exactly one of each is required", number,
               intraCount, extraCount);
    // The whole group is refused, not just the surplus. Two INTRA frames and one EXTRA frame under
    // number 3 give three unpaired entries with the same reason, because nothing tells which INTRA
    // was meant.
    for (std::size_t j = i; j < count; ++j)
      if (frames[j].Enabled && frames[j].PairNumber == number)
        AddUnpairedFrame(unpaired, static_cast<std::int32_t>(j), reason);
  }
}

void AddUnpairedFrame(TUnpairedFrameArray& unpaired, std::int32_t frameIndex, const std::string& reason) {
  unpaired.push_back({frameIndex, reason});
}

// Lets the frames vote on a sign for each kind and names those that disagree with it. An empty
// result means there is nothing to report, and WarnSameSign stays silent on an empty text.
std::string CheckDefocusSigns(const TRoddierFrameArray& frames) {
  // A zero or NaN defocus carries no sign, and disabled frames have no vote.
  const auto counted = [](const TRoddierFrame& f) {
    return f.Enabled && f.SignedDefocusMm != 0.0 && !std::isnan(f.SignedDefocusMm);
  };
  std::int32_t intraPlus = 0, intraMinus = 0, extraPlus = 0, extraMinus = 0;
  for (const TRoddierFrame& f : frames) {
    if (!counted(f)) continue;
    const bool plus = f.SignedDefocusMm > 0.0;
    if (f.Kind == rfkIntra)
      ++(plus ? intraPlus : intraMinus);
    else if (f.Kind == rfkExtra)
      ++(plus ? extraPlus : extraMinus);
  }
  if (intraPlus + intraMinus + extraPlus + extraMinus == 0) return std::string();
  // A draw gives 0, that is, no majority, and so does a kind without any signed frame.
  const auto majority = [](std::int32_t plus, std::int32_t minus) { return plus > minus ? 1 : (minus > plus ? -1 : 0); };
  int intraSign = majority(intraPlus, intraMinus);
  int extraSign = majority(extraPlus, extraMinus);
  // If every INTRA and every EXTRA frame is positive, the result is empty, since signs that do not
  // separate the kinds contradict no label.
  if (intraSign != 0 && intraSign == extraSign) {
    // One convention for both kinds (magnitudes only, say): only a mixture
    // inside a kind is suspicious.
    if ((intraPlus > 0 && intraMinus > 0) || (extraPlus > 0 && extraMinus > 0))
      return "defocus signs are mixed within INTRA or EXTRA frames although both groups have the same majority "
             "sign; check the labels";
    return std::string();
  }
  // A kind without a majority is expected to have the opposite sign of the other kind. If neither
  // has one, both stay 0 and each signed INTRA or EXTRA frame is named below.
  if (intraSign == 0) intraSign = -extraSign;
  if (extraSign == 0) extraSign = -intraSign;
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const TRoddierFrame& f = frames[i];
    if (!counted(f) || (f.Kind != rfkIntra && f.Kind != rfkExtra)) continue;
    const int sign = f.SignedDefocusMm > 0.0 ? 1 : -1;
    // With INTRA frames +, +, - and one EXTRA frame -, INTRA is expected positive and EXTRA
    // negative, so only the third INTRA frame is named.
    if (sign == (f.Kind == rfkIntra ? intraSign : extraSign)) continue;
    AddWarningText(text, Format("%s: defocus sign %s mm contradicts the %s label (swapped planes?)",
                                FrameLabel(frames, static_cast<std::int32_t>(i)),
                                FormatFloat("+0.0000;-0.0000", f.SignedDefocusMm), FrameKindText(f.Kind)));
  }
  return text;
}

std::string FrameLabel(const TRoddierFrameArray& frames, std::int32_t index) {
  // An index outside the list still gets a label, but without kind and file name. It is widened
  // before the 1 is added, so the largest 32-bit index does not overflow.
  if (!ValidIndex(frames, index)) return Format("#%d", static_cast<long long>(index) + 1);
  const TRoddierFrame& f = frames[static_cast<std::size_t>(index)];
  return Format("#%d %s %s", index + 1, FrameKindText(f.Kind), ExtractFileName(f.FileName));
}

std::string UnpairedFramesText(const TRoddierFrameArray& frames, const TUnpairedFrameArray& unpaired) {
  std::string text;
  for (const TUnpairedFrame& u : unpaired) {
    // An entry that does not match the given frames is skipped, before the separator is written,
    // so no empty item appears.
    if (!ValidIndex(frames, u.FrameIndex)) continue;
    if (!text.empty()) text += "; ";
    text += FrameLabel(frames, u.FrameIndex) + ": " + u.Reason;
  }
  return text;
}

// Joins messages with "; " and no separator at either end. RemoveWarningText relies on exactly
// this form.
void AddWarningText(std::string& text, const std::string& message) {
  if (message.empty()) return;
  if (!text.empty()) text += "; ";
  text += message;
}

bool RemoveWarningText(std::string& text, const std::string& message) {
  if (message.empty()) return false;
  static const std::string separator = "; ";
  // The search goes on one character after a refused hit, because the message may first occur
  // inside a longer one and stand alone further on.
  for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
    const std::size_t end = at + message.size();
    // A hit counts only as a whole entry: it must begin at the start of the text or after a
    // separator, and end at the end of the text or before one.
    const bool starts =
        at == 0 || (at >= separator.size() && text.compare(at - separator.size(), separator.size(), separator) == 0);
    const bool ends = end == text.size() || text.compare(end, separator.size(), separator) == 0;
    if (!starts || !ends) continue;
    // One separator goes with the message, so the rest stays well joined. Removing "b" from "a; b;
    // c" drops the separator in front and leaves "a; c"; removing "a" drops the one behind it and
    // leaves "b; c". Only the first matching entry is removed.
    if (at > 0)
      text.erase(at - separator.size(), message.size() + separator.size());
    else
      text.erase(0, end == text.size() ? end : end + separator.size());
    return true;
  }
  return false;
}

// Tries the entered diameter, then the disc fit, then the threshold estimate, and reports which
// one was used. It throws if none gives more than 4 px, so a returned value is usable without a
// further test.
double FrameDiscDiameterPx(const TRoddierFrame& frame, const TDoubleImage& image, TDiameterSource& source,
                           double& uncertaintyPx, double obstruction, double scale) {
  uncertaintyPx = 0.0;
  source = dmsUnknown;
  const double entered = frame.DiscDiameterPx;
  if (entered < 0.0) throw EOrvoError("Disc diameter must not be negative.");
  if (entered > 0.0) {
    if (entered <= 4.0) throw EOrvoError("Entered disc diameter must be greater than 4 px.");
    source = dmsFrame;
    // Only an entered diameter is scaled, because it refers to the frame as recorded. A measured
    // one comes from the image passed in, which already has its final size.
    return entered * scale;
  }
  double sigma = 0.0;
  bool robust = false;
  const double measured = MeasureDiscDiameterAuto(image, obstruction, sigma, robust);
  if (measured > 4.0) {
    source = robust ? dmsDiscFit : dmsLegacyDiscFit;
    uncertaintyPx = sigma;
    return measured;
  }
  // The estimate has no error figure, so uncertaintyPx stays 0 here, as it does for an entered
  // diameter.
  const double estimated = EstimateDiscDiameterByThreshold(image);
  if (estimated > 4.0) {
    source = dmsThresholdEstimate;
    return estimated;
  }
  throw EOrvoError(
      "Automatic disc-diameter detection failed (disc fit and threshold estimate). Enter a diameter greater than 4 "
      "px.");
}

// Sums up the pixels that stand out from the border's mean, finds their centre and returns twice
// the largest distance from it. 0 means failure, which FrameDiscDiameterPx turns into an error.
double EstimateDiscDiameterByThreshold(const TDoubleImage& image) {
  const int w = image.Width(), h = image.Height();
  if (w <= 15 || h <= 15) return 0.0;
  // Width of the border strip that supplies the background: an eighth of the shorter side, held
  // between 2 and 12 px. A side of 64 gives 8 px, and 200 would give 25 but is cut to 12.
  const int b = std::clamp(std::min(w, h) / 8, 2, 12);
  // Non-finite pixels (dead or saturated marks) take no part in any sum.
  double sum = 0.0;
  long long n = 0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      // Skips the interior, so that the disc in the middle does not raise the background.
      if (x >= b && x < w - b && y >= b && y < h - b) continue;
      if (!std::isfinite(row[x])) continue;
      sum += row[x];
      ++n;
    }
  }
  if (n == 0) return 0.0;
  const double background = sum / static_cast<double>(n);
  double peak = 0.0;
  for (const double v : image)
    if (std::isfinite(v)) peak = std::max(peak, v - background);
  if (!(peak > 0.0)) return 0.0;
  // With a background of 100 and a brightest pixel of 1100 the peak is 1000 and the threshold 150,
  // so raw values from 250 upwards belong to the disc.
  const double threshold = 0.15 * peak;
  double weight = 0.0, sx = 0.0, sy = 0.0;
  long long above = 0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x] - background;
      if (!(v >= threshold)) continue;
      weight += v;
      sx += v * x;
      sy += v * y;
      ++above;
    }
  }
  if (!(weight > 0.0)) return 0.0;
  const double cx = sx / weight, cy = sy / weight;
  // Needs a second pass, since the distances can be taken only once the weighted centre is known.
  double farthest = 0.0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x)
      if (row[x] - background >= threshold) farthest = std::max(farthest, std::hypot(x - cx, y - cy));
  }
  // Fewer than 30 pixels are too few to be taken for a disc.
  return above >= 30 ? 2.0 * farthest : 0.0;
}

// Turns the defocus back into the geometric disc diameter: at 0.1 mm per pixel a mean defocus of
// 10 mm gives 100 px. An entered diameter overrides this. A defocus that came from the discs would
// only lead back to them, so the mean disc is used as well.
double PairPupilDiameterPx(double meanDiscPx, const TRoddierInstrument& instrument, double meanDefocusMm,
                           bool mechanicalDefocus, bool discEntered) {
  const double mmPerPx = DiscDerivedDefocusMm(instrument, 1.0);
  if (mechanicalDefocus && !discEntered && mmPerPx > 0.0 && meanDefocusMm > 0.0) return meanDefocusMm / mmPerPx;
  return meanDiscPx;
}

void BuildPairMask(TByteMask& mask, const TDoubleImage& image, double& radiusPx, double& maskArea,
                   double discDiameterPx, double obstruction) {
  const int w = image.Width(), h = image.Height();
  if (w < 5 || h < 5) throw EOrvoError("Empty or too-small image.");
  radiusPx = discDiameterPx / 2.0;
  // The mask sits on the middle of the image, not on a measured centroid, so the caller passes the
  // mapped image. One pixel of margin is required: 101 x 101 px puts the centre at 50 and allows a
  // radius of up to 49 px.
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  // Written as "not within" so that a NaN diameter is refused too.
  if (!(radiusPx <= std::min(cx, cy) - 1.0)) throw EOrvoError("The pupil mask does not fit inside the image.");
  mask = MakeAnnularMask(w, h, cx, cy, radiusPx, radiusPx * obstruction);
  maskArea = MaskPixelArea(mask);
}
