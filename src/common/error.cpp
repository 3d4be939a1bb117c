/*
 * Builds plain text errors and reads their text; none answers with a never-destroyed empty string,
 * so the returned reference stays valid.
 */
#include "common/error.h"

namespace common {

const std::string& Error::message() const {
  static const std::string* const kEmpty = new std::string();
  return value_ ? value_->message() : *kEmpty;
}

Error NewError(std::string message) {
  return Error(std::make_shared<const ErrorValue>(std::move(message)));
}

}  // namespace common
