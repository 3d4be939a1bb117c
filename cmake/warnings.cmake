# fwagent_warnings: the warning flags every target of ours links.
add_library(fwagent_warnings INTERFACE)
target_compile_options(fwagent_warnings INTERFACE
  -Wall                 # the usual set
  -Wextra               # unused parameters, sign compares, missing initialisers
  -Wpedantic            # no GNU extensions slip into the code
  -Wshadow              # a local that hides another is nearly always a slip
  -Wnon-virtual-dtor    # interfaces are deleted through base pointers
  -Woverloaded-virtual  # an overload that hides a virtual is a silent bug
  -Wcast-qual           # casting const away hides writes to shared data
  -Wformat=2            # printf-style formats are checked, also non-literal ones
  -Wimplicit-fallthrough # every switch fall-through is deliberate
  -Wmissing-declarations # free functions are either in a header or static
)
if(FWAGENT_WERROR)
  target_compile_options(fwagent_warnings INTERFACE -Werror)
endif()
