/*
 * Builds wavefront results by sampling a function at pixel coordinates inside a pupil mask, with
 * the flat and Zernike builders passing their formula in as a lambda, and looks up coefficients by
 * mode.
 */
#include "SyntheticResults.h"

#include <limits>

#include "SyntheticWavefront.h"

TWavefrontResult SyntheticResult(int size, double radius, double obstruction,
                                 const std::function<double(double x, double y)>& f) {
  TWavefrontResult r;
  // An even size puts the centre between pixels: size 4 gives 1.5, size 5 gives 2.
  const double c = (size - 1) * 0.5;
  r.Mask = obstruction > 0 ? MakeAnnularMask(size, size, c, c, radius, obstruction * radius)
                           : MakeCircularMask(size, size, c, c, radius);
  r.SORMap = CreateImage(size, size, 0.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (r.Mask[y][x]) r.SORMap[y][x] = f(x, y);
  r.ModalMap = r.SORMap;
  return r;
}

TWavefrontResult FlatResult(int size, double radius, double obstruction, double value) {
  return SyntheticResult(size, radius, obstruction, [value](double, double) { return value; });
}

TWavefrontResult ZernikeResult(int size, double radius, double obstruction, int n, int m, double amplitude) {
  // Must match the centre in SyntheticResult, or the mode would be shifted against its mask.
  const double c = (size - 1) * 0.5;
  return SyntheticResult(size, radius, obstruction, [=](double x, double y) {
    return amplitude * HandZernike(n, m, x, y, c, c, radius);
  });
}

double ResultCoefficient(const TWavefrontResult& result, int n, int m) {
  for (const TZernikeCoefficient& z : result.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  // NaN keeps an absent mode distinct from a fitted coefficient of 0.
  return std::numeric_limits<double>::quiet_NaN();
}
