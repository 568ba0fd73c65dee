# The program storm tests drive the USB server through the client library of tools/.
if(TARGET notify_tests)
  target_link_libraries(notify_tests PRIVATE usbclientlib)
  # The mail peer tests connect through TLS with the device's own pair.
  target_sources(notify_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../runtime/support/tls_support.cpp)
endif()
