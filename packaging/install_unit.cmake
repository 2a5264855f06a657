# Writes the systemd user unit for the prefix being installed to (DESTDIR applies as usual).
set(VANTOR_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
configure_file("${vantor_unit_in}" "${vantor_unit_out}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${vantor_unit_out}")
