// The quelt metrics server.
#include <malloc.h>

#include "cmd/quelt-zavazadira/quelt_zavazadira.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/base/process.h"
#include "version/version.h"

int main(int argc, char** argv) {
  // Each glibc malloc arena reserves 64 MiB of address space, and threads get arenas of their
  // own: under an address-space cap (a container's, ulimit -v) the daemon ran out of it at 34
  // threads and 30 MiB resident. Four arenas keep it within the cap. Before any thread starts.
  mallopt(M_ARENA_MAX, 4);
  quelt::Init(argc, argv);
  quelt::version::Init();
  quelt::grpcsnappy::Register();
  quelt::Exit(quelt::daemon::Main());
}
