/*
 * Turns plane descriptions into test images: it plans over all planes together, propagates one
 * shared wavefront to each plane, then applies photometry and optional noise. The caller's
 * geometry is only read; the images are overwritten.
 */
#include "MultiPlaneSimulator.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

#include "DiffractionPropagator.h"

TPropagationPlan SimulatePlaneImages(TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                     const TPlaneImageSimulation& simulation) {
  TPlaneGeometryArray geometries;
  for (const TMeasurementPlane& plane : planes) geometries.push_back(PlaneGeometryOf(plane));
  TPropagationPlan plan;
  std::string message;
  if (!PlanPropagation(geometries, simulation.Settings, plan, message, PupilGridDiameterMm(pupil),
                       pupil.FocalLengthMm, pupil.WavelengthNm))
    throw std::runtime_error("SimulatePlaneImages: " + message);
  TMultiPlanePropagator propagator(pupil, geometries, plan);
  const auto opd = std::make_shared<const TDoubleImage>(
      PupilOpdFromZernike(pupil, simulation.ModeN, simulation.ModeM, simulation.CoefficientsNm));
  for (std::size_t p = 0; p < planes.size(); ++p) {
    TDoubleImage model;
    propagator.Simulate(static_cast<std::int32_t>(p), model, opd, false);
    // A generator per plane keeps a plane's noise independent of how many pixels the planes before
    // it have.
    std::mt19937_64 random(simulation.Seed + p);
    std::normal_distribution<double> read(0.0, 1.0);
    for (double& v : model) {
      v = simulation.Background + simulation.Flux * v;
      if (!simulation.Noise) continue;
      // Noise is drawn in electrons: 100 ADU at gain 2 is a Poisson mean of 200, and a draw of 210
      // returns as 105 ADU. The distribution requires a positive mean, hence the zero branch.
      const double electrons = std::max(0.0, v * simulation.Gain);
      double e = electrons > 0.0 ? static_cast<double>(std::poisson_distribution<long long>(electrons)(random)) : 0.0;
      if (simulation.ReadNoise > 0.0) e += simulation.ReadNoise * read(random);
      v = e / simulation.Gain;
    }
    planes[p].Image = std::move(model);
  }
  return plan;
}
