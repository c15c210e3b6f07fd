// Model kernels in nanoseconds per call, each beside the same computation on the same arm by
// Orocos KDL (double precision, recursive solvers), measured in the same run. A summary of the
// KDL / veltor ratios is printed after the table. Each iteration takes the next of 64 random
// joint states so that no single input is measured.
#include <benchmark/benchmark.h>
#include <math.h>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "model/model.h"
#include "tests/model/kdl_arm.h"

namespace {

// Size of the pool of joint states that every loop cycles through with n = (n + 1) % kStates, so
// after 64 iterations the inputs repeat in the same order; for example, n = 63 wraps to (63 + 1) %
// 64 = 0.
constexpr size_t kStates = 64;

// Each state is stored twice with the same values: float arrays for veltor, and KDL::JntArray
// copies widened to double for KDL, so both libraries get identical inputs. g is the gravity
// vector that both the veltor gravity kernel and the KDL dynamics solvers use.
struct States {
  std::array<std::array<float, 6>, kStates> q, dq;
  std::array<float, 3> g{0.0f, 0.0f, -9.81f};
  std::vector<KDL::JntArray> kq, kdq;

  States() {
    // A fixed seed makes the 64 states identical in every run, so results from different runs
    // compare on the same inputs.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f), rate(-2.0f, 2.0f);
    for (size_t n = 0; n < kStates; ++n) {
      KDL::JntArray a(6), b(6);
      for (int i = 0; i < 6; ++i) {
        // Each float is drawn once and then widened into the KDL array, so the two copies can
        // differ only by the float rounding already in q and dq.
        a(i) = q[n][i] = angle(rng);
        b(i) = dq[n][i] = rate(rng);
      }
      kq.push_back(a);
      kdq.push_back(b);
    }
  }
};

// The function-local static builds the states on the first call, which every benchmark makes
// before its timed loop, so the random generation is never timed.
const States& states() {
  static const States s;
  return s;
}

// The chain is built once and kept for the program's life, so every solver made from the returned
// reference works on the same arm.
const KDL::Chain& chain() {
  static const KDL::Chain c = veltor::model_test::kdlArm();
  return c;
}

// The veltor arm model that every veltor kernel calls; as a namespace-scope object it is built
// before main runs any benchmark.
const veltor::Model<veltor::SkelmoreTraits> kArm;

// --- veltor kernels -------------------------------------------------------------------------

template <size_t N, class Op>
void runVeltor(benchmark::State& state, Op op) {
  // N is the number of floats the kernel writes: 16 for fk, 36 for the 6x6 Jacobians and mass
  // matrix, and 6 for joint torques. The output buffer is zeroed once and then overwritten on
  // every call.
  const States& s = states();
  std::array<float, N> out{};
  size_t n = 0;
  for (auto _ : state) {
    op(s, n, out.data());
    // DoNotOptimize on the buffer together with ClobberMemory forces the kernel's stores to
    // happen, so the compiler cannot drop a call whose result goes unread.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

void fkVeltor(benchmark::State& st) {
  runVeltor<16>(st, [](const States& s, size_t n, float* o) { kArm.fk(s.q[n].data(), o); });
}
void zeroJacobianVeltor(benchmark::State& st) {
  runVeltor<36>(st,
                [](const States& s, size_t n, float* o) { kArm.zeroJacobian(s.q[n].data(), o); });
}
void bodyJacobianVeltor(benchmark::State& st) {
  runVeltor<36>(st,
                [](const States& s, size_t n, float* o) { kArm.bodyJacobian(s.q[n].data(), o); });
}
void massVeltor(benchmark::State& st) {
  runVeltor<36>(st, [](const States& s, size_t n, float* o) { kArm.mass(s.q[n].data(), o); });
}
void gravityVeltor(benchmark::State& st) {
  runVeltor<6>(st, [](const States& s, size_t n, float* o) {
    kArm.gravity(s.q[n].data(), s.g.data(), o);
  });
}
void coriolisVeltor(benchmark::State& st) {
  runVeltor<6>(st, [](const States& s, size_t n, float* o) {
    kArm.coriolis(s.q[n].data(), s.dq[n].data(), o);
  });
}

// The floor under every kernel: six sincosf calls.
void sixSinCos(benchmark::State& state) {
  // The loop has the same shape as runVeltor and uses the same states, so this figure is directly
  // comparable with the kernels.
  const States& s = states();
  size_t n = 0;
  for (auto _ : state) {
    float sc[12];
    // sincosf writes sine then cosine, so joint i's pair sits at sc[2i] and sc[2i + 1].
    for (int i = 0; i < 6; ++i) sincosf(s.q[n][i], &sc[2 * i], &sc[2 * i + 1]);
    benchmark::DoNotOptimize(sc);
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

// --- KDL ------------------------------------------------------------------------------------

void fkKdl(benchmark::State& state) {
  const States& s = states();
  // The solver is built before the loop, so only JntToCart is timed.
  KDL::ChainFkSolverPos_recursive solver(chain());
  KDL::Frame pose;
  size_t n = 0;
  for (auto _ : state) {
    solver.JntToCart(s.kq[n], pose);
    benchmark::DoNotOptimize(pose);
    n = (n + 1) % kStates;
  }
}

void zeroJacobianKdl(benchmark::State& state) {
  const States& s = states();
  KDL::ChainJntToJacSolver solver(chain());
  // One column per joint of the six-joint chain.
  KDL::Jacobian J(6);
  size_t n = 0;
  for (auto _ : state) {
    solver.JntToJac(s.kq[n], J);
    benchmark::DoNotOptimize(J.data.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

// KDL has no body-frame Jacobian solver: the base-frame one turned by the flange rotation.
void bodyJacobianKdl(benchmark::State& state) {
  const States& s = states();
  KDL::ChainFkSolverPos_recursive fk(chain());
  KDL::ChainJntToJacSolver jac(chain());
  KDL::Frame pose;
  KDL::Jacobian J(6);
  size_t n = 0;
  for (auto _ : state) {
    fk.JntToCart(s.kq[n], pose);
    jac.JntToJac(s.kq[n], J);
    // The pose must come from the same state as J; the inverse of its rotation re-expresses the
    // base-frame columns in the flange axes. As a result, this figure includes a full FK pass as
    // well as the Jacobian.
    J.changeBase(pose.M.Inverse());
    benchmark::DoNotOptimize(J.data.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

void massKdl(benchmark::State& state) {
  const States& s = states();
  // The solver gets the same gravity as veltor's gravity kernel, widened from float to double.
  KDL::ChainDynParam dyn(chain(), KDL::Vector(s.g[0], s.g[1], s.g[2]));
  KDL::JntSpaceInertiaMatrix M(6);
  size_t n = 0;
  for (auto _ : state) {
    dyn.JntToMass(s.kq[n], M);
    benchmark::DoNotOptimize(M.data.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

void gravityKdl(benchmark::State& state) {
  const States& s = states();
  KDL::ChainDynParam dyn(chain(), KDL::Vector(s.g[0], s.g[1], s.g[2]));
  KDL::JntArray tau(6);
  size_t n = 0;
  for (auto _ : state) {
    dyn.JntToGravity(s.kq[n], tau);
    benchmark::DoNotOptimize(tau.data.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

void coriolisKdl(benchmark::State& state) {
  const States& s = states();
  KDL::ChainDynParam dyn(chain(), KDL::Vector(s.g[0], s.g[1], s.g[2]));
  KDL::JntArray tau(6);
  size_t n = 0;
  for (auto _ : state) {
    dyn.JntToCoriolis(s.kq[n], s.kdq[n], tau);
    benchmark::DoNotOptimize(tau.data.data());
    benchmark::ClobberMemory();
    n = (n + 1) % kStates;
  }
}

// Each name joined with "/veltor" or "/kdl" must equal a Name() given below, or its ratio row is
// not printed. Rows print in this order.
const char* const kOps[] = {"fk", "zeroJacobian", "bodyJacobian", "mass", "gravity", "coriolis"};

// The console table, followed by KDL's time over veltor's for every operation.
class Ratios : public veltor::bench::RatioReporter {
  void print_ratios() override {
    std::printf("\n%-14s %12s %12s %10s\n", "operation", "veltor ns", "KDL ns", "KDL/veltor");
    for (const char* op : kOps) {
      const auto v = fastest(std::string(op) + "/veltor");
      const auto k = fastest(std::string(op) + "/kdl");
      // A row is left out when either lookup comes back empty.
      if (!v || !k) continue;
      // The ratio is KDL time over veltor time; for example, 300.0 ns against 50.0 ns prints 6.0x.
      std::printf("%-14s %12.1f %12.1f %9.1fx\n", op, *v, *k, *k / *v);
    }
  }
};

}  // namespace

// This entry has no KDL pair and is not in kOps, so it appears in the table but not in the ratio
// summary.
BENCHMARK(sixSinCos)->Name("sincosf x6");
BENCHMARK(fkVeltor)->Name("fk/veltor");
BENCHMARK(fkKdl)->Name("fk/kdl");
BENCHMARK(zeroJacobianVeltor)->Name("zeroJacobian/veltor");
BENCHMARK(zeroJacobianKdl)->Name("zeroJacobian/kdl");
BENCHMARK(bodyJacobianVeltor)->Name("bodyJacobian/veltor");
BENCHMARK(bodyJacobianKdl)->Name("bodyJacobian/kdl");
BENCHMARK(massVeltor)->Name("mass/veltor");
BENCHMARK(massKdl)->Name("mass/kdl");
BENCHMARK(gravityVeltor)->Name("gravity/veltor");
BENCHMARK(gravityKdl)->Name("gravity/kdl");
BENCHMARK(coriolisVeltor)->Name("coriolis/veltor");
BENCHMARK(coriolisKdl)->Name("coriolis/kdl");

int main(int argc, char** argv) {
  // main is written out instead of using BENCHMARK_MAIN so that this reporter can be passed to
  // veltor::bench::run with the command line.
  Ratios reporter;
  return veltor::bench::run(argc, argv, reporter);
}
