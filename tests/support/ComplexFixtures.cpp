/*
 * Fills a complex image with random samples drawn from a locally seeded generator.
 */
#include "ComplexFixtures.h"

#include <random>

TComplexImage RandomComplexImage(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  TComplexImage img = CreateComplexImage(width, height);
  // Braces fix the draw order: real part first.
  for (auto& s : img) s = {u(gen), u(gen)};
  return img;
}
