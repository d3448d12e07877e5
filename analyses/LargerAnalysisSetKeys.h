#pragma once
// The set-file keys of the multi-frame and the full-frame analysis, read
// without a window: the batch job checks them before it starts, the windows
// take their options from them, and the fuzz targets read them. Each bad
// key is refused by name with its value and its allowed range (see
// OrvoSetKeys.h); a refused key leaves its option as it was.
#include <string>
#include <vector>

#include "FullFrameUnit.h"
#include "MultiFrameUnit.h"
#include "OrvoSetKeys.h"

// [MultiFrame] option lines ("Key=value") into Options, keys in the order the
// window writes them. "Model" (DM in any case, else SOR) and the flags (only
// "1" is true) as ever; the numbers and the two ordinals against their
// ranges. RobustSigma 0 switches the outlier test off; a positive RobustSigma
// below 0.1 and MinCorrelation below -1 are old values taken to the limit,
// with a warning.
void ReadMultiFrameSetOptions(const std::vector<std::string>& lines, TMultiFrameOptions& options,
                              TSetKeyReport& report);

// The four texts of the full-frame detection ("ThresholdSigma", "MaxStars",
// "MatchTolerancePx", "Separation"), as the set stores them and the window's
// edits hold them.
struct TFullFrameDetectionTexts {
  std::string ThresholdSigma = "5.0";
  std::string MaxStars = "10";
  std::string MatchTolerancePx = "35";
  std::string Separation = "1.35";
};

// The detection options from DefaultFullFrameDetectionOptions and the four
// texts ("," or "." as the decimal separator): an empty text gives the default (threshold 5, 20 stars, 35 px,
// 1.35) with a warning, a value below the minimum but not negative the
// minimum (2, 1 star, 2 px, 1) with a warning; anything else outside the
// range is refused.
TFullFrameDetectionOptions FullFrameDetectionOptionsFrom(const TFullFrameDetectionTexts& texts, TSetKeyReport& report);

// [FullFrame] lines: the texts of the four keys present (others keep their
// text) and the item indexes "Preselect" (0..3) and "Model" (0..1), -1 when
// absent or refused.
void ReadFullFrameSetKeys(const std::vector<std::string>& lines, TFullFrameDetectionTexts& texts, int& preselect,
                          int& model, TSetKeyReport& report);
