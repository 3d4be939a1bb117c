// The main of the test programs that run the real binary. CTest registers
// their cases with FWAGENT_TEST_OWN_NETWORK=1 when they run side by side
// (as root); listing the cases (at build time) runs none and needs no
// namespace.
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* own = std::getenv("FWAGENT_TEST_OWN_NETWORK");
  if (own && std::string_view(own) == "1") {
    try {
      testsupport::EnterOwnNetwork();
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
