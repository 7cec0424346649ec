// quelt-submit: sends InfluxDB line protocol to the quelt metrics server.
#include <cstdio>

#include "cmd/quelt-submit/submit.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "version/version.h"

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  quelt::version::Init();
  quelt::grpcsnappy::Register();
  quelt::submit::Options o;
  // parseArgs fills o in place and returns only an Error, so a bad option or an unreadable
  // credential file is reported under the program's name and ends with status 1 before run opens
  // any input.
  if (quelt::Error err = quelt::submit::parseArgs(o)) {
    std::fputs(quelt::Sprintf("%s: %s\n", quelt::submit::kProgramName, err.Message()).c_str(),
               stderr);
    quelt::Exit(1);
  }
  quelt::Exit(quelt::submit::run(o));
}
