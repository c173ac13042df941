// How many processors gRPC sizes itself for.
//
// gRPC 1.51 asks gpr_cpu_num_cores() (the configured processors, whatever
// the process may run on) how many threads to start: its event engine
// starts one worker per processor at once (up to 32), and its executors
// and timer shards grow with the same figure. An etcd client is one
// connection carrying one watch stream and a few reads at a time, so on a
// 15-processor machine a daemon held 15 idle event-engine threads and a
// timer thread that woke for 30 shards. Nothing in gRPC's channel
// arguments or environment sets these pools, so this file gives gRPC its
// own answer: the work needs two. Defining both functions of gRPC's
// processor module here keeps the linker from taking gRPC's (with the
// static archives) and lets these take precedence over the shared
// library's (with the shared ones).
#include <grpc/support/cpu.h>
#include <sched.h>

#include "backends/etcd/connection.h"

namespace {

constexpr unsigned kGrpcProcessors = 2;

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) { return kGrpcProcessors; }

extern "C" unsigned gpr_cpu_current_cpu(void) {
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % kGrpcProcessors;
}

namespace quillet::backends::etcd {

unsigned GrpcProcessors() { return gpr_cpu_num_cores(); }

}  // namespace quillet::backends::etcd
