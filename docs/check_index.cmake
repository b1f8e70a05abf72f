# Fails when the reference documentation's main page (INDEX, the generated index.html) lacks
# the text of docs/mainpage.md or a link to one of the three classes: a main page with the
# title and the menu alone would pass Doxygen without a warning.
if(NOT EXISTS "${INDEX}")
  message(FATAL_ERROR "docs: ${INDEX} was not written")
endif()
file(READ "${INDEX}" page)
set(missing)
foreach(wanted
    "message exchange over TCP (IPv4 and IPv6) and Unix domain sockets"
    "href=\"classnorv_1_1IPCChannel.html\""
    "href=\"classnorv_1_1IPCPacketChannel.html\""
    "href=\"classnorv_1_1IPCLock.html\"")
  string(FIND "${page}" "${wanted}" at)
  if(at EQUAL -1)
    list(APPEND missing "${wanted}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "docs: the main page ${INDEX} lacks: ${missing}")
endif()
