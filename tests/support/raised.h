// The failure a piece of code raises, caught without logging it.
#pragma once

#include "qlog/failure.h"

#include <functional>

namespace testsupport {

inline common::Error Raised(const std::function<void()>& f) {
  common::Error err;
  qlog::Catch([&](common::Error e) {
    err = e;
    return common::Error();  // seen here, not logged
  }, f);
  return err;
}

}  // namespace testsupport
