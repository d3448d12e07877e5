/*
 * Holds the basic operations on the frames of a multi-frame analysis: display names for its
 * enumerations, the default options, and the care of the frame list. After an analysis
 * ApplyAnalysisStatus carries the outcome of pairing and solving back to the frames, while
 * MarkFramesError covers a run that failed as a whole. The program version is the one piece of
 * shared state; it is stored once known and read back under the same mutex. The frame functions
 * take no lock, so access to a frame array from several threads has to be ordered by the caller.
 */
#include "MultiFrameUnit.h"

#include <mutex>

#include "OrvoText.h"
#include "RoddierRoad.h"

namespace {
// The multi-plane worker thread may start an analysis while the main window
// is still being created, so the version is read under a lock.
std::mutex g_versionLock;
std::string g_programVersion;
}  // namespace

void StoreMultiFrameProgramVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(g_versionLock);
  g_programVersion = version;
}

// Returns a copy that is made while the lock is still held; a reference would let the caller read
// the string during a later store.
std::string StoredMultiFrameProgramVersion() {
  std::lock_guard<std::mutex> lock(g_versionLock);
  return g_programVersion;
}

std::string FrameKindText(TRoddierFrameKind kind) {
  switch (kind) {
    case rfkIntra: return "INTRA";
    case rfkExtra: return "EXTRA";
  }
  // Placed after the switch and not in a default label, so a compiler can still warn about an
  // enumerator without a case. The other name functions follow the same pattern.
  return "Unknown";
}

std::string FrameStatusText(TRoddierFrameStatus status) {
  switch (status) {
    case rfsLoaded: return "Loaded";
    case rfsSolved: return "Analyzed";
    case rfsRejected: return "Rejected";
    case rfsError: return "Error";
  }
  return "Unknown";
}

std::string MultiFrameModelText(TMultiFrameModel model) {
  switch (model) {
    case mfmSOR: return "SOR Neumann";
    case mfmDiffraction: return "DM (diffraction model)";
  }
  return "Unknown";
}

std::string DefocusSourceText(TDefocusSource source) {
  switch (source) {
    case dsUnknown: return "unknown";
    case dsFrame: return "frame";
    case dsInstrument: return "instrument";
    case dsDiscDerived: return "derived from disc";
  }
  return "unknown";
}

std::string DiameterSourceText(TDiameterSource source) {
  switch (source) {
    case dmsUnknown: return "unknown";
    case dmsFrame: return "entered";
    case dmsDiscFit: return "robust disc fit";
    case dmsThresholdEstimate: return "threshold estimate";
    case dmsLegacyDiscFit: return "disc fit (fallback)";
  }
  return "unknown";
}

std::string PairingModeText(TPairingMode mode) {
  switch (mode) {
    case pmSymmetric: return "symmetric";
    case pmAllowAsymmetric: return "asymmetric allowed";
    case pmManual: return "manual";
  }
  return "unknown";
}

std::string PairKindText(TPairKind kind) {
  switch (kind) {
    case pkSymmetric: return "symmetric";
    case pkAsymmetric: return "asymmetric";
    case pkManual: return "manual";
  }
  return "unknown";
}

TMultiFrameOptions DefaultMultiFrameOptions() {
  TMultiFrameOptions o;
  o.Model = mfmSOR;
  // The whole DM block comes from its own defaults; a DM value that should differ here has to be
  // set after this line.
  o.DM = DefaultAdvancedOptions();
  o.MaxShiftPx = 40;
  o.Iterations = 2500;
  o.ZernikeOrder = 8;
  o.SubPixelStep = 0.05;
  o.RotateExtra180 = true;
  o.UseRegistration = true;
  o.AutoCollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = true;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  o.RobustSigmaLimit = 3.5;
  // The lower end of the range of a correlation coefficient, so no valid correlation lies below
  // this limit.
  o.MinCorrelation = -1.0;
  o.UseMedian = true;
  o.SubPixelRadius = 1;
  o.SORRelaxation = kSORRelaxation;
  o.ArtificialStarDistanceM = 0.0;
  o.PairingMode = pmSymmetric;
  o.PairingToleranceMm = 0.05;
  o.MaxAsymmetry = 0.5;
  o.RegistrationMethod = rmDiscCentroid;
  o.ScaleToCommonPupil = true;
  o.DiameterRatioTolerance = 0.1;
  o.GeometryTolerance = 0.05;
  o.RejectInconsistentPairs = false;
  o.AutoModelByAsymmetry = false;
  o.AsymmetryThreshold = 0.3;
  o.CombineWeighting = cwResidual;
  o.GroupCombination = gcConsistentGroupsOnly;
  // Zero does not ask for perfect agreement; the option list explains it as lambda/100.
  o.GroupDriftToleranceNm = 0.0;
  o.RobustMinRelativeDeviation = 0.25;
  return o;
}

void ClearFrame(TRoddierFrame& frame) {
  // The assignment below resets every field, so the kind is saved first: an emptied EXTRA frame
  // remains an EXTRA frame.
  const TRoddierFrameKind kind = frame.Kind;
  frame = TRoddierFrame{};
  frame.Kind = kind;
}

void AddFrame(TRoddierFrameArray& frames, const TRoddierFrame& frame) { frames.push_back(frame); }

void DeleteFrame(TRoddierFrameArray& frames, std::int32_t index) {
  // The sign is tested before the cast, since -1 would become a huge unsigned number. An index out
  // of range leaves the list unchanged.
  if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return;
  // Later frames move down by one, so pair or frame indices taken before the call no longer fit.
  frames.erase(frames.begin() + index);
}

void ResetFrameStatus(TRoddierFrameArray& frames) {
  for (TRoddierFrame& f : frames) {
    f.Status = rfsLoaded;
    f.StatusText = f.Enabled ? std::string() : std::string("disabled - not used");
  }
}

void ApplyAnalysisStatus(TRoddierFrameArray& frames, const TRoddierPairResultArray& pairs,
                         const TMultiFrameStatistics& statistics) {
  // Clears the previous outcome first; the steps below write only to frames that this analysis
  // mentions.
  ResetFrameStatus(frames);
  // Marks the frames that the results name, whether unpaired or in a pair, so that the last loop
  // can find the rest.
  std::vector<bool> used(frames.size(), false);
  // The results may be older than the frame list, for instance after a deletion, so each index is
  // checked before it is used.
  const auto valid = [&](std::int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < frames.size();
  };
  for (const TUnpairedFrame& u : statistics.UnpairedFrames) {
    if (!valid(u.FrameIndex)) continue;
    TRoddierFrame& f = frames[static_cast<std::size_t>(u.FrameIndex)];
    f.Status = rfsRejected;
    f.StatusText = "not paired: " + u.Reason;
    used[static_cast<std::size_t>(u.FrameIndex)] = true;
  }
  for (const TRoddierPairResult& p : pairs) {
    // An accepted pair gives a text such as "OK (SOR Neumann, group 1, weight 0.500)", a pair that
    // was not accepted gives its reason.
    const std::string text = p.Accepted ? Format("OK (%s, group %d, weight %.3f)", MultiFrameModelText(p.ModelUsed),
                                                 p.DefocusGroup, p.Weight)
                                        : p.RejectionReason;
    // Acceptance is tested first; the error flag only separates a failed pair from a rejected one.
    const TRoddierFrameStatus status = p.Accepted ? rfsSolved : (p.Error ? rfsError : rfsRejected);
    // Both frames receive the outcome of their pair. A frame that occurs in several pairs shows
    // the last of them, and a pair also overrides an entry as unpaired.
    for (const std::int32_t index : {p.IntraIndex, p.ExtraIndex}) {
      if (!valid(index)) continue;
      TRoddierFrame& f = frames[static_cast<std::size_t>(index)];
      f.Status = status;
      f.StatusText = text;
      used[static_cast<std::size_t>(index)] = true;
    }
  }
  // Changes the text only, the status stays rfsLoaded. Disabled frames are passed over and keep
  // the remark from ResetFrameStatus.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].Enabled && !used[i]) frames[i].StatusText = "not used in this analysis";
}

void MarkFramesError(TRoddierFrameArray& frames, const std::string& message) {
  for (TRoddierFrame& f : frames) {
    // Disabled frames took no part in the run, so they keep their status and text.
    if (!f.Enabled) continue;
    f.Status = rfsError;
    f.StatusText = message;
  }
}
