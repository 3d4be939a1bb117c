# The version line carries a build number and the short source revision,
# both fixed when the program is built.
set(FWAGENT_BUILD "0" CACHE STRING "Build number printed by -version")
set(FWAGENT_REVISION "" CACHE STRING "Source revision printed by -version (taken from git when empty)")
