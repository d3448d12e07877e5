// Master frames of the suite calibration interface and their application to
// one image plane.
#include <atomic>
#include <cmath>
#include <exception>
#include <algorithm>
#include <utility>

#include "FrameCalibration.h"
#include "OrvoCalibration.h"
#include "OrvoCalibrationSuite.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

// Builds master frames from lists of calibration files and applies them to one image plane.
// BuildOrvoCalibMasters compares a signature of the lists with the one in the caller's record and
// runs Build only when they differ; Build loads, checks and combines each kind, using the bias or
// flat darks to correct the flats. ApplyOrvoCalibration then takes the planes for one channel from
// OrvoCalibPlanes and works on the image in place. Problems travel as exceptions inside the build
// and come out as message text. The only state shared between records is this counter, which is
// atomic so that builds on different threads can add to it.
std::atomic<std::int64_t> framesLoaded{0};

// Only the R planes are measured, so the G and B planes of a colour frame are taken to have the
// same size as its R plane.
bool SameLayout(const TOrvoRawImage& a, const TOrvoRawImage& b) {
  return a.IsColour == b.IsColour && a.R.Width() == b.R.Width() && a.R.Height() == b.R.Height();
}

std::string LayoutText(const TOrvoRawImage& image) {
  return Format("%d x %d %s", image.R.Width(), image.R.Height(), image.IsColour ? "colour" : "mono");
}

// The planes a frame holds: R for mono, R, G, B for colour.
int PlaneCount(const TOrvoRawImage& image) { return image.IsColour ? 3 : 1; }

TDoubleImage& PlaneOf(TOrvoRawImage& image, int p) { return p == 0 ? image.R : p == 1 ? image.G : image.B; }
const TDoubleImage& PlaneOf(const TOrvoRawImage& image, int p) {
  return p == 0 ? image.R : p == 1 ? image.G : image.B;
}

// Identity of the lists: absolute paths with modification time to the
// nanosecond and size, so that a frame rewritten within one second rebuilds.
std::string ListSignature(const TOrvoCalibFiles& files) {
  std::string sig;
  for (TOrvoCalibKind kind : kOrvoCalibKinds) {
    std::vector<std::string> absolute;
    absolute.reserve(files.Files[kind].size());
    for (const std::string& path : files.Files[kind]) absolute.push_back(OrvoExpandFileName(path));
    // The kind's key is part of the text, so moving a file from one kind to another changes the
    // signature even though the set of files stays the same.
    sig += OrvoCalibKindKey(kind) + ":" + FileListSignature(absolute);
  }
  return sig;
}

// Loads in list order and throws at the first missing, unreadable or differently shaped file.
// Files without an exposure are left out of the mean: 10 s, none and 20 s give 15 s.
TRawArray LoadFrames(const TOrvoCalibFiles& files, TOrvoCalibKind kind, double& meanExposure) {
  const std::string name = OrvoCalibKindName(kind);
  TRawArray frames;
  double sum = 0.0;
  int count = 0;
  for (const std::string& path : files.Files[kind]) {
    const std::string fileName = ExtractFileName(path);
    if (!OrvoFileExists(path)) throw EOrvoError(name + ": file not found - " + fileName);
    TOrvoRawImage frame;
    std::string message;
    // Counted before the load, so a file that exists but cannot be read counts too.
    ++framesLoaded;
    if (!LoadOrvoRaw(path, frame, message)) throw EOrvoError(name + ": " + message + " - " + fileName);
    if (!frames.empty() && !SameLayout(frame, frames.front()))
      throw EOrvoError(name + ": " + fileName + " is " + LayoutText(frame) + ", the first file " +
                       LayoutText(frames.front()));
    const double exposure = OrvoFileExposures(path);
    if (exposure > 0.0) {
      sum += exposure;
      ++count;
    }
    frames.push_back(std::move(frame));
  }
  meanExposure = count > 0 ? sum / count : 0.0;
  return frames;
}

// Uses up the frames: their planes are moved out, so any check against them must come before this
// call. The list must not be empty.
TOrvoRawImage MasterOf(TRawArray& frames, std::string& note) {
  if (frames.size() == 1) {
    note = "1 file";
    return std::move(frames.front());
  }
  TOrvoRawImage master;
  // Set before the loop, because PlaneCount(master) reads it to decide how many planes to combine.
  master.IsColour = frames.front().IsColour;
  master.Saturation = frames.front().Saturation;
  for (int p = 0; p < PlaneCount(master); ++p) {
    std::vector<TDoubleImage> planes;
    planes.reserve(frames.size());
    // Each frame gives up its plane: the frames are not used afterwards.
    for (TOrvoRawImage& frame : frames) planes.push_back(std::move(PlaneOf(frame, p)));
    PlaneOf(master, p) = CombineCalibrationFrames(planes, note);
  }
  return master;
}

// The plane of a master for an image's channel.
TDoubleImage MasterPlane(const TOrvoRawImage& master, TOrvoChannel channel) {
  // A mono master has a single plane, which serves whatever channel is asked for.
  if (!master.IsColour) return master.R;
  TDoubleImage plane;
  TOrvoChannel used = ocLuminance;
  // ocAuto is settled as luminance here, so that the channel does not depend on the master's own
  // content.
  SelectOrvoChannel(master, channel == ocAuto ? ocLuminance : channel, plane, used);
  return plane;
}

// Any master present can stand for the others, because Build refuses dark, bias and flat masters
// whose layouts differ. Call it only for valid masters.
const TOrvoRawImage& ReferenceMaster(const TOrvoCalibMasters& masters) {
  return masters.HasDark ? masters.Dark : masters.HasBias ? masters.Bias : masters.Flat;
}

void AddPiece(std::string& text, const std::string& piece) {
  if (!text.empty()) text += ", ";
  text += piece;
}

// Expects a freshly reset record, since flags are only ever set here and the uncorrected pixels
// are added up. The bias comes before the flats because it may serve as their offset.
void Build(const TOrvoCalibFiles& files, TOrvoCalibMasters& m) {
  std::string darkNote, biasNote, flatNote, flatDarkNote;
  const bool flatDarksChosen = !files.Files[ockFlatDark].empty();
  bool offsetUsed = false;

  if (!files.Files[ockDark].empty()) {
    TRawArray darks = LoadFrames(files, ockDark, m.DarkExposure);
    m.Dark = MasterOf(darks, darkNote);
    m.HasDark = true;
  }
  if (!files.Files[ockBias].empty()) {
    TRawArray biases = LoadFrames(files, ockBias, m.BiasExposure);
    m.Bias = MasterOf(biases, biasNote);
    m.HasBias = true;
    if (m.HasDark && !SameLayout(m.Bias, m.Dark))
      throw EOrvoError("Bias " + LayoutText(m.Bias) + " differs from the dark " + LayoutText(m.Dark));
  }
  if (!files.Files[ockFlat].empty()) {
    double unused = 0.0;
    TRawArray flats = LoadFrames(files, ockFlat, unused);
    TOrvoRawImage flatDark;
    const TOrvoRawImage* offset = nullptr;
    // Flat darks take precedence over the bias. A bias of another layout is passed over here, and
    // the check after the flat is built then raises the error.
    if (flatDarksChosen) {
      TRawArray flatDarks = LoadFrames(files, ockFlatDark, unused);
      flatDark = MasterOf(flatDarks, flatDarkNote);
      // Must be done while the flats still hold their planes; MasterOf empties them.
      if (!SameLayout(flatDark, flats.front()))
        throw EOrvoError("Flat dark " + LayoutText(flatDark) + " differs from the flat " + LayoutText(flats.front()));
      offset = &flatDark;
    } else if (m.HasBias && SameLayout(m.Bias, flats.front())) {
      offset = &m.Bias;
    }
    offsetUsed = offset != nullptr;

    for (std::size_t f = 0; f < flats.size(); ++f)
      for (int p = 0; p < PlaneCount(flats[f]); ++p) {
        TDoubleImage& plane = PlaneOf(flats[f], p);
        // Only the offset is given; the dark and gain planes are left empty, so nothing is divided
        // yet.
        if (offset) ApplyCalibrationPlaneScaled(plane, PlaneOf(*offset, p), TDoubleImage(), TDoubleImage(), 1.0);
        const double level = MedianOfSample(plane);
        // Written as a negated comparison so that a NaN level is refused as well as zero or a
        // negative one.
        if (!(level > 0.0))
          throw EOrvoError(
              Format("Flat %s: level (median %.4g) not positive - flat dark brighter than the flat, or an empty flat?",
                     ExtractFileName(files.Files[ockFlat][f]), level));
        // Brings each flat to a level of about 1 before combining, so that exposure differences do
        // not decide the median: 18000 in a flat of level 20000 and 27000 in one of level 30000
        // both become 0.9. Each colour plane has its own level.
        for (double& v : plane) v /= level;
      }

    m.Flat = MasterOf(flats, flatNote);
    // The planes now hold ratios near 1, so the saturation value MasterOf copied from the first
    // flat no longer applies.
    m.Flat.Saturation = 0.0;
    for (int p = 0; p < PlaneCount(m.Flat); ++p) {
      double level = 0.0;
      int low = 0;
      TDoubleImage& plane = PlaneOf(m.Flat, p);
      plane = FlatGainFromFlat(plane, level, low);
      // Summed over the planes, so one pixel of a colour flat can count up to three times.
      m.UncorrectedFlatPixels += low;
    }
    m.HasFlat = true;
    if (m.HasDark && !SameLayout(m.Flat, m.Dark))
      throw EOrvoError("Flat " + LayoutText(m.Flat) + " differs from the dark " + LayoutText(m.Dark));
    if (m.HasBias && !SameLayout(m.Flat, m.Bias))
      throw EOrvoError("Flat " + LayoutText(m.Flat) + " differs from the bias " + LayoutText(m.Bias));
  }

  std::string text;
  if (m.HasDark) AddPiece(text, "dark (" + darkNote + ")");
  if (m.HasBias) AddPiece(text, "bias (" + biasNote + ")");
  if (m.HasFlat) {
    // A bias that reaches this point has passed the layout check against the flat, so without flat
    // darks it was indeed the offset used.
    const std::string extra = flatDarksChosen ? ", flat dark " + flatDarkNote
                              : m.HasBias     ? std::string(", minus bias")
                                              : std::string(", no flat dark");
    AddPiece(text, "flat (" + flatNote + extra + ")");
    if (!offsetUsed)
      text +=
          " - WARNING: flat without flat dark or bias, the vignetting is under-corrected "
          "(add flat darks or bias frames)";
    if (m.UncorrectedFlatPixels > 0) text += Format(", %d flat pixels not corrected", m.UncorrectedFlatPixels);
  }
  m.Description = text;
  // Flat darks alone build nothing: they are loaded only together with flats, so such a list ends
  // with this message.
  m.Valid = m.HasDark || m.HasBias || m.HasFlat;
  if (!m.Valid) m.Message = "No calibration frame chosen.";
}

}  // namespace

std::int64_t OrvoCalibFramesLoaded() { return framesLoaded.load(); }

// Frames of different sizes raise an error before any pixel is combined, because the loops below
// index them all by the first frame's size.
TDoubleImage CombineCalibrationFrames(const std::vector<TDoubleImage>& frames, std::string& note) {
  note.clear();
  if (frames.empty()) return {};
  const int n = static_cast<int>(frames.size());
  if (n == 1) {
    note = "1 file";
    return frames.front();
  }
  const TDoubleImage& first = frames.front();
  for (const TDoubleImage& frame : frames)
    if (!frame.SameSize(first))
      throw EOrvoError(Format("Cannot combine a %d x %d px frame with a %d x %d px frame.", frame.Width(),
                              frame.Height(), first.Width(), first.Height()));
  TDoubleImage result = CreateImage(first.Width(), first.Height(), 0.0);
  double* out = result.Data();
  const std::size_t size = result.Size();
  // Two values have no middle one, so they are averaged.
  if (n == 2) {
    const double* a = frames[0].Data();
    const double* b = frames[1].Data();
    for (std::size_t i = 0; i < size; ++i) out[i] = (a[i] + b[i]) * 0.5;
    note = "2 files, mean";
    return result;
  }
  std::vector<float> values(n);
  for (std::size_t i = 0; i < size; ++i) {
    // The buffer is shared by all pixels and refilled each time, so a median routine that reorders
    // it does no harm.
    for (int f = 0; f < n; ++f) values[f] = static_cast<float>(frames[f].Data()[i]);
    out[i] = MedianOfValues(values, n);
  }
  note = Format("%d files, median", n);
  return result;
}

std::string BuildOrvoCalibMasters(const TOrvoCalibFiles& files, TOrvoCalibMasters& masters) {
  // Taken before any file is read, so a file rewritten during the build no longer matches at the
  // next call and is read again. The text always contains the kind keys, so it never equals the
  // empty signature of a fresh record.
  const std::string signature = ListSignature(files);
  if (masters.Signature == signature) return masters.Message;
  masters = TOrvoCalibMasters{};
  masters.Signature = signature;
  std::string error;
  try {
    Build(files, masters);
    return masters.Message;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error while building the calibration masters";
  }
  // A failed build frees what it had built; signature and message stay.
  masters = TOrvoCalibMasters{};
  masters.Signature = signature;
  masters.Message = error;
  return error;
}

// The outputs are emptied first, so invalid masters give empty planes and not those of an earlier
// call.
void OrvoCalibPlanes(const TOrvoCalibMasters& masters, TOrvoChannel channel, TDoubleImage& dark, TDoubleImage& gain,
                     bool& unscaledDark, double exposure) {
  dark = TDoubleImage();
  gain = TDoubleImage();
  unscaledDark = false;
  if (!masters.Valid) return;
  TDoubleImage d, b;
  if (masters.HasDark) d = MasterPlane(masters.Dark, channel);
  if (masters.HasBias) b = MasterPlane(masters.Bias, channel);
  if (masters.HasDark && masters.HasBias) {
    // The thermal part is scaled, the bias kept.
    const double scale = DarkScaleFactor(masters.DarkExposure, masters.BiasExposure, exposure);
    // The result starts as the bias and gains the scaled difference: bias 100, dark 160 and scale
    // 0.5 give 100 + 0.5 * 60 = 130.
    dark = std::move(b);
    double* o = dark.Data();
    const double* t = d.Data();
    const std::size_t n = std::min(dark.Size(), d.Size());
    for (std::size_t i = 0; i < n; ++i) o[i] += scale * (t[i] - o[i]);
  } else if (masters.HasDark) {
    dark = std::move(d);
    // Without a bias the thermal part cannot be told from the offset, so the dark is passed on as
    // it is and the caller is told.
    unscaledDark = true;
  } else {
    dark = std::move(b);
  }
  if (masters.HasFlat) gain = MasterPlane(masters.Flat, channel);
}

void ApplyOrvoFlat(TDoubleImage& image, const TDoubleImage& gain, double saturation) {
  if (gain.Empty()) return;
  if (!gain.SameSize(image))
    throw EOrvoError(Format("the flat has a different size (%d x %d, image %d x %d)", gain.Width(), gain.Height(),
                            image.Width(), image.Height()));
  const double limit = OrvoSaturationLimit(saturation);
  double* v = image.Data();
  const double* g = gain.Data();
  // A NaN pixel fails the comparison and is therefore left alone.
  for (std::size_t i = 0; i < image.Size(); ++i)
    if (v[i] < limit) v[i] /= g[i];
}

bool ApplyOrvoCalibration(TDoubleImage& image, const TOrvoCalibMasters& masters, bool imageIsColour,
                          TOrvoChannel channel, double saturation, double exposure, std::string& message) {
  message.clear();
  if (!masters.Valid) {
    message = masters.Message.empty() ? std::string("no calibration frame") : masters.Message;
    return false;
  }
  // Colour and mono are compared here because the planes alone, once a channel is picked, no
  // longer show the difference.
  if (ReferenceMaster(masters).IsColour != imageIsColour) {
    message = "colour / mono differs from the image";
    return false;
  }
  try {
    TDoubleImage dark, gain;
    bool unscaled = false;
    OrvoCalibPlanes(masters, channel, dark, gain, unscaled, exposure);
    // Both sizes are checked before the first pixel changes, so a mismatch leaves the image as it
    // was.
    if (!dark.Empty() && !dark.SameSize(image)) {
      message = Format("the dark frame has a different size (%d x %d, image %d x %d)", dark.Width(), dark.Height(),
                       image.Width(), image.Height());
      return false;
    }
    if (!gain.Empty() && !gain.SameSize(image)) {
      message = Format("the flat has a different size (%d x %d, image %d x %d)", gain.Width(), gain.Height(),
                       image.Width(), image.Height());
      return false;
    }
    if (!dark.Empty() && !gain.Empty()) {
      // The median of the dark actually subtracted, after any scaling, is added back as a pedestal
      // so that faint pixels are not all cut off at 0.
      const double level = OrvoImagePercentile(dark, 50.0);
      const double limit = OrvoSaturationLimit(saturation);
      double* v = image.Data();
      const double* d = dark.Data();
      const double* g = gain.Data();
      for (std::size_t i = 0; i < image.Size(); ++i) {
        if (!(v[i] < limit)) continue;
        // The gain divides only the signal, not the pedestal: pixel 1100, dark 100, gain 0.8 and
        // level 100 give 1000 / 0.8 + 100 = 1350.
        const double r = (v[i] - d[i]) / g[i] + level;
        v[i] = r < 0.0 ? 0.0 : r;
      }
      return true;
    }
    if (!gain.Empty()) {
      // With no dark there is no pedestal and no clamping at 0; the pixels are only divided.
      ApplyOrvoFlat(image, gain, saturation);
      return true;
    }
    if (!dark.Empty()) return SubtractOrvoDark(image, dark, saturation, message);
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

// The offset plane is left empty and the scale is 1, so the dark is subtracted in full.
void ApplyCalibrationPlane(TDoubleImage& image, const TDoubleImage& dark, const TDoubleImage& gain) {
  ApplyCalibrationPlaneScaled(image, TDoubleImage(), dark, gain, 1.0);
}

// The record is new on each call, so the files are read every time and add to the frame counter.
std::string DescribeOrvoCalib(const TOrvoCalibFiles& files) {
  TOrvoCalibMasters m;
  const std::string error = BuildOrvoCalibMasters(files, m);
  if (!error.empty()) return "ERROR: " + error;
  std::vector<std::string> lines;
  lines.push_back("Masters: " + m.Description + ".");
  lines.push_back("Size " + LayoutText(ReferenceMaster(m)) + ".");
  if (m.HasDark && m.DarkExposure > 0.0) lines.push_back(Format("Dark EXPTIME %.4g s.", m.DarkExposure));
  if (m.HasBias && m.BiasExposure > 0.0) lines.push_back(Format("Bias EXPTIME %.4g s.", m.BiasExposure));
  if (m.HasDark && m.HasBias)
    lines.push_back("The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs.");
  // Reached only when a dark or bias was built, since flat darks alone have already returned an
  // error above.
  if (!files.Files[ockFlatDark].empty() && !m.HasFlat) lines.push_back("Flat dark without a flat is not used.");
  return JoinStrings(lines, "\n");
}
