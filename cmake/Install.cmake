# The daemon's data directory and the service's command line are fixed, so these places are too. DESTDIR stages them.
set(home /opt/kavex/wardline)
install(TARGETS lvpyxagent DESTINATION ${home}/bin)
install(FILES packaging/PYX_ServiceProfile.example.xml ${PROJECT_BINARY_DIR}/packaging/ipfix-elements.xml
        DESTINATION ${home}/share)
install(FILES packaging/lvpyxagent.service DESTINATION /usr/local/lib/systemd/system)
