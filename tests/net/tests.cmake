# The built program's network set-up, driven from a second namespace.
if(TARGET usbdevsrv)
  foreach(c dhcp bootp ipv6 arpping discovery dhcp-unusable)
    add_test(NAME net_program_${c}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/program_network_test.sh $<TARGET_FILE:usbdevsrv> ${CMAKE_SOURCE_DIR} ${c})
    set_tests_properties(net_program_${c} PROPERTIES LABELS net TIMEOUT 180 SKIP_REGULAR_EXPRESSION "^skipped:")
  endforeach()
endif()

# Wired 802.1X of the built program against hostapd's wired driver and EAP
# server in a second namespace.
if(TARGET usbdevsrv)
  add_test(NAME net_program_dot1x
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/program_dot1x_test.sh $<TARGET_FILE:usbdevsrv> ${CMAKE_SOURCE_DIR})
  set_tests_properties(net_program_dot1x PROPERTIES LABELS net TIMEOUT 600 SKIP_REGULAR_EXPRESSION "^skipped:")
endif()
