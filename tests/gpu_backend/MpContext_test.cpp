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

// Drives the multi-plane context through function pointers taken from the built library and checks
// it against CPU formulas, finite differences and its own other settings. A test builds a pupil
// and its planes, creates a context, gives it the planes and a wavefront, runs forward, and may
// then run an adjoint on that same plane. The wavefront comes either from set_opd or from modes
// with coefficients. Precision and transform are chosen by environment variables set before the
// context is created. Contexts belong to the test that created them.
struct TLibrary {
  void* handle = nullptr;
  mp_create_fn create = nullptr;
  mp_destroy_fn destroy = nullptr;
  mp_set_plane_fn set_plane = nullptr;
  mp_set_opd_fn set_opd = nullptr;
  mp_forward_fn forward = nullptr;
  mp_get_precision_fn precision = nullptr;
  mp_get_last_error_fn last_error = nullptr;
  mp_adjoint_fn adjoint = nullptr;
  mp_adjoint_acc_fn adjoint_acc = nullptr;
  mp_set_modes_fn set_modes = nullptr;
  mp_set_coefficients_fn set_coefficients = nullptr;
  mp_project_fn project = nullptr;
  // If loading fails the pointers stay null, and SetUp stops the test on the null handle before
  // any is called.
  TLibrary() {
    // Kept mapped after dlclose: the library holds its Vulkan device for the
    // process, and a leak checker must still see it reachable.
    handle = dlopen(ORVO_KESTREL_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return;
    create = reinterpret_cast<mp_create_fn>(dlsym(handle, "mp_create"));
    destroy = reinterpret_cast<mp_destroy_fn>(dlsym(handle, "mp_destroy"));
    set_plane = reinterpret_cast<mp_set_plane_fn>(dlsym(handle, "mp_set_plane"));
    set_opd = reinterpret_cast<mp_set_opd_fn>(dlsym(handle, "mp_set_opd"));
    forward = reinterpret_cast<mp_forward_fn>(dlsym(handle, "mp_forward"));
    precision = reinterpret_cast<mp_get_precision_fn>(dlsym(handle, "mp_get_precision"));
    last_error = reinterpret_cast<mp_get_last_error_fn>(dlsym(handle, "mp_get_last_error"));
    adjoint = reinterpret_cast<mp_adjoint_fn>(dlsym(handle, "mp_adjoint"));
    adjoint_acc = reinterpret_cast<mp_adjoint_acc_fn>(dlsym(handle, "mp_adjoint_acc"));
    set_modes = reinterpret_cast<mp_set_modes_fn>(dlsym(handle, "mp_set_modes"));
    set_coefficients = reinterpret_cast<mp_set_coefficients_fn>(dlsym(handle, "mp_set_coefficients"));
    project = reinterpret_cast<mp_project_fn>(dlsym(handle, "mp_project"));
  }
  ~TLibrary() {
    if (handle) dlclose(handle);
  }
  // A null context reads the error of a failed create, which leaves no context to ask. The buffer
  // starts zeroed, so the result is a valid string even if nothing is written.
  std::string Error(MpContext* ctx) const {
    char text[512] = {};
    last_error(ctx, text, sizeof text);
    return text;
  }
};

// The grid is 32 x 32, so valid point indices run from 0 to 1023. It has to stay a power of two
// for this backend.
constexpr int kN = 32;
// In the unit of the OPD and defocus values, so an OPD of 550 is one full turn of phase.
constexpr double kLambda = 550.0;

// Three parallel lists with one entry for each pupil point. The index is row * 32 + column, so the
// centre (15, 16) is 16 * 32 + 15 = 527.
struct TPupil {
  std::vector<int32_t> index;
  std::vector<double> amplitude, opd;
};

// A disc of radius 7 about (15, 16) with a smooth OPD of some 100 nm.
TPupil Pupil() {
  TPupil p;
  // Going through rows and then columns gives rising indices without repeats, as the context
  // refuses duplicates.
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c) {
      const double x = c - 15.0, y = r - 16.0;
      // The edge counts as inside, which leaves 149 points.
      if (x * x + y * y > 49.0) continue;
      p.index.push_back(r * kN + c);
      // The amplitude falls slightly, from 1 at the centre to 0.99 at the edge, so it is not a
      // constant that could hide an ignored input.
      p.amplitude.push_back(1.0 - 0.01 * (x * x + y * y) / 49.0);
      p.opd.push_back(120.0 * (x * x - y * y) / 49.0 + 35.0 * x * y * y / 343.0);
    }
  return p;
}

// One detector image with k x k subsamples for each pixel. Geometry holds 15 values: 0 and 1 the
// reference position, 2 and 3 the scales, 4 and 5 cosine and sine, 6 and 7 the mirror flags, 8 the
// FFT step, 9 a factor on the result, 10 the switch for the rotation, and 11 to 14 the position
// derivatives, zero where no axis sums are tested. Defocus has one entry for each pupil point.
struct TPlane {
  int width, height, k;
  std::vector<double> geometry;
  std::vector<double> defocus;
};

// A parabola about the pupil's centre that reaches the given number of waves at the rim: 2.3 waves
// give 2.3 * 550 = 1265 at radius 7. The centre must match the one in Pupil.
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
  // The second plane carries 0.3 and 0.4 as cosine and sine with the rotation switched off, so the
  // library must ignore them. The third reaches negative spectrum positions: at u = 15 its x is 16
  // - (15 + 4.0123) = -3.0123.
  return {
      {20, 18, 2, {10.3, 9.7, 0.9, 0.95, c, s, 0, 0, 1.1, 2.5, 1, 0, 0, 0, 0}, Defocus(p, 2.3)},
      {16, 16, 1, {7.5, 8.25, 0.8, 0.8, 0.3, 0.4, 1, 0, 0.8, 1.0, 0, 0, 0, 0, 0}, Defocus(p, -3.1)},
      {16, 12, 3, {-4.0123, 6.0371, 1.0, 1.0, 0, 0, 0, 1, 1.0, 0.5, 0, 0, 0, 0, 0}, Defocus(p, 0.7)},
  };
}

// The model image of a plane, from the formulas.
std::vector<double> Reference(const TPupil& p, const TPlane& q) {
  // The complex spectrum, row by row. It is summed directly, 1024 frequencies by 149 points, so
  // the reference shares no FFT code with the library.
  std::vector<std::complex<double>> f(kN * kN);
  for (int ky = 0; ky < kN; ++ky)
    for (int kx = 0; kx < kN; ++kx) {
      std::complex<double> sum = 0;
      for (std::size_t i = 0; i < p.index.size(); ++i) {
        const int r = p.index[i] / kN, col = p.index[i] % kN;
        // Alternating the sign over the pupil moves zero frequency to bin (16, 16), which is the
        // kN / 2 the detector map below starts from.
        const double sign = (r + col) % 2 ? -1.0 : 1.0;
        // OPD and defocus add up before being turned into phase.
        const double phase = 2 * M_PI * (p.opd[i] + q.defocus[i]) / kLambda -
                             2 * M_PI * (static_cast<double>(kx) * col + static_cast<double>(ky) * r) / kN;
        sum += sign * p.amplitude[i] * std::polar(1.0, phase);
      }
      f[static_cast<std::size_t>(ky * kN + kx)] = sum;
    }
  // The spectrum is periodic. The remainder keeps the sign of x in C++, so 32 is added and the
  // remainder taken again: -4 becomes 28.
  auto power = [&](long x, long y) {
    const long xm = ((x % kN) + kN) % kN, ym = ((y % kN) + kN) % kN;
    return std::norm(f[static_cast<std::size_t>(ym * kN + xm)]);
  };
  const double* g = q.geometry.data();
  const double fx = g[6] != 0 ? -1 : 1, fy = g[7] != 0 ? -1 : 1;
  // With the rotation switched off, the stored cosine and sine are replaced by those of angle
  // zero.
  const double c = g[10] != 0 ? g[4] : 1, s = g[10] != 0 ? g[5] : 0;
  std::vector<double> model;
  for (int y = 0; y < q.height; ++y)
    for (int x = 0; x < q.width; ++x) {
      double sum = 0;
      for (int sy = 0; sy < q.k; ++sy)
        for (int sx = 0; sx < q.k; ++sx) {
          // Subsample centres in pixel units, with whole numbers at pixel centres: for k = 2,
          // pixel 0 is sampled at -0.25 and 0.25.
          const double u = (x * q.k + sx + 0.5) / q.k - 0.5, v = (y * q.k + sy + 0.5) / q.k - 0.5;
          const double P = fx * g[2] * (u - g[0]), Q = fy * g[3] * (v - g[1]);
          // The offset from the reference position is scaled and mirrored, rotated, divided by the
          // FFT step, and taken off the centre. At the reference position itself this gives bin
          // (16, 16).
          const double X = kN / 2.0 - (c * P - s * Q) / g[8], Y = kN / 2.0 - (s * P + c * Q) / g[8];
          // Floor and not truncation, so the weights stay between 0 and 1 for negative positions:
          // -3.0123 gives bin -4 and weight 0.9877 for its right neighbour.
          const double ix = std::floor(X), iy = std::floor(Y), ax = X - ix, ay = Y - iy;
          const long i = static_cast<long>(ix), j = static_cast<long>(iy);
          // Interpolates the power and not the complex field, which would give other values
          // between bins.
          sum += (1 - ay) * ((1 - ax) * power(i, j) + ax * power(i + 1, j)) +
                 ay * ((1 - ax) * power(i, j + 1) + ax * power(i + 1, j + 1));
        }
      // The mean over the subsamples, so k changes the sampling but not the brightness.
      model.push_back(g[9] * sum / (q.k * q.k));
    }
  return model;
}

// Largest difference divided by the largest wanted magnitude. Pixels near zero are thus judged
// against the peak and not against themselves. It needs at least as many values in got as in want,
// and a want that is not all zero.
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
  // All planes are set before the first forward, so a plane overwriting another's data would show.
  // The flag ends both loops at the first failure, which leaves that call's error as the last one.
  bool ok = lib.set_opd(ctx, p.opd.data());
  for (std::size_t k = 0; k < planes.size() && ok; ++k)
    ok = lib.set_plane(ctx, static_cast<int32_t>(k), planes[k].width, planes[k].height, planes[k].k,
                       planes[k].geometry.data(), planes[k].defocus.data());
  for (std::size_t k = 0; k < planes.size() && ok; ++k) {
    // The model cannot be negative here, so pixels the library left unwritten stand out as -1.
    out.emplace_back(static_cast<std::size_t>(planes[k].width * planes[k].height), -1.0);
    ok = lib.forward(ctx, static_cast<int32_t>(k), out.back().data());
  }
  if (!ok) {
    // Read before the context is destroyed, because the text belongs to it. The list is emptied so
    // that callers notice the failure by its size.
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
    // Also clears the precision and FFT variables a previous test may have left, so tests set
    // theirs after this.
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
    // A value the call does not return in these tests: 0 means FP64, 1 FP32 and -1 no context.
    int32_t code = -2;
    const auto models = ForwardAll(lib_, p, planes, why, &code);
    ASSERT_EQ(models.size(), planes.size()) << why;
    EXPECT_EQ(code, precision[2] == '3' ? 1 : 0);
    // The third character tells "fp32" from "fp64"; single precision gets a tolerance 100000 times
    // wider.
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
  // SetUp cleared this variable, so the first run used the default transform; the context created
  // next takes the full one.
  setenv("RODDIER_VULKAN_FFT", "global", 1);
  const auto full = ForwardAll(lib_, p, planes, why);
  ASSERT_EQ(full.size(), planes.size()) << why;
  // Much tighter than the comparison with the reference, because both runs evaluate the same model
  // in double and differ just in the transform.
  for (std::size_t k = 0; k < planes.size(); ++k) EXPECT_LT(RelativeError(pruned[k], full[k]), 1e-12) << k;
}

TEST_F(MpContextTest, EveryTextOfTheContextAndItsPlanes) {
  const TPupil p = Pupil();
  const int32_t count = static_cast<int32_t>(p.index.size());
  // The index list is taken by value so that each case can pass an altered one. A failed create is
  // asked for its text through the null context, and destroying the null result is allowed.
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
  // 24 is large enough but no power of two, so it gets a text of its own.
  EXPECT_EQ(create(24, p.index, kLambda), "mp_create: Vulkan backend supports power-of-two FFT grids only");
  std::vector<int32_t> bad = p.index;
  // 32 * 32 = 1024 is one past the last valid index.
  bad.back() = kN * kN;
  EXPECT_EQ(create(kN, bad, kLambda), "mp_create: grid index out of range");
  // In range again, but now equal to the first entry.
  bad.back() = bad.front();
  EXPECT_EQ(create(kN, bad, kLambda), "mp_create: duplicate grid index");
  EXPECT_EQ(create(kN, p.index, kLambda), "created");
  // A successful create clears the text of the failures before it.
  EXPECT_EQ(lib_.Error(nullptr), "");

  MpContext* ctx = lib_.create(kN, count, p.index.data(), p.amplitude.data(), 2, kLambda);
  ASSERT_NE(ctx, nullptr);
  const std::vector<TPlane> planes = Planes(p);
  const TPlane& q = planes[0];
  std::vector<double> image(static_cast<std::size_t>(q.width * q.height));
  // Returns the text of a refused call, or "set", so each case is one comparison.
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
  // Entry 12 is a derivative that the forward model does not use; it must be finite all the same.
  std::vector<double> g = q.geometry;
  g[12] = NAN;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: non-finite geometry");
  g = q.geometry;
  // The detector map divides by this entry.
  g[8] = 0;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: invalid FFT step");
  g = q.geometry;
  // A zero scale in x would put all columns of the detector on one line of the spectrum.
  g[2] = 0;
  EXPECT_EQ(plane(0, q.width, q.k, g, q.defocus.data()), "mp_set_plane: singular detector map");
  // The first setting of a plane needs its defocus. Plane 1 therefore stays unset, which the later
  // forward on it relies on.
  EXPECT_EQ(plane(1, q.width, q.k, q.geometry, nullptr), "mp_set_plane: defocus missing");
  EXPECT_EQ(plane(0, q.width, q.k, q.geometry, q.defocus.data()), "set");
  EXPECT_EQ(lib_.Error(ctx), "");
  EXPECT_EQ(lib_.forward(ctx, 0, image.data()), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_forward: plane or wavefront not set");  // no OPD yet
  EXPECT_EQ(lib_.set_opd(ctx, nullptr), 0);
  EXPECT_EQ(lib_.Error(ctx), "mp_set_opd: invalid arguments");
  ASSERT_EQ(lib_.set_opd(ctx, p.opd.data()), 1);
  // One below and one past the two planes of this context.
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
  // Exact equality: the same inputs take the same path, so even a last-bit difference would mean
  // the kept defocus had changed.
  EXPECT_EQ(image, first);
  EXPECT_LT(RelativeError(image, Reference(p, q)), 1e-10);
  EXPECT_EQ(lib_.precision(nullptr), -1);
  lib_.destroy(ctx);
  lib_.destroy(nullptr);
}

// ---- Adjoint and modes -------------------------------------------------------

// The planes with their position derivatives: parameter 1 moves the
// detector position x (value 0), parameter 2 the position y (value 1).
std::vector<TPlane> PlanesWithDerivatives(const TPupil& p) {
  std::vector<TPlane> planes = Planes(p);
  for (TPlane& q : planes) {
    double* g = q.geometry.data();
    const double fx = g[6] != 0 ? -1 : 1, fy = g[7] != 0 ? -1 : 1;
    const double c = g[10] != 0 ? g[4] : 1, s = g[10] != 0 ? g[5] : 0;
    // From the map in Reference, x = 16 - (c * P - s * Q) / g[8] with P = fx * g[2] * (u - g[0]),
    // so moving g[0] changes x by c * fx * g[2] / g[8]. For the rotated plane this is 0.866 * 0.9
    // / 1.1, about 0.709. Entries 11 and 12 are the changes of x and y with g[0], entries 13 and
    // 14 those with g[1].
    g[11] = c * fx * g[2] / g[8];
    g[12] = s * fx * g[2] / g[8];
    g[13] = -s * fy * g[3] / g[8];
    g[14] = c * fy * g[3] / g[8];
  }
  return planes;
}

// Repeatable weights between -0.7 and 1.3, of both signs and without symmetry, so errors in sign
// or pixel order do not cancel. The seed gives each plane its own pattern.
std::vector<double> PixelWeights(std::size_t count, double seed) {
  std::vector<double> w(count);
  for (std::size_t i = 0; i < count; ++i) w[i] = std::sin(seed + 1.7 * static_cast<double>(i)) + 0.3;
  return w;
}

// S = sum of dI x model for the plane with the given OPD and geometry.
double Objective(const TLibrary& lib, MpContext* ctx, int32_t plane, const TPlane& q, const std::vector<double>& opd,
                 const std::vector<double>& dI) {
  std::vector<double> model(dI.size());
  // The null defocus keeps the one given in Create, so the plane must have been set there first.
  // The geometry passed here stays in the context after the call.
  EXPECT_EQ(lib.set_plane(ctx, plane, q.width, q.height, q.k, q.geometry.data(), nullptr), 1) << lib.Error(ctx);
  EXPECT_EQ(lib.set_opd(ctx, opd.data()), 1);
  EXPECT_EQ(lib.forward(ctx, plane, model.data()), 1) << lib.Error(ctx);
  double s = 0;
  for (std::size_t i = 0; i < dI.size(); ++i) s += dI[i] * model[i];
  return s;
}

// Returns a context with every plane set, defocus included, or null after recording a failure. The
// caller checks for null and destroys the context.
MpContext* Create(const TLibrary& lib, const TPupil& p, const std::vector<TPlane>& planes) {
  MpContext* ctx = lib.create(kN, static_cast<int32_t>(p.index.size()), p.index.data(), p.amplitude.data(),
                              static_cast<int32_t>(planes.size()), kLambda);
  EXPECT_NE(ctx, nullptr) << lib.Error(nullptr);
  if (!ctx) return nullptr;
  for (std::size_t k = 0; k < planes.size(); ++k)
    EXPECT_EQ(lib.set_plane(ctx, static_cast<int32_t>(k), planes[k].width, planes[k].height, planes[k].k,
                            planes[k].geometry.data(), planes[k].defocus.data()),
              1);
  return ctx;
}

// The gradient of the weighted sum with respect to each point's OPD, and its two derivatives with
// respect to the detector position.
struct TAdjoint {
  std::vector<double> grad;
  double axis[2] = {0, 0};
};

TAdjoint Adjoint(const TLibrary& lib, MpContext* ctx, int32_t plane, const TPlane& q, const std::vector<double>& opd,
                 const std::vector<double>& dI) {
  TAdjoint a;
  // Starts at zero because the library adds to what the caller passes.
  a.grad.assign(opd.size(), 0.0);
  std::vector<double> model(dI.size());
  EXPECT_EQ(lib.set_opd(ctx, opd.data()), 1);
  EXPECT_EQ(lib.set_plane(ctx, plane, q.width, q.height, q.k, q.geometry.data(), nullptr), 1);
  // The adjoint works on the plane propagated last, so this call must come directly before it,
  // with the wavefront and geometry already set.
  EXPECT_EQ(lib.forward(ctx, plane, model.data()), 1) << lib.Error(ctx);
  EXPECT_EQ(lib.adjoint(ctx, plane, dI.data(), a.grad.data(), a.axis), 1) << lib.Error(ctx);
  return a;
}

// The weighted sum of the model is taken a small step to either side, and half the difference over
// the step must match the adjoint. This checks the derivative against the forward model alone.
TEST_F(MpContextTest, GradientAndAxisSumsMatchFiniteDifferences) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TPupil p = Pupil();
  const std::vector<TPlane> planes = PlanesWithDerivatives(p);
  MpContext* ctx = Create(lib_, p, planes);
  ASSERT_NE(ctx, nullptr);
  for (int32_t k = 0; k < static_cast<int32_t>(planes.size()); ++k) {
    SCOPED_TRACE("plane " + std::to_string(k));
    const TPlane& q = planes[static_cast<std::size_t>(k)];
    const std::vector<double> dI = PixelWeights(static_cast<std::size_t>(q.width * q.height), k);
    const TAdjoint a = Adjoint(lib_, ctx, k, q, p.opd, dI);
    double top = 0;
    for (double g : a.grad) top = std::max(top, std::abs(g));
    ASSERT_GT(top, 0.0);
    // Every 17th point, 9 of the 149, as each costs two forward runs.
    for (std::size_t i = 0; i < p.opd.size(); i += 17) {
      std::vector<double> plus = p.opd, minus = p.opd;
      plus[i] += 1e-3;
      minus[i] -= 1e-3;
      const double fd = (Objective(lib_, ctx, k, q, plus, dI) - Objective(lib_, ctx, k, q, minus, dI)) / 2e-3;
      // Measured against the largest gradient, since at points with a small one the difference of
      // two nearly equal sums is mostly rounding.
      EXPECT_NEAR(a.grad[i], fd, 1e-6 * top) << "point " << i;
    }
    for (int j = 0; j < 2; ++j) {
      TPlane moved = q;
      // Up by 1e-5 here and down by 2e-5 below, which ends 1e-5 under the start; the two positions
      // are 2e-5 apart.
      moved.geometry[static_cast<std::size_t>(j)] += 1e-5;
      const double up = Objective(lib_, ctx, k, moved, p.opd, dI);
      moved.geometry[static_cast<std::size_t>(j)] -= 2e-5;
      const double down = Objective(lib_, ctx, k, moved, p.opd, dI);
      const double fd = (up - down) / 2e-5;
      // The second term keeps the tolerance from vanishing where the derivative is close to zero.
      EXPECT_NEAR(a.axis[j], fd, 1e-6 * std::max(std::abs(fd), 1e-3 * top)) << "axis " << j;
    }
  }
  // The gradient is added to what the caller holds; zero weights give zeros.
  const TPlane& q = planes[0];
  std::vector<double> model(static_cast<std::size_t>(q.width * q.height));
  std::vector<double> grad(p.opd.size(), 1.5);
  const std::vector<double> zeros(model.size(), 0.0);
  double axis[2] = {7, 7};
  // The difference steps left plane 0 with a shifted geometry, so it is set back first.
  ASSERT_EQ(lib_.set_plane(ctx, 0, q.width, q.height, q.k, q.geometry.data(), nullptr), 1);
  ASSERT_EQ(lib_.set_opd(ctx, p.opd.data()), 1);
  ASSERT_EQ(lib_.forward(ctx, 0, model.data()), 1);
  ASSERT_EQ(lib_.adjoint(ctx, 0, zeros.data(), grad.data(), axis), 1);
  // The gradient still holds the caller's 1.5, whereas the axis sums are overwritten: their 7
  // becomes 0.
  EXPECT_EQ(grad, std::vector<double>(p.opd.size(), 1.5));
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[1], 0.0);
  lib_.destroy(ctx);
}

TEST_F(MpContextTest, AdjointRoadsAndPrecisionsAgree) {
  const TPupil p = Pupil();
  const std::vector<TPlane> planes = PlanesWithDerivatives(p);
  auto run = [&](const char* precision, bool global) {
    // Both variables are settled before the context is created, and the FFT one is removed
    // explicitly so that an earlier run does not carry over.
    setenv("RODDIER_GPU_PRECISION", precision, 1);
    if (global)
      setenv("RODDIER_VULKAN_FFT", "global", 1);
    else
      unsetenv("RODDIER_VULKAN_FFT");
    std::vector<TAdjoint> out;
    MpContext* ctx = Create(lib_, p, planes);
    // The empty list fails the size checks below before anything indexes it.
    if (!ctx) return out;
    for (int32_t k = 0; k < 3; ++k) {
      const TPlane& q = planes[static_cast<std::size_t>(k)];
      out.push_back(Adjoint(lib_, ctx, k, q, p.opd, PixelWeights(static_cast<std::size_t>(q.width * q.height), k)));
    }
    lib_.destroy(ctx);
    return out;
  };
  const auto pruned = run("fp64", false), full = run("fp64", true), single = run("fp32", false);
  ASSERT_EQ(pruned.size(), 3u);
  ASSERT_EQ(full.size(), 3u);
  ASSERT_EQ(single.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_LT(RelativeError(pruned[k].grad, full[k].grad), 1e-12) << k;
    EXPECT_LT(RelativeError(single[k].grad, pruned[k].grad), 1e-4) << k;
    EXPECT_NEAR(pruned[k].axis[0], full[k].axis[0], 1e-10 * std::abs(full[k].axis[0]));
    // The fixed 1e-6 covers an axis sum near zero, where a purely relative tolerance would be too
    // strict for single precision.
    EXPECT_NEAR(single[k].axis[1], pruned[k].axis[1], 1e-4 * std::abs(pruned[k].axis[1]) + 1e-6);
  }
}

// Two planes are accumulated inside the context with weights 1 and 0.5, then projected on the
// modes once. The result must equal the projection of the separately computed gradients, summed by
// hand with the same weights.
TEST_F(MpContextTest, AccumulateThenProjectIsTheProjectionOfTheSum) {
  for (const char* precision : {"fp64", "fp32"}) {
    SCOPED_TRACE(precision);
    setenv("RODDIER_GPU_PRECISION", precision, 1);
    const double tolerance = precision[2] == '3' ? 1e-5 : 1e-10;
    const TPupil p = Pupil();
    const std::vector<TPlane> planes = PlanesWithDerivatives(p);
    MpContext* ctx = Create(lib_, p, planes);
    ASSERT_NE(ctx, nullptr);
    const std::size_t points = p.index.size();
    const int32_t modes = 4;
    // Stored mode after mode: point i of mode m is at m * points + i, so with 149 points mode 1
    // starts at 149.
    std::vector<double> basis(points * modes);
    for (std::size_t i = 0; i < basis.size(); ++i) basis[i] = std::cos(0.37 * static_cast<double>(i)) * 40.0;
    const std::vector<double> coef{0.5, 0.0, -1.25, 2.0};
    ASSERT_EQ(lib_.set_modes(ctx, modes, basis.data()), 1) << lib_.Error(ctx);
    // The second argument scales all coefficients: mode 0 contributes 3 * 0.5 = 1.5 times its
    // shape and mode 2 contributes -3.75 times. Modes have to be set first.
    ASSERT_EQ(lib_.set_coefficients(ctx, coef.data(), 3.0), 1) << lib_.Error(ctx);
    std::vector<double> opd(points, 0.0);
    // The same wavefront worked out on the CPU, to be passed through set_opd further down.
    for (std::size_t i = 0; i < points; ++i)
      for (int m = 0; m < modes; ++m) opd[i] += 3.0 * coef[static_cast<std::size_t>(m)] * basis[m * points + i];

    // The OPD from the coefficients forwards like the same OPD set directly.
    const TPlane& q0 = planes[0];
    const TPlane& q1 = planes[1];
    const std::vector<double> dI0 = PixelWeights(static_cast<std::size_t>(q0.width * q0.height), 0.5);
    const std::vector<double> dI1 = PixelWeights(static_cast<std::size_t>(q1.width * q1.height), 2.5);
    std::vector<double> model0(dI0.size()), model1(dI1.size());
    double axis[2];
    // No set_opd has been called: the coefficients alone supply the wavefront.
    ASSERT_EQ(lib_.forward(ctx, 0, model0.data()), 1);
    // The gradient stays in the context, scaled by the last argument; just the axis sums come
    // back. It has to follow the forward of its own plane, so the two planes cannot be propagated
    // first and accumulated afterwards.
    ASSERT_EQ(lib_.adjoint_acc(ctx, 0, dI0.data(), axis, 1.0), 1) << lib_.Error(ctx);
    ASSERT_EQ(lib_.forward(ctx, 1, model1.data()), 1);
    ASSERT_EQ(lib_.adjoint_acc(ctx, 1, dI1.data(), axis, 0.5), 1);
    std::vector<double> projected(modes, -1.0);
    ASSERT_EQ(lib_.project(ctx, projected.data()), 1) << lib_.Error(ctx);

    // This sets the OPD directly and so replaces the one from the coefficients. The forward below
    // therefore gives the image to compare with model0.
    const TAdjoint a0 = Adjoint(lib_, ctx, 0, q0, opd, dI0);
    EXPECT_LT(RelativeError(std::vector<double>(model0), [&] {
                std::vector<double> m(dI0.size());
                lib_.forward(ctx, 0, m.data());
                return m;
              }()),
              tolerance);
    const TAdjoint a1 = Adjoint(lib_, ctx, 1, q1, opd, dI1);
    std::vector<double> want(modes, 0.0);
    for (int m = 0; m < modes; ++m)
      for (std::size_t i = 0; i < points; ++i)
        want[static_cast<std::size_t>(m)] += (a0.grad[i] + 0.5 * a1.grad[i]) * basis[m * points + i];
    EXPECT_LT(RelativeError(projected, want), tolerance);
    // The first projection emptied the accumulator, so a second gives exact zeros. It also shows
    // that the plain adjoints run in between did not add to it.
    ASSERT_EQ(lib_.project(ctx, projected.data()), 1);
    EXPECT_EQ(projected, std::vector<double>(modes, 0.0));
    lib_.destroy(ctx);
  }
}

TEST_F(MpContextTest, ModeLimitsAndAdjointTexts) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TPupil p = Pupil();
  const std::vector<TPlane> planes = PlanesWithDerivatives(p);
  MpContext* ctx = Create(lib_, p, planes);
  ASSERT_NE(ctx, nullptr);
  const TPlane& q = planes[0];
  // Sized for plane 0 with 20 * 18 = 360 pixels, which also covers the 16 * 16 = 256 of plane 1
  // used below.
  std::vector<double> dI(static_cast<std::size_t>(q.width * q.height), 1.0), model(dI.size());
  std::vector<double> grad(p.index.size()), coef(4096, 0.0), out(4096);
  // Room for 4097 modes, so the refusal of that count rests on the limit and not on a short array.
  std::vector<double> basis(p.index.size() * 4097, 0.01);
  double axis[2];
  // Must be given the result of the call just made, because it reads the context's last error.
  auto text = [&](int32_t result) { return result ? std::string("done") : lib_.Error(ctx); };
  EXPECT_EQ(text(lib_.adjoint_acc(ctx, 0, dI.data(), axis, 1.0)), "mp_adjoint_acc: invalid arguments or no modes");
  EXPECT_EQ(text(lib_.set_coefficients(ctx, coef.data(), 1.0)), "mp_set_coefficients: invalid arguments or no modes");
  EXPECT_EQ(text(lib_.project(ctx, out.data())), "mp_project: invalid arguments or no modes");
  EXPECT_EQ(text(lib_.set_modes(ctx, 0, basis.data())), "mp_set_modes: invalid arguments");
  EXPECT_EQ(text(lib_.set_modes(ctx, 4097, basis.data())), "mp_set_modes: invalid arguments");
  EXPECT_EQ(text(lib_.set_modes(ctx, 2, nullptr)), "mp_set_modes: invalid arguments");
  EXPECT_EQ(text(lib_.set_modes(ctx, 4096, basis.data())), "done");
  // Nothing has been accumulated since the modes were set, so the projection is allowed and gives
  // zeros.
  EXPECT_EQ(text(lib_.project(ctx, out.data())), "done");
  EXPECT_EQ(out, std::vector<double>(4096, 0.0));
  EXPECT_EQ(text(lib_.set_coefficients(ctx, coef.data(), 1.0)), "done");

  // Having a wavefront is not enough; no plane has been propagated yet.
  EXPECT_EQ(text(lib_.adjoint(ctx, 0, dI.data(), grad.data(), axis)), "mp_adjoint: the plane was not propagated last");
  ASSERT_EQ(lib_.forward(ctx, 0, model.data()), 1);
  ASSERT_EQ(lib_.forward(ctx, 1, model.data()), 1);
  // The forward of plane 1 took the place of plane 0's, so the earlier propagation no longer
  // counts.
  EXPECT_EQ(text(lib_.adjoint(ctx, 0, dI.data(), grad.data(), axis)), "mp_adjoint: the plane was not propagated last");
  // An index outside the three planes is reported as such, ahead of the check on which plane ran
  // last.
  EXPECT_EQ(text(lib_.adjoint(ctx, -1, dI.data(), grad.data(), axis)), "mp_adjoint: invalid arguments");
  EXPECT_EQ(text(lib_.adjoint(ctx, 3, dI.data(), grad.data(), axis)), "mp_adjoint: invalid arguments");
  EXPECT_EQ(text(lib_.adjoint(ctx, 1, dI.data(), nullptr, axis)), "mp_adjoint: invalid arguments");
  EXPECT_EQ(text(lib_.adjoint_acc(ctx, 1, nullptr, axis, 1.0)), "mp_adjoint_acc: invalid arguments or no modes");
  // The refused calls before this left the propagated state of plane 1 intact, so its adjoint
  // still works, and its success clears the error text.
  EXPECT_EQ(text(lib_.adjoint(ctx, 1, dI.data(), grad.data(), axis)), "done");
  EXPECT_EQ(lib_.Error(ctx), "");
  lib_.destroy(ctx);
}

}  // namespace
