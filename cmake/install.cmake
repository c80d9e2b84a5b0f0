# Install rules: `cmake --install` (or `ninja install` with DESTDIR) gives the tree the Debian
# packages take as it is. Programs, manual pages, systemd units, the system user, shell completion,
# a configuration example and the empty /etc/kestle-radio.
include(GNUInstallDirs)

install(TARGETS kestle-radio nibwork-hotkey nibwork-battery radiosim radioctl modemd-standin
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# systemd's own directories when it says where they are (Debian 12: /lib/systemd/...).
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(systemd_system_dir systemd systemdsystemunitdir)
  pkg_get_variable(systemd_user_dir systemd systemduserunitdir)
  pkg_get_variable(systemd_sysusers_dir systemd sysusersdir)
endif()
foreach(dir system_dir:systemd/system user_dir:systemd/user sysusers_dir:sysusers.d)
  string(REPLACE ":" ";" pair ${dir})
  list(GET pair 0 var)
  list(GET pair 1 fallback)
  if(NOT systemd_${var})
    set(systemd_${var} ${CMAKE_INSTALL_PREFIX}/lib/${fallback})
  endif()
endforeach()
set(KESTLE_SYSTEMD_SYSTEM_DIR ${systemd_system_dir} CACHE PATH "systemd system unit directory")
set(KESTLE_SYSTEMD_USER_DIR ${systemd_user_dir} CACHE PATH "systemd user unit directory")
set(KESTLE_SYSUSERS_DIR ${systemd_sysusers_dir} CACHE PATH "systemd-sysusers directory")

# The units name the installed programs and the configuration folder.
set(unit_src ${CMAKE_SOURCE_DIR}/packaging/systemd)
set(unit_out ${CMAKE_BINARY_DIR}/packaging/systemd)
foreach(unit kestle-radio@.service kestle-radio-native@.service nibwork-hotkey.service kestle-radio-gui.service)
  configure_file(${unit_src}/${unit}.in ${unit_out}/${unit} @ONLY)
endforeach()
install(FILES ${unit_out}/kestle-radio@.service ${unit_out}/kestle-radio-native@.service
              ${unit_out}/nibwork-hotkey.service
        DESTINATION ${KESTLE_SYSTEMD_SYSTEM_DIR})
install(FILES ${unit_out}/kestle-radio-gui.service DESTINATION ${KESTLE_SYSTEMD_USER_DIR})
install(FILES ${unit_src}/kestle-radio.sysusers DESTINATION ${KESTLE_SYSUSERS_DIR} RENAME kestle-radio.conf)

# Manual pages, from their scdoc sources in docs/man; tidy.awk drops the empty paragraphs scdoc
# leaves, so that mandoc -T lint finds nothing.
find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc is missing: run scripts/setup.sh")
endif()
file(GLOB man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.scd)
set(man_pages)
set(tidy ${CMAKE_SOURCE_DIR}/docs/man/tidy.awk)
foreach(src ${man_sources})
  get_filename_component(page ${src} NAME_WLE)  # kestle-radio.1
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$3.raw\" && awk -f \"$2\" \"$3.raw\" > \"$3\"" ${SCDOC} ${src} ${tidy} ${out}
    DEPENDS ${src} ${tidy} VERBATIM)
  list(APPEND man_pages ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
add_custom_target(man ALL DEPENDS ${man_pages})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/kestle-radio
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/node.example.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestle-radio/examples)
# The administrator's configurations; the package owns only the folder.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestle-radio)
