// The build number and source revision fixed when the program is built.
#pragma once

namespace agent {

extern const char* const kBuildNumber;
extern const char* const kRevision;

}  // namespace agent
