// The multi-plane context's forward model through the built library (the
// header's mp_*_fn types) on lavapipe, against a CPU reference written from
// the model's formulas: a direct DFT of the centred pupil, the affine
// detector map and bilinear sampling of the periodic spectrum.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "GpuTestSupport.h"
#include "vantor_kestrel_abi.h"

namespace {

struct TLibrary {
  void* handle = nullptr;
  mp_create_fn create = nullptr;
  mp_destroy_fn destroy = nullptr;
  mp_set_plane_fn set_plane = nullptr;
  mp_set_opd_fn set_opd = nullptr;
  mp_forward_fn forward = nullptr;
  mp_get_precision_fn precision = nullptr;
  mp_get_last_error_fn last_error = nullptr;
  TLibrary() {
    handle = dlopen(ORVO_KESTREL_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    create = reinterpret_cast<mp_create_fn>(dlsym(handle, "mp_create"));
    destroy = reinterpret_cast<mp_destroy_fn>(dlsym(handle, "mp_destroy"));
    set_plane = reinterpret_cast<mp_set_plane_fn>(dlsym(handle, "mp_set_plane"));
    set_opd = reinterpret_cast<mp_set_opd_fn>(dlsym(handle, "mp_set_opd"));
    forward = reinterpret_cast<mp_forward_fn>(dlsym(handle, "mp_forward"));
    precision = reinterpret_cast<mp_get_precision_fn>(dlsym(handle, "mp_get_precision"));
    last_error = reinterpret_cast<mp_get_last_error_fn>(dlsym(handle, "mp_get_last_error"));
  }
  ~TLibrary() {
    if (handle) dlclose(handle);
  }
  std::string Error(MpContext* ctx) const {
    char text[512] = {};
    last_error(ctx, text, sizeof text);
    return text;
  }
};

constexpr int kN = 32;
constexpr double kLambda = 550.0;

struct TPupil {
  std::vector<int32_t> index;
  std::vector<double> amplitude, opd;
};

// A disc of radius 7 about (15, 16) with a smooth OPD of some 100 nm.
TPupil Pupil() {
  TPupil p;
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c) {
      const double x = c - 15.0, y = r - 16.0;
      if (x * x + y * y > 49.0) continue;
      p.index.push_back(r * kN + c);
      p.amplitude.push_back(1.0 - 0.01 * (x * x + y * y) / 49.0);
      p.opd.push_back(120.0 * (x * x - y * y) / 49.0 + 35.0 * x * y * y / 343.0);
    }
  return p;
}

struct TPlane {
  int width, height, k;
  std::vector<double> geometry;
  std::vector<double> defocus;
};

std::vector<double> Defocus(const TPupil& p, double waves) {
  std::vector<double> d;
  for (int32_t i : p.index) {
    const double x = i % kN - 15.0, y = i / kN - 16.0;
    d.push_back(waves * kLambda * (x * x + y * y) / 49.0);
  }
  return d;
}

// Rotated by 30 degrees with 2 x 2 subsamples; mirrored in x; and one
// whose footprint crosses the grid's edge (periodic spectrum, all rows).
std::vector<TPlane> Planes(const TPupil& p) {
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  return {
      {20, 18, 2, {10.3, 9.7, 0.9, 0.95, c, s, 0, 0, 1.1, 2.5, 1, 0, 0, 0, 0}, Defocus(p, 2.3)},
      {16, 16, 1, {7.5, 8.25, 0.8, 0.8, 0.3, 0.4, 1, 0, 0.8, 1.0, 0, 0, 0, 0, 0}, Defocus(p, -3.1)},
      {16, 12, 3, {-4.0, 6.0, 1.0, 1.0, 0, 0, 0, 1, 1.0, 0.5, 0, 0, 0, 0, 0}, Defocus(p, 0.7)},
  };
}

// The model image of a plane, from the formulas.
std::vector<double> Reference(const TPupil& p, const TPlane& q) {
  std::vector<std::complex<double>> f(kN * kN);
  for (int ky = 0; ky < kN; ++ky)
    for (int kx = 0; kx < kN; ++kx) {
      std::complex<double> sum = 0;
      for (std::size_t i = 0; i < p.index.size(); ++i) {
        const int r = p.index[i] / kN, col = p.index[i] % kN;
        const double sign = (r + col) % 2 ? -1.0 : 1.0;
        const double phase = 2 * M_PI * (p.opd[i] + q.defocus[i]) / kLambda -
                             2 * M_PI * (static_cast<double>(kx) * col + static_cast<double>(ky) * r) / kN;
        sum += sign * p.amplitude[i] * std::polar(1.0, phase);
      }
      f[static_cast<std::size_t>(ky * kN + kx)] = sum;
    }
  auto power = [&](long x, long y) {
    const long xm = ((x % kN) + kN) % kN, ym = ((y % kN) + kN) % kN;
    return std::norm(f[static_cast<std::size_t>(ym * kN + xm)]);
  };
  const double* g = q.geometry.data();
  const double fx = g[6] != 0 ? -1 : 1, fy = g[7] != 0 ? -1 : 1;
  const double c = g[10] != 0 ? g[4] : 1, s = g[10] != 0 ? g[5] : 0;
  std::vector<double> model;
  for (int y = 0; y < q.height; ++y)
    for (int x = 0; x < q.width; ++x) {
      double sum = 0;
      for (int sy = 0; sy < q.k; ++sy)
        for (int sx = 0; sx < q.k; ++sx) {
          const double u = (x * q.k + sx + 0.5) / q.k - 0.5, v = (y * q.k + sy + 0.5) / q.k - 0.5;
          const double P = fx * g[2] * (u - g[0]), Q = fy * g[3] * (v - g[1]);
          const double X = kN / 2.0 - (c * P - s * Q) / g[8], Y = kN / 2.0 - (s * P + c * Q) / g[8];
          const double ix = std::floor(X), iy = std::floor(Y), ax = X - ix, ay = Y - iy;
          const long i = static_cast<long>(ix), j = static_cast<long>(iy);
          sum += (1 - ay) * ((1 - ax) * power(i, j) + ax * power(i + 1, j)) +
                 ay * ((1 - ax) * power(i, j + 1) + ax * power(i + 1, j + 1));
        }
      model.push_back(g[9] * sum / (q.k * q.k));
    }
  return model;
}

double RelativeError(const std::vector<double>& got, const std::vector<double>& want) {
  double worst = 0, top = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i]));
    top = std::max(top, std::abs(want[i]));
  }
  return worst / top;
}

// Every plane's model, or an empty list with the failure in why.
std::vector<std::vector<double>> ForwardAll(const TLibrary& lib, const TPupil& p, const std::vector<TPlane>& planes,
                                            std::string& why, int32_t* precision = nullptr) {
  MpContext* ctx = lib.create(kN, static_cast<int32_t>(p.index.size()), p.index.data(), p.amplitude.data(),
                              static_cast<int32_t>(planes.size()), kLambda);
  if (!ctx) {
    why = lib.Error(nullptr);
    return {};
  }
  if (precision) *precision = lib.precision(ctx);
  std::vector<std::vector<double>> out;
  bool ok = lib.set_opd(ctx, p.opd.data());
  for (std::size_t k = 0; k < planes.size() && ok; ++k)
    ok = lib.set_plane(ctx, static_cast<int32_t>(k), planes[k].width, planes[k].height, planes[k].k,
                       planes[k].geometry.data(), planes[k].defocus.data());
  for (std::size_t k = 0; k < planes.size() && ok; ++k) {
    out.emplace_back(static_cast<std::size_t>(planes[k].width * planes[k].height), -1.0);
    ok = lib.forward(ctx, static_cast<int32_t>(k), out.back().data());
  }
  if (!ok) {
    why = lib.Error(ctx);
    out.clear();
  }
  lib.destroy(ctx);
  return out;
}

class MpContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
  }
  TLibrary lib_;
};

TEST_F(MpContextTest, ThreePlanesMatchTheReference) {
  const TPupil p = Pupil();
  const std::vector<TPlane> planes = Planes(p);
  for (const char* precision : {"fp64", "fp32"}) {
    SCOPED_TRACE(precision);
    setenv("RODDIER_GPU_PRECISION", precision, 1);
    std::string why;
    int32_t code = -2;
    const auto models = ForwardAll(lib_, p, planes, why, &code);
    ASSERT_EQ(models.size(), planes.size()) << why;
    EXPECT_EQ(code, precision[2] == '3' ? 1 : 0);
    const double tolerance = precision[2] == '3' ? 1e-5 : 1e-10;
    for (std::size_t k = 0; k < planes.size(); ++k)
      EXPECT_LT(RelativeError(models[k], Reference(p, planes[k])), tolerance) << "plane " << k;
  }
}

TEST_F(MpContextTest, PrunedAndFullTransformsAgree) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TPupil p = Pupil();
  const std::vector<TPlane> planes = Planes(p);
  std::string why;
  const auto pruned = ForwardAll(lib_, p, planes, why);
  ASSERT_EQ(pruned.size(), planes.size()) << why;
  setenv("RODDIER_VULKAN_FFT", "global", 1);
  const auto full = ForwardAll(lib_, p, planes, why);
  ASSERT_EQ(full.size(), planes.size()) << why;
  for (std::size_t k = 0; k < planes.size(); ++k) EXPECT_LT(RelativeError(pruned[k], full[k]), 1e-12) << k;
}

TEST_F(MpContextTest, EveryTextOfTheContextAndItsPlanes) {
  const TPupil p = Pupil();
  const int32_t count = static_cast<int32_t>(p.index.size());
  auto create = [&](int32_t n, std::vector<int32_t> index, double lambda, int32_t planes = 2) {
    MpContext* ctx = lib_.create(n, count, index.data(), p.amplitude.data(), planes, lambda);
    const std::string text = lib_.Error(nullptr);
    lib_.destroy(ctx);
    return ctx ? "created" : text;
  };
  EXPECT_EQ(create(kN, p.index, 0.0), "mp_create: invalid arguments");
  EXPECT_EQ(create(1, p.index, kLambda), "mp_create: invalid arguments");
  EXPECT_EQ(create(kN, p.index, kLambda, 0), "mp_create: invalid arguments");
  EXPECT_EQ(lib_.create(kN, count, nullptr, p.amplitude.data(), 1, kLambda), nullptr);
  EXPECT_EQ(create(24, p.index, kLambda), "mp_create: Vulkan backend supports power-of-two FFT grids only");
  std::vector<int32_t> bad = p.index;
  bad.back() = kN * kN;
  EXPECT_EQ(create(kN, bad, kLambda), "mp_create: grid index out of range");
  bad.back() = bad.front();
  EXPECT_EQ(create(kN, bad, kLambda), "mp_create: duplicate grid index");
  EXPECT_EQ(create(kN, p.index, kLambda), "created");
  EXPECT_EQ(lib_.Error(nullptr), "");

  MpContext* ctx = lib_.create(kN, count, p.index.data(), p.amplitude.data(), 2, kLambda);
  ASSERT_NE(ctx, nullptr);
  const std::vector<TPlane> planes = Planes(p);
  const TPlane& q = planes[0];
  std::vector<double> image(static_cast<std::size_t>(q.width * q.height));
  auto plane = [&](int32_t index, int32_t w, int32_t k, std::vector<double> g, const double* defocus) {
    const int32_t ok = lib_.set_plane(ctx, index, w, q.height, k, g.data(), defocus);
    return ok ? std::string("set") : lib_.Error(ctx);
  };
  EXPECT_EQ(lib_.forward(ctx, 0, image.data()), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_forward: plane or wavefront not set");
  EXPECT_EQ(plane(-1, q.width, q.k, q.geometry, q.defocus.data()), "mp_set_plane: invalid arguments");
  EXPECT_EQ(plane(2, q.width, q.k, q.geometry, q.defocus.data()), "mp_set_plane: invalid arguments");
  EXPECT_EQ(plane(0, 0, q.k, q.geometry, q.defocus.data()), "mp_set_plane: invalid arguments");
  EXPECT_EQ(plane(0, q.width, 33, q.geometry, q.defocus.data()), "mp_set_plane: invalid arguments");
  std::vector<double> g = q.geometry;
  g[12] = NAN;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: non-finite geometry");
  g = q.geometry;
  g[8] = 0;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: invalid FFT step");
  g = q.geometry;
  g[2] = 0;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: singular detector map");
  EXPECT_EQ(plane(1, q.width, q.k, q.geometry, nullptr), "mp_set_plane: defocus missing");
  EXPECT_EQ(plane(0, q.width, q.k, q.geometry, q.defocus.data()), "set");
  EXPECT_EQ(lib_.Error(ctx), "");
  EXPECT_EQ(lib_.forward(ctx, 0, image.data()), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_forward: plane or wavefront not set");  // no OPD yet
  EXPECT_EQ(lib_.set_opd(ctx, nullptr), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_set_opd: invalid arguments");
  ASSERT_EQ(lib_.set_opd(ctx, p.opd.data()), 1);
  for (int32_t index : {-1, 2}) {
    EXPECT_EQ(lib_.forward(ctx, index, image.data()), 0);
    EXPECT_EQ(lib_.Error(ctx), "mp_forward: invalid arguments");
  }
  EXPECT_EQ(lib_.forward(ctx, 0, nullptr), 0);
  EXPECT_EQ(lib_.forward(ctx, 1, image.data()), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_forward: plane or wavefront not set");
  // A plane set again without defocus keeps the one it had.
  ASSERT_EQ(lib_.forward(ctx, 0, image.data()), 1) << lib_.Error(ctx);
  EXPECT_EQ(lib_.Error(ctx), "");
  const std::vector<double> first = image;
  EXPECT_EQ(plane(0, q.width, q.k, q.geometry, nullptr), "set");
  ASSERT_EQ(lib_.forward(ctx, 0, image.data()), 1);
  EXPECT_EQ(image, first);
  EXPECT_LT(RelativeError(image, Reference(p, q)), 1e-10);
  EXPECT_EQ(lib_.precision(nullptr), -1);
  lib_.destroy(ctx);
  lib_.destroy(nullptr);
}

}  // namespace
