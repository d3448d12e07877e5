// The multi-plane task file: a task or its own error; a task read saves and
// reads back to the same planes and options, and its planes and pupil are
// built (or refused) from stand-in images.
#include <cstdlib>

#include "DiffractionTask.h"
#include "FuzzInput.h"

namespace {

bool SameOptions(const TDiffractionOptions& a, const TDiffractionOptions& b) {
  return a.Order == b.Order && a.MinPad == b.MinPad && a.PixelSubsamples == b.PixelSubsamples &&
         a.PupilSamples == b.PupilSamples && a.GridSize == b.GridSize &&
         a.PupilEdgeSubsamples == b.PupilEdgeSubsamples && a.MaxIterations == b.MaxIterations &&
         a.BandSamples == b.BandSamples && a.AmplitudeOrder == b.AmplitudeOrder &&
         a.OutputRadiusPx == b.OutputRadiusPx && a.Propagation == b.Propagation &&
         a.Initialization == b.Initialization && a.VarianceModel == b.VarianceModel && a.Criterion == b.Criterion &&
         a.DiscScale == b.DiscScale && a.PositionMode == b.PositionMode && a.FitShifts == b.FitShifts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzFile("task.mpd", data, size);
  TDiffractionTaskData task;
  try {
    task = LoadDiffractionTask(path);
  } catch (const EOrvoError&) {
    return 0;
  }
  const std::string copy = FuzzFolder() + "copy.mpd";
  SaveDiffractionTask(task, copy);
  const TDiffractionTaskData again = LoadDiffractionTask(copy);
  if (again.Planes.size() != task.Planes.size() || !SameOptions(again.Options, task.Options)) std::abort();
  for (std::size_t i = 0; i < task.Planes.size(); ++i)
    if (again.Planes[i].Use != task.Planes[i].Use || again.Planes[i].HasPosition != task.Planes[i].HasPosition)
      std::abort();
  // A small image for every plane; the build refuses what the task cannot be.
  const TDiffractionImageLoader loader = [](const std::string&, TDoubleImage& image, std::string&) {
    image = TDoubleImage(16, 16, 1.0);
    return true;
  };
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  try {
    BuildTaskPlanes(task, {}, loader, planes, pupil);
    if (planes.size() != task.Planes.size()) std::abort();
  } catch (const EOrvoError&) {
  }
  return 0;
}
