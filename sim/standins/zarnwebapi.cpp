// /usr/zarn/bin/zarnwebapi "--exec" "api=NAME" "method=NAME" "version=N" [KEY=VALUE...]: prints the
// web API's JSON answer. faults/zarnwebapi: "kpti=true|false" (the SpectreMeltdown setting),
// "allow_upgrade=true|false", or "answer=TEXT" to print TEXT as it is instead.
#include <cstdio>
#include <string>
#include <vector>

#include "cluster.h"
#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("zarnwebapi", argc, argv);
  int status = 0;
  std::string json = standin::WebApiAnswer(std::vector<std::string>(argv + 1, argv + argc),
                                           standin::PlanKeys("zarnwebapi"), &status);
  std::printf("%s\n", json.c_str());
  return status;
}
