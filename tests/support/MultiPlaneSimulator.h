#pragma once
// Test bench of the multi-plane solvers: plane images with a known
// wavefront, simulated by the multi-plane propagator itself.
//
// The planes give the detector geometry (image size, pitches, axis,
// rotation, mirroring, position, wavelength); their images are replaced.
// The plan comes from PlanPropagation with Settings over the pupil's grid
// diameter, focal length and wavelength; the wavefront is the sum of
// RMS-normalised Zernike terms (nm) over the pupil (PupilOpdFromZernike).
//
// Photometry: image = Background + Flux x model, where the model of a
// detector that covers the whole FFT field sums to 1, so Flux is the total
// signal in ADU. With Noise, the electrons (image x Gain) get Poisson
// noise, then Gaussian read noise of ReadNoise electrons, from Seed (plane
// p uses Seed + p), and go back to ADU. Raises std::runtime_error when the
// plan fails.
#include <cstdint>

#include "DiffractionData.h"
#include "DiffractionPlan.h"
#include "ImageTypes.h"

struct TPlaneImageSimulation {
  TPropagationSettings Settings = DefaultPropagationSettings();
  TIntArray ModeN;
  TIntArray ModeM;
  TDoubleVector CoefficientsNm;
  double Flux = 1e5;        // ADU in the whole image
  double Background = 0.0;  // ADU per pixel
  bool Noise = false;
  double Gain = 1.0;       // e/ADU
  double ReadNoise = 0.0;  // e
  std::uint64_t Seed = 1;
};

// Fills the images of Planes; returns the plan the model used.
TPropagationPlan SimulatePlaneImages(TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                     const TPlaneImageSimulation& simulation);
