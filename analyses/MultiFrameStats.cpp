// The small statistics of the multi-frame analysis and the three tests that
// run between the pair solves and the combination: defocus groups, robust
// outliers within a group and the drift of the coefficients between groups.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "MultiFrameUnit.h"
#include "OrvoText.h"

namespace {

// Stands for a value that cannot be computed. Ordered comparisons with NaN are false, so a test
// written as !(x > limit) treats NaN like a value that failed the limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Entry i belongs to i + 1 degrees of freedom, so 12.706 is for one degree. The length must match
// the bound of 30 in StudentT975.
constexpr std::array<double, 30> kStudentT975 = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                                                 2.262,  2.228, 2.201, 2.179, 2.16,  2.145, 2.131, 2.12,
                                                 2.11,   2.101, 2.093, 2.086, 2.08,  2.074, 2.069, 2.064,
                                                 2.06,   2.056, 2.052, 2.048, 2.045, 2.042};
// Indexed the same way: 3.841 is for one degree of freedom, and the length must match the bound of
// 10 in ChiSquare95.
constexpr std::array<double, 10> kChiSquare95 = {3.841, 5.991, 7.815, 9.488, 11.07,
                                                 12.592, 14.067, 15.507, 16.919, 18.307};

// Insertion sort, stable; values may be NaN (a NaN never moves and nothing
// moves past it), which std::sort would not tolerate.
void SortDoubles(TDoubleValues& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double v = values[i];
    std::size_t j = i;
    while (j > 0 && v < values[j - 1]) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = v;
  }
}

// Position of mode (n, m) in a coefficient list, -1 when absent.
int ModePosition(const TZernikeCoefficientArray& modes, std::int32_t n, std::int32_t m) {
  // Modes are matched by (n, m) and not by index, so two pairs may list their modes in different
  // order or number. An index found in one list must not be used on another.
  for (std::size_t k = 0; k < modes.size(); ++k)
    if (modes[k].N == n && modes[k].M == m) return static_cast<int>(k);
  return -1;
}

// The median absolute deviation, scaled by 1.4826 so that it estimates the standard deviation of
// normally distributed data. For 10, 11, 13 with median 11 the deviations are 1, 0, 2, their
// median is 1 and the result 1.4826. It is 0 as soon as more than half of the values are equal, so
// a caller that divides or compares by it needs a floor.
double RobustSpread(const TDoubleValues& values, double median) {
  TDoubleValues deviations;
  for (const double v : values) deviations.push_back(std::fabs(v - median));
  return 1.4826 * MedianOfDoubles(deviations);
}

// The noise of one pair's RMS as the pairs themselves show it: the robust
// scatter of every included mode over the members, propagated into the RMS
// of their median modes (RMS^2 = sum of c^2, so dRMS = sum c dc / RMS).
double PairRmsNoise(const TRoddierPairResultArray& pairs, const std::vector<std::size_t>& members) {
  // The first member's list decides which modes count and whether they are included; modes found
  // only in other members are ignored. The member list must not be empty.
  const TZernikeCoefficientArray& modes = pairs[members.front()].Wavefront.Zernikes;
  double sum = 0.0, square = 0.0;
  for (const TZernikeCoefficient& mode : modes) {
    if (!mode.Included) continue;
    TDoubleValues values;
    for (const std::size_t i : members) {
      const TZernikeCoefficientArray& own = pairs[i].Wavefront.Zernikes;
      const int k = ModePosition(own, mode.N, mode.M);
      if (k >= 0) values.push_back(own[static_cast<std::size_t>(k)].Coefficient);
    }
    // Fewer than three values give no usable scatter. The mode is then left out of both sums, so
    // it does not dilute the result either.
    if (values.size() < 3) continue;
    const double median = MedianOfDoubles(values);
    const double spread = RobustSpread(values, median);
    sum += median * median * spread * spread;
    square += median * median;
  }
  // Not a number when a coefficient is not: then the floor decides.
  if (!(square > 1e-24) || !std::isfinite(sum)) return 0.0;
  // Two modes with medians 30 and 40 and spreads 1 and 2 give sum = 900 + 6400 = 7300 and square =
  // 2500, hence a noise of sqrt(2.92), about 1.71.
  return std::sqrt(sum / square);
}

}  // namespace

// Zero or a negative limit becomes 0, the value at which RejectGroupOutliers returns without
// testing. A positive limit is raised to at least 0.1, and NaN also yields 0.1, so it does not
// switch the test off.
double RobustSigmaLimitSetting(double limit) {
  if (limit > 0.0) return std::max(limit, 0.1);
  return std::isnan(limit) ? 0.1 : 0.0;
}

// The same insertion sort as SortDoubles, ordered by Value alone. Index travels along, which lets
// callers get back to the weight or the pair after sorting; equal values keep their input order.
void SortIndexedValues(TIndexedValues& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    const TIndexedValue item = values[i];
    std::size_t j = i;
    while (j > 0 && item.Value < values[j - 1].Value) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = item;
  }
}

// Sorts a copy, so the caller's order survives. An even count averages the two middle values: 1,
// 2, 4, 8 gives 3. An empty list gives 0 and not NaN, so callers that must tell the two apart have
// to check first.
double MedianOfDoubles(const TDoubleValues& values) {
  if (values.empty()) return 0.0;
  TDoubleValues sorted = values;
  SortDoubles(sorted);
  const std::size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// All outputs are zeroed first, so an empty list yields zeros, and a single value has a deviation
// and error of 0. For 1, 2, 3, 6 the mean is 3, the squares add up to 14, stdDev is sqrt(14 / 3),
// about 2.16, stdError about 1.08 and the median 2.5.
void DescribeValues(const TDoubleValues& values, double& mean, double& stdDev, double& stdError, double& median,
                    double& minimum, double& maximum) {
  mean = stdDev = stdError = median = minimum = maximum = 0.0;
  const std::size_t n = values.size();
  if (n == 0) return;
  double sum = 0.0;
  minimum = maximum = values[0];
  for (const double v : values) {
    sum += v;
    if (v < minimum) minimum = v;
    if (v > maximum) maximum = v;
  }
  mean = sum / static_cast<double>(n);
  if (n > 1) {
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    stdDev = std::sqrt(squares / static_cast<double>(n - 1));
  }
  stdError = stdDev / std::sqrt(static_cast<double>(n));
  median = MedianOfDoubles(values);
}

double WeightedMeanOrMedian(const TDoubleValues& values, const TDoubleValues& weights, std::int32_t count,
                            bool useMedian) {
  // Only the part that both lists cover is read; a negative count acts as zero and ends in NaN.
  const std::size_t n = std::min({count > 0 ? static_cast<std::size_t>(count) : 0, values.size(), weights.size()});
  if (n == 0) return kNaN;
  double sum = 0.0;
  bool equal = true;
  const double tolerance = std::max(std::fabs(weights[0]), 1.0) * 1e-12;
  for (std::size_t i = 0; i < n; ++i) {
    sum += weights[i];
    // Written with a negated <= so that a NaN weight counts as unequal.
    if (!(std::fabs(weights[i] - weights[0]) <= tolerance)) equal = false;
  }
  if (!useMedian) {
    // Catches a zero, negative or NaN weight sum before the division.
    if (!(sum > 0.0)) return kNaN;
    double weighted = 0.0;
    for (std::size_t i = 0; i < n; ++i) weighted += weights[i] * values[i];
    return weighted / sum;
  }
  // With equal weights the plain median is the answer and the weights drop out, so equal zero
  // weights still give a median here while the mean branch returns NaN.
  if (equal) return MedianOfDoubles(TDoubleValues(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n)));
  TIndexedValues sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = {values[i], static_cast<std::int32_t>(i)};
  SortIndexedValues(sorted);
  // The weighted median is the value at which the running weight passes half the total. Values 1,
  // 2, 3 with weights 1, 1, 3 have half = 2.5 and running sums 1, 2, 5, so the result is 3. With
  // weights 1, 1, 2 the sum hits half = 2 exactly at the second value, and the result is 2.5.
  const double half = sum / 2.0;
  double accumulated = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    accumulated += weights[static_cast<std::size_t>(sorted[i].Index)];
    // Exactly half the weight below: the median lies between two values.
    if (std::fabs(accumulated - half) <= sum * 1e-12)
      return i + 1 < n ? (sorted[i].Value + sorted[i + 1].Value) / 2.0 : sorted[i].Value;
    if (accumulated > half) return sorted[i].Value;
  }
  // Reached when no step meets either condition, as with a NaN weight, which makes both
  // comparisons false.
  return sorted[n - 1].Value;
}

double StudentT975(std::int32_t degreesOfFreedom) {
  if (degreesOfFreedom < 1) return kNaN;
  if (degreesOfFreedom <= 30) return kStudentT975[static_cast<std::size_t>(degreesOfFreedom - 1)];
  // Cornish-Fisher expansion of the t quantile about the normal one.
  const double z = 1.959964;
  const double df = degreesOfFreedom;
  // Joins the table closely: 31 degrees give about 2.039 after the tabulated 2.042 for 30, and the
  // correction terms shrink towards z as df grows.
  return z + (z * z * z + z) / (4.0 * df) + (5.0 * std::pow(z, 5) + 16.0 * z * z * z + 3.0 * z) / (96.0 * df * df);
}

double ChiSquare95(std::int32_t degreesOfFreedom) {
  if (degreesOfFreedom < 1) return kNaN;
  if (degreesOfFreedom <= 10) return kChiSquare95[static_cast<std::size_t>(degreesOfFreedom - 1)];
  // Wilson-Hilferty (1931) approximation.
  const double k = degreesOfFreedom;
  const double c = 2.0 / (9.0 * k);
  // For 11 degrees c is about 0.0202 and the result about 19.66, following the tabulated 18.307
  // for 10.
  return k * std::pow(1.0 - c + 1.644854 * std::sqrt(c), 3);
}

// Numbers the groups from 1 in order of rising defocus and must run before RejectGroupOutliers and
// TestGroupDrift, which both read DefocusGroup. groupCount leaves out group 0.
void AssignDefocusGroups(TRoddierPairResultArray& pairs, std::int32_t& groupCount, double pairingToleranceMm) {
  TIndexedValues defocus;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].EffectiveDefocusMm > 0.0)
      defocus.push_back({pairs[i].EffectiveDefocusMm, static_cast<std::int32_t>(i)});
    else
      pairs[i].DefocusGroup = 0;  // failed before its calibration
  }
  SortIndexedValues(defocus);
  // The lower bound keeps values that differ only by rounding in one group, and also replaces a
  // zero, negative or NaN tolerance.
  const double tolerance = pairingToleranceMm > 1e-6 ? pairingToleranceMm : 1e-6;
  std::int32_t group = 0;
  // Far below any real defocus, so the first value opens group 1.
  double previous = -1e30;
  for (const TIndexedValue& v : defocus) {
    // Each value is compared with its neighbour and not with the start of the group, so groups can
    // chain. With a tolerance of 0.1, the values 1.00, 1.08 and 1.16 form one group although its
    // ends are 0.16 apart.
    if (v.Value - previous > tolerance) ++group;
    pairs[static_cast<std::size_t>(v.Index)].DefocusGroup = group;
    previous = v.Value;
  }
  groupCount = group;
}

void RejectGroupOutliers(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, std::string& warnings) {
  if (!(options.RobustSigmaLimit > 0.0)) return;
  std::int32_t largest = 0;
  for (const TRoddierPairResult& p : pairs) largest = std::max(largest, p.DefocusGroup);
  // Starts at 0, so accepted pairs without a defocus group are tested among themselves too.
  for (std::int32_t group = 0; group <= largest; ++group) {
    std::vector<std::size_t> members;
    TDoubleValues rms;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].Accepted && pairs[i].DefocusGroup == group) {
        members.push_back(i);
        rms.push_back(pairs[i].RMSNm);
      }
    const std::size_t n = members.size();
    // Two values lie equally far from their median, so neither can be singled out.
    if (n == 2) AddWarningText(warnings, Format("defocus group %d: 2 pairs, no outlier test", group));
    if (n < 3) continue;
    // Median and spread of the whole group, fixed before anyone is rejected.
    // A few pairs of one star can agree far more closely than their noise
    // allows, so the MAD alone would throw valid data away: the spread is at
    // least the pairs' own noise and a fixed fraction of the median RMS.
    const double median = MedianOfDoubles(rms);
    TDoubleValues deviations;
    for (const double v : rms) deviations.push_back(std::fabs(v - median));
    // For RMS values 50, 50, 50, 60 the MAD is 0 and any deviation would be infinite in units of
    // sigma; the other two terms prevent that. The largest of the three wins.
    const double sigma = std::max({RobustSpread(rms, median), PairRmsNoise(pairs, members),
                                   MultiFrameRobustFloorFraction * std::fabs(median)});
    // No scale to measure against, for instance when every RMS is zero.
    if (!(sigma > 1e-12)) continue;
    const bool small = n <= 4;
    for (std::size_t k = 0; k < n; ++k) {
      const double deviation = deviations[k];
      if (!(deviation > options.RobustSigmaLimit * sigma)) continue;
      // A MAD of three or four values is itself noisy: demand a relative
      // deviation too.
      if (small && !(deviation > std::fabs(median) * options.RobustMinRelativeDeviation)) continue;
      TRoddierPairResult& p = pairs[members[k]];
      // Clearing the flag also keeps the pair out of the means and scatter that TestGroupDrift
      // computes afterwards.
      p.Accepted = false;
      p.RejectionReason =
          small ? Format("RMS %.3f nm outside %.1f sigma (MAD) and %.0f %% of the median of defocus group %d "
                         "(median %.3f nm, %d pairs).",
                         p.RMSNm, options.RobustSigmaLimit, 100.0 * options.RobustMinRelativeDeviation, group, median,
                         static_cast<int>(n))
                : Format("RMS %.3f nm outside %.1f sigma (MAD) of defocus group %d (median %.3f nm, %d pairs).",
                         p.RMSNm, options.RobustSigmaLimit, group, median, static_cast<int>(n));
    }
  }
}

// Compares the mean coefficients of the defocus groups, mode by mode, using the pairs still
// accepted. It should follow RejectGroupOutliers, since an outlier would inflate the scatter and
// shift a group mean. Besides filling the statistics it may itself reject pairs, when drift is
// found and the option asks for consistent groups only.
void TestGroupDrift(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options,
                    TMultiFrameStatistics& statistics, double wavelengthNm) {
  statistics.DefocusGroups.clear();
  statistics.DriftFound = false;
  statistics.DriftText.clear();
  statistics.KeptGroup = 0;
  // Without a positive setting the tolerance is a hundredth of the wavelength: 5.5 nm at 550 nm.
  const double tolerance = options.GroupDriftToleranceNm > 0.0 ? options.GroupDriftToleranceNm : wavelengthNm / 100.0;
  statistics.DriftToleranceNm = tolerance;

  const TRoddierPairResult* first = nullptr;
  std::vector<std::int32_t> groups;
  for (const TRoddierPairResult& p : pairs) {
    if (!p.Accepted) continue;
    if (!first) first = &p;
    if (std::find(groups.begin(), groups.end(), p.DefocusGroup) == groups.end()) groups.push_back(p.DefocusGroup);
  }
  if (!first) return;
  // The first accepted pair fixes the modes and their order; k below means a position in this
  // list. Modes that only other pairs have are not tested.
  const TZernikeCoefficientArray modes = first->Wavefront.Zernikes;
  const std::size_t modeCount = modes.size();
  // From here g is a position and groups[g] the group number. groups, values and
  // statistics.DefocusGroups share this order and must stay parallel.
  std::sort(groups.begin(), groups.end());

  // Per group: the accepted pairs, and per mode the values of those that have it.
  std::vector<std::vector<TDoubleValues>> values(groups.size(), std::vector<TDoubleValues>(modeCount));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    TDefocusGroupStatistics s;
    s.Group = groups[g];
    TDoubleValues rms;
    double defocusSum = 0.0;
    for (const TRoddierPairResult& p : pairs) {
      if (p.DefocusGroup != s.Group) continue;
      // Counted before the acceptance check, so PairCount includes rejected pairs while the sums
      // and means below do not.
      ++s.PairCount;
      if (!p.Accepted) continue;
      ++s.AcceptedCount;
      rms.push_back(p.RMSNm);
      defocusSum += p.EffectiveDefocusMm;
      for (std::size_t k = 0; k < modeCount; ++k) {
        const int at = ModePosition(p.Wavefront.Zernikes, modes[k].N, modes[k].M);
        if (at >= 0) values[g][k].push_back(p.Wavefront.Zernikes[static_cast<std::size_t>(at)].Coefficient);
      }
    }
    // AcceptedCount is at least 1 here, because groups was collected from accepted pairs.
    s.MeanDefocusMm = defocusSum / static_cast<double>(s.AcceptedCount);
    double sd = 0, se = 0, median = 0, minimum = 0, maximum = 0, mean = 0;
    DescribeValues(rms, mean, sd, se, median, minimum, maximum);
    s.MeanRMSNm = mean;
    s.MedianRMSNm = median;
    s.StdDevRMSNm = sd;
    // NaN marks a mode the group does not have; 0 would read as a measured coefficient.
    s.MeanCoefficients.assign(modeCount, kNaN);
    for (std::size_t k = 0; k < modeCount; ++k) {
      const TDoubleValues& v = values[g][k];
      if (v.empty()) continue;
      double sum = 0.0;
      for (const double x : v) sum += x;
      s.MeanCoefficients[k] = sum / static_cast<double>(v.size());
    }
    s.Combined = true;
    statistics.DefocusGroups.push_back(s);
  }
  // Counts only groups with an accepted pair, so it can be smaller than the count from
  // AssignDefocusGroups.
  statistics.DefocusGroupCount = static_cast<std::int32_t>(groups.size());
  if (groups.size() < 2) return;

  statistics.Coefficients.assign(modeCount, TCoefficientStatistics{});
  std::string list;
  for (std::size_t k = 0; k < modeCount; ++k) {
    TCoefficientStatistics& row = statistics.Coefficients[k];
    row.N = modes[k].N;
    row.M = modes[k].M;
    row.Name = modes[k].Name;
    // Piston and tilt carry no information on the optics; defocus is meant
    // to change with the defocus.
    if (row.N < 2 || (row.N == 2 && row.M == 0)) continue;
    row.DriftTested = true;
    // Both stay NaN when the pairs show no scatter within the groups and the chi-square test
    // cannot be made.
    row.DriftChiSquare = kNaN;
    row.DriftChiSquareLimit = kNaN;
    // Groups without the mode take no part.
    double lowest = 0.0, highest = 0.0, scatter = 0.0, countSum = 0.0, meanSum = 0.0;
    std::int32_t freedom = 0, present = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const TDoubleValues& v = values[g][k];
      if (v.empty()) continue;
      const double mean = statistics.DefocusGroups[g].MeanCoefficients[k];
      // The first group present sets both bounds; starting from 0 would be wrong when all means
      // have the same sign.
      if (present == 0 || mean < lowest) lowest = mean;
      if (present == 0 || mean > highest) highest = mean;
      ++present;
      for (const double x : v) scatter += (x - mean) * (x - mean);
      // Each group spends one degree on its own mean: groups of 3 and 2 pairs leave 2 + 1 = 3.
      if (v.size() > 1) freedom += static_cast<std::int32_t>(v.size()) - 1;
      countSum += static_cast<double>(v.size());
      meanSum += static_cast<double>(v.size()) * mean;
    }
    const double spread = highest - lowest;
    row.GroupSpread = spread;
    bool drift = false;
    // Groups {10, 12} and {20, 22} have means 11 and 21, scatter 4 and freedom 2, so pooled is 2
    // and grand 16. Then chi = 2 * 25 / 2 + 2 * 25 / 2 = 50 against a limit of 3.841 for one
    // degree, and drift is reported if the spread of 10 nm also exceeds the tolerance.
    if (freedom >= 1 && scatter > 0.0) {
      // Pooled within-group variance; each group mean has variance v / count,
      // so the inverse-variance weights are the counts.
      const double pooled = scatter / freedom;
      const double grand = meanSum / countSum;
      double chi = 0.0;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const TDoubleValues& v = values[g][k];
        if (v.empty()) continue;
        const double d = statistics.DefocusGroups[g].MeanCoefficients[k] - grand;
        chi += static_cast<double>(v.size()) * d * d / pooled;
      }
      row.DriftChiSquare = chi;
      // If only one group has the mode, this is zero degrees and the limit NaN, so the comparison
      // below is false and no drift is reported.
      row.DriftChiSquareLimit = ChiSquare95(present - 1);
      // Both conditions are needed: chi-square alone would flag tiny but well measured
      // differences, the spread alone would flag noise.
      drift = chi > row.DriftChiSquareLimit && spread > tolerance;
    } else {
      // With one pair per group, or identical values, there is no variance to test against and the
      // tolerance decides alone.
      drift = spread > tolerance;
    }
    row.DriftFound = drift;
    if (drift) {
      AddWarningText(list, Format("Z(%d,%d) spread %.2f nm", row.N, row.M, spread));
      statistics.DriftFound = true;
    }
  }

  if (!statistics.DriftFound) {
    statistics.DriftText = Format("no systematic dependence on defocus (%d groups, tolerance %.2f nm)",
                                  statistics.DefocusGroupCount, tolerance);
    return;
  }
  statistics.DriftText = "coefficients depend on defocus: " + list +
                         " - model error warning (diffraction, geometry or defocus calibration)";
  AddWarningText(statistics.Warnings, statistics.DriftText);
  // Under any other setting the drift is only reported: no pair is rejected and KeptGroup stays 0.
  if (options.GroupCombination != gcConsistentGroupsOnly) {
    AddWarningText(statistics.Warnings, "all defocus groups combined despite the drift (option)");
    return;
  }
  // Keep the group with the most pairs; on a tie the larger defocus, whose
  // diffraction effects are smaller.
  std::size_t kept = 0;
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const TDefocusGroupStatistics& a = statistics.DefocusGroups[g];
    const TDefocusGroupStatistics& b = statistics.DefocusGroups[kept];
    if (a.AcceptedCount > b.AcceptedCount || (a.AcceptedCount == b.AcceptedCount && a.MeanDefocusMm > b.MeanDefocusMm))
      kept = g;
  }
  const TDefocusGroupStatistics& keptGroup = statistics.DefocusGroups[kept];
  statistics.KeptGroup = keptGroup.Group;
  // Must agree with the pairs rejected below. The counts and means of the dropped groups are left
  // as they were before the exclusion.
  for (std::size_t g = 0; g < groups.size(); ++g) statistics.DefocusGroups[g].Combined = g == kept;
  for (TRoddierPairResult& p : pairs) {
    // Pairs rejected earlier keep their own reason.
    if (!p.Accepted || p.DefocusGroup == keptGroup.Group) continue;
    p.Accepted = false;
    p.RejectionReason = Format(
        "Defocus group %d excluded: coefficients drift between defocus groups; only group %d (%.4f mm) combined.",
        p.DefocusGroup, keptGroup.Group, keptGroup.MeanDefocusMm);
  }
  AddWarningText(statistics.Warnings,
                 Format("only defocus group %d (%.4f mm) combined", keptGroup.Group, keptGroup.MeanDefocusMm));
}
