// The quelt metrics server.
#include "cmd/quelt-zavazadira/quelt_zavazadira.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/base/process.h"
#include "version/version.h"

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  quelt::version::Init();
  quelt::grpcsnappy::Register();
  quelt::Exit(quelt::daemon::Main());
}
