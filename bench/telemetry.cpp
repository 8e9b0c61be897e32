// The registration with the telemetry service answered by a hostile reply of
// 1.5 GiB, announced by its length (the rest held back) or sent chunked with
// no length, against the loopback telemetry mock over HTTPS. Counters: the
// memory the call held above what was resident when it began, and whether it
// ended with the size refusal.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "telemetry/api.hpp"
#include "telemetry_mock.hpp"
#include "test_pki.hpp"

using namespace vq;

namespace {

void BM_telemetry_register_1_5_GiB_reply(benchmark::State& state) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  mocks::TelemetryMock mock{mocks::test_pki()};
  mocks::TelemetryReply reply{201, R"({"install_id":"inst-x","token":"tok-x"})"};
  reply.filler = std::uint64_t{3} << 29;
  reply.held = state.range(0) == 0;
  mock.script(std::string(telemetry::kRegisterPath), reply);
  const auto config = mock.config();
  const telemetry::SharedValues shared{"0.1.48", "linux", "x86_64", "ana@pc", "Debian 12"};
  bool refused = true;
  double peak = 0;
  for (auto _ : state) {
    peak = bench::peak_above_now_mib([&] {
      auto r = telemetry::telemetry_register(config, shared);
      refused = refused && !r && r.error().display().ends_with("(el máximo es 16 KiB)");
    });
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["call_peak_above_mib"] = peak;
}
BENCHMARK(BM_telemetry_register_1_5_GiB_reply)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
