/*
 * Checks the Gaussian blur of an image plane and its gradients against values known in advance.
 * The helper functions are tested on small numbers first, then the blur on a synthetic pattern and
 * on a single bright pixel. The backward pass is compared with inner products and finite
 * differences. Adjoint receives neither model nor covariance, so it depends on the Apply that went
 * before it on the same object.
 */
#include "PlaneBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

// The seed shifts only the phase of the ripple; the bump stays at column width/2, row 5. Different
// seeds thus give related but unequal images.
TDoubleImage Pattern(int width, int height, int seed) {
  TDoubleImage image(width, height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      image[r][c] = std::exp(-((c - width / 2.0) * (c - width / 2.0) + (r - 5.0) * (r - 5.0)) / 9.0) +
                    0.1 * std::sin(0.7 * c + 1.3 * r + seed);
  return image;
}

// Both images must have the same size, since the loop runs over the pixels of a alone.
double Dot(const TDoubleImage& a, const TDoubleImage& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.Size(); ++i) s += a.Data()[i] * b.Data()[i];
  return s;
}

// The fallback text matches no expected message, so a call that raises nothing fails the
// comparison.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(PlaneBlur, UnitFunctions) {
  EXPECT_EQ(NextSmoothSize(132), 135);
  EXPECT_EQ(NextSmoothSize(1), 2);
  EXPECT_EQ(NextSmoothSize(-4), 2);
  // 49 = 7 * 7 is passed over for 50 = 2 * 5 * 5, so a factor 7 does not count as smooth.
  EXPECT_EQ(NextSmoothSize(49), 50);
  EXPECT_EQ(NextSmoothSize(64), 64);

  // The eigenvalues are 1 + 2 = 3 and 1 - 2 = -1. Clipping -1 to 0 leaves 3 along the diagonal,
  // which is 1.5 in every entry.
  double sxx = 1, syy = 1, sxy = 2;
  ProjectCovariance(sxx, syy, sxy);
  EXPECT_NEAR(sxx, 1.5, 1e-15);
  EXPECT_NEAR(syy, 1.5, 1e-15);
  EXPECT_NEAR(sxy, 1.5, 1e-15);
  // The determinant 2 * 1 - 0.25 is positive, so this covariance is valid already and must come
  // back bit for bit.
  sxx = 2, syy = 1, sxy = 0.5;
  ProjectCovariance(sxx, syy, sxy);
  EXPECT_EQ(sxx, 2.0);
  EXPECT_EQ(sxy, 0.5);

  struct TCase {
    double Sxx, Syy, Sxy, Major, Minor, Angle;
  } cases[] = {{4, 1, 0, 2, 1, 0}, {1, 4, 0, 2, 1, 90}, {1, 1, 2, std::sqrt(3.0), 0, 45}};
  for (const TCase& c : cases) {
    double major, minor, angle;
    BlurEllipse(c.Sxx, c.Syy, c.Sxy, major, minor, angle);
    EXPECT_NEAR(major, c.Major, 1e-12) << c.Sxx;
    // Looser than the major axis: the square root turns a rounding error of 1e-16 in a zero
    // eigenvalue into 1e-8.
    EXPECT_NEAR(minor, c.Minor, 1e-7) << c.Sxx;
    EXPECT_NEAR(angle, c.Angle, 1e-12) << c.Sxx;
  }
}

TEST(PlaneBlur, ZeroCovarianceKeepsTheModel) {
  TPlaneBlur blur(20, 14);
  EXPECT_EQ(blur.GridWidth(), 54);
  EXPECT_EQ(blur.GridHeight(), 48);
  const TDoubleImage model = Pattern(20, 14, 1);
  const TDoubleImage out = blur.Apply(model, 0, 0, 0);
  for (std::size_t i = 0; i < model.Size(); ++i) EXPECT_NEAR(out.Data()[i], model.Data()[i], 1e-14);
}

TEST(PlaneBlur, BlurKeepsTheFluxOfAStarAwayFromTheEdge) {
  TPlaneBlur blur(24, 24);
  TDoubleImage star(24, 24, 0.0);
  star[12][11] = 1.0;
  const TDoubleImage out = blur.Apply(star, 2.0, 1.0, 0.5);
  double sum = 0, mx = 0, my = 0, mxx = 0, mxy = 0;
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) {
      const double v = out[r][c];
      // The star has unit flux, so these sums are the moments themselves, without a division. x
      // runs along columns and y along rows.
      sum += v;
      mx += v * (c - 11);
      my += v * (r - 12);
      mxx += v * (c - 11) * (c - 11);
      mxy += v * (c - 11) * (r - 12);
    }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_NEAR(mx, 0.0, 1e-3);  // the sampled transfer function aliases a little
  EXPECT_NEAR(my, 0.0, 1e-3);
  EXPECT_NEAR(mxx, 2.0, 1e-3);
  EXPECT_NEAR(mxy, 0.5, 1e-3);
}

TEST(PlaneBlur, AdjointAndCovarianceGradient) {
  const int w = 18, h = 11;
  TPlaneBlur blur(w, h);
  const TDoubleImage model = Pattern(w, h, 2);
  const TDoubleImage weights = Pattern(w, h, 5);
  const double s[3] = {1.8, 0.9, -0.4};
  const TDoubleImage blurred = blur.Apply(model, s[0], s[1], s[2]);
  TDoubleImage modelGrad;
  double grad[3];
  blur.Adjoint(weights, modelGrad, grad[0], grad[1], grad[2]);
  // The defining property of an adjoint: weights · (B model) equals (Bᵀ weights) · model, up to
  // rounding.
  EXPECT_NEAR(Dot(weights, blurred), Dot(modelGrad, model), 1e-12 * std::fabs(Dot(weights, blurred)));

  TPlaneBlur probe(w, h);
  for (int k = 0; k < 3; ++k) {
    const double step = 1e-5;
    double plus[3] = {s[0], s[1], s[2]}, minus[3] = {s[0], s[1], s[2]};
    plus[k] += step;
    minus[k] -= step;
    // A central difference, whose error falls with the square of the step.
    const double fd = (Dot(weights, probe.Apply(model, plus[0], plus[1], plus[2])) -
                       Dot(weights, probe.Apply(model, minus[0], minus[1], minus[2]))) /
                      (2 * step);
    EXPECT_NEAR(grad[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << k;
  }

  // A covariance with a negative eigenvalue is used as its projection.
  TPlaneBlur projected(w, h);
  const TDoubleImage a = projected.Apply(model, 1, 1, 2);
  // This object has already run six other blurs, so agreement with the fresh one also shows that
  // they left no trace.
  const TDoubleImage b = probe.Apply(model, 1.5, 1.5, 1.5);
  for (std::size_t i = 0; i < a.Size(); ++i) EXPECT_NEAR(a.Data()[i], b.Data()[i], 1e-14);
}

TEST(PlaneBlur, Errors) {
  TPlaneBlur blur(8, 6);
  TDoubleImage grad;
  double a, b, c;
  EXPECT_EQ(RaisedMessage([&] { blur.Adjoint(TDoubleImage(8, 6, 1.0), grad, a, b, c); }),
            "PlaneBlur: Adjoint without Apply");
  // 6 x 8 has the same 48 pixels as 8 x 6, so comparing pixel counts would not notice the swap.
  EXPECT_EQ(RaisedMessage([&] { blur.Apply(TDoubleImage(6, 8, 1.0), 1, 1, 0); }), "PlaneBlur: model size differs");
  // A valid Apply has to come first, or the next call could stop at the missing Apply instead of
  // the size.
  blur.Apply(TDoubleImage(8, 6, 1.0), 1, 1, 0);
  EXPECT_EQ(RaisedMessage([&] { blur.Adjoint(TDoubleImage(8, 5, 1.0), grad, a, b, c); }),
            "PlaneBlur: model size differs");
}

}  // namespace
