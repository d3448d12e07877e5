#pragma once
// The SOR benchmarks' problem: a 400 px-diameter pupil (obstruction 0.3) on
// a 420 x 420 grid with the Laplacian of 50 nm of Z(4,0) as its source.
#include "RoddierCore.h"
#include "SyntheticWavefront.h"

constexpr int kSorSize = 420;
constexpr double kSorCentre = 209.5, kSorRadius = 200.0;

struct TPupilProblem {
  TByteMask mask = MakeAnnularMask(kSorSize, kSorSize, kSorCentre, kSorCentre, kSorRadius, 0.3 * kSorRadius);
  TDoubleImage signal;
  double pixels = MaskPixelArea(mask);
  TPupilProblem() {
    signal = NeumannLaplacian(HandZernikeMap(mask, 4, 0, 50.0, kSorCentre, kSorCentre, kSorRadius), mask);
  }
};
