/*
 * Maps the user's choice to one road, testing diffraction before kernel.
 */
#include "RoddierRoad.h"

TRoddierRoad RoadOf(const TRoadChoice& choice) {
  if (!choice.Diffraction) return rdSOR;
  return choice.Kernel == apkMultiPlane ? rdMultiPlane : rdDMPair;
}
