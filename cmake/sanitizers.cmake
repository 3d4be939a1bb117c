# FWAGENT_SANITIZE=address builds with ASan and UBSan, =thread with TSan.
if(FWAGENT_SANITIZE STREQUAL "address")
  # vptr checks need type information that the Debian SOCI libraries do not export.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(FWAGENT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT FWAGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FWAGENT_SANITIZE must be empty, 'address' or 'thread'")
endif()
