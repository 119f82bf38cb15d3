// The vet's children start with no signal blocked although the vet's own threads block the stop signals,
// so the SIGTERM of a time limit or of an interrupted vet reaches them.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "vet_process.h"

namespace {

using zmxsim::vet::SpawnCapture;

TEST(VetProcess, ChildrenStartWithNoSignalBlocked) {
  std::string blocked;
  int status = -1;
  // In a thread of its own, as the vet's jobs run, with the stop signals blocked as the vet blocks them.
  std::thread job([&] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    status = SpawnCapture({"/bin/grep", "^SigBlk:", "/proc/self/status"}, &blocked);
  });
  job.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\n");
}

}  // namespace
