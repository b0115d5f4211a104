# install.cmake — what `cmake --install` puts on a host (DESTDIR honoured).
#
# The programs go to the fixed places the daemon starts and names them by,
# so every destination is absolute and CMAKE_INSTALL_PREFIX plays no part:
#   /usr/sbin/berthd, /usr/lib/mail/surrcmd/vudeZararad, /usr/bin/berthctl
#   and /usr/bin/berthq (its queue listing under the older name),
#   the spool tree /var/spool/mailq/{data,incoming,Logs} (0770) and the
#   mailboxes directory /var/mail (2775), owned by root and group mail when
#   the install runs as root and that group exists,
#   an example /etc/mail/smtpcnfg and an /etc/mail/aliases naming root as
#   postmaster, each only when none is there yet,
#   /usr/sbin/sendmail, with /usr/bin/mailq and /usr/bin/newaliases as
#   links to it (it acts on the name it is run by),
#   the manual pages, and the systemd unit.

install(TARGETS berthd RUNTIME DESTINATION /usr/sbin)
install(TARGETS vudeZararad RUNTIME DESTINATION /usr/lib/mail/surrcmd
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS berthq berthctl RUNTIME DESTINATION /usr/bin)
install(TARGETS sendmail RUNTIME DESTINATION /usr/sbin)
install(CODE [[
  foreach(name mailq newaliases)
    set(link "$ENV{DESTDIR}/usr/bin/${name}")
    message(STATUS "Installing: ${link} -> ../sbin/sendmail")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/usr/bin")
    file(CREATE_LINK ../sbin/sendmail "${link}" SYMBOLIC)
  endforeach()
]])

install(FILES ${CMAKE_CURRENT_LIST_DIR}/man/berthctl.1 DESTINATION /usr/share/man/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/man/smtpcnfg.5 DESTINATION /usr/share/man/man5)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/man/berthd.8
              ${CMAKE_CURRENT_LIST_DIR}/man/vudeZararad.8
              ${CMAKE_CURRENT_LIST_DIR}/man/sendmail.8
        DESTINATION /usr/share/man/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/dist/berthd.service
        DESTINATION /lib/systemd/system)

# The example configuration and the aliases file are copied only when the
# host has none: an operator's edited file survives every later install.
install(CODE "set(BERTHD_EXAMPLE_FILES \"${CMAKE_CURRENT_LIST_DIR}/dist/smtpcnfg;${CMAKE_CURRENT_LIST_DIR}/dist/aliases\")")
install(CODE [[
  foreach(example ${BERTHD_EXAMPLE_FILES})
    get_filename_component(name "${example}" NAME)
    if(EXISTS "$ENV{DESTDIR}/etc/mail/${name}")
      message(STATUS "Keeping: $ENV{DESTDIR}/etc/mail/${name}")
    else()
      file(INSTALL "${example}" DESTINATION /etc/mail
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
]])

# The spool tree and the mailboxes directory. The owner is set before the
# mode, since a change of owner may clear the set-group-id bit.
install(CODE [[
  set(berthd_owner "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE berthd_uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(berthd_uid STREQUAL "0")
    execute_process(COMMAND getent group mail RESULT_VARIABLE berthd_nogroup
                    OUTPUT_QUIET ERROR_QUIET)
    if(berthd_nogroup EQUAL 0)
      set(berthd_owner "root:mail")
    endif()
  endif()
  set(berthd_rwx_group OWNER_READ OWNER_WRITE OWNER_EXECUTE
                       GROUP_READ GROUP_WRITE GROUP_EXECUTE)
  foreach(entry "var/spool/mailq/data;spool" "var/spool/mailq/incoming;spool"
                "var/spool/mailq/Logs;spool" "var/mail;mail")
    list(GET entry 0 dir)
    list(GET entry 1 kind)
    set(path "$ENV{DESTDIR}/${dir}")
    message(STATUS "Installing: ${path}")
    file(MAKE_DIRECTORY "${path}")
    if(berthd_owner)
      execute_process(COMMAND chown "${berthd_owner}" "${path}")
    endif()
    if(kind STREQUAL "mail")
      file(CHMOD "${path}" PERMISSIONS ${berthd_rwx_group} SETGID
                                       WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${path}" PERMISSIONS ${berthd_rwx_group})
    endif()
  endforeach()
]])
