#pragma once

// Running a test, or a whole program, inside fresh user, network and mount
// namespaces (`unshare -Urnm`), so that its traffic can reach nothing but
// the hosts it builds itself and its changes to /etc vanish with it.
//
// A test opens with KELTO_TEST_IN_NETNS(). Outside the namespaces that runs
// this very test again in a child of the test executable under unshare (its
// output joins the parent's, its failure fails the parent's test) and
// returns; inside, it does nothing and the body goes on.

#include <gtest/gtest.h>

#include <string>

namespace kelto::testing::netns {

enum class Entry {
  inside,       // this process runs in the namespaces: go on
  done,         // the test ran in a child; its result is recorded here
  unavailable,  // this machine gives no user and network namespaces
};

// Whether this process was started inside the namespaces by this harness.
[[nodiscard]] bool inside();

// Whether `unshare -Urnm` works here (probed once per process).
[[nodiscard]] bool available();

// Runs the current test inside the namespaces unless already there.
[[nodiscard]] Entry enter_for_current_test();

// For a program (a benchmark): outside, runs the program again with the same
// arguments inside the namespaces and gives its exit status; inside, gives
// -1 and the program goes on. 77 when namespaces are unavailable.
[[nodiscard]] int reexec_inside(int argc, char** argv);

}  // namespace kelto::testing::netns

#define KELTO_TEST_IN_NETNS()                                                                        \
  do {                                                                                               \
    switch (::kelto::testing::netns::enter_for_current_test()) {                                     \
      case ::kelto::testing::netns::Entry::inside:                                                   \
        break;                                                                                       \
      case ::kelto::testing::netns::Entry::done:                                                     \
        return;                                                                                      \
      case ::kelto::testing::netns::Entry::unavailable:                                              \
        GTEST_SKIP() << "this machine gives no user, network and mount namespaces (unshare -Urnm)"; \
    }                                                                                                \
  } while (false)
