# Run by `cmake --install` (and by cpack): installs the systemd user units for the prefix this
# install really uses, which `--prefix` may have changed since the configure step.
#
# In: TAVREL_UNITS_SOURCE_DIR (the units' templates), TAVREL_UNITS_WORK_DIR (where the written
# service is kept before it is installed), TAVREL_UNITS_BINDIR (CMAKE_INSTALL_BINDIR, relative to
# the prefix or absolute), and CMAKE_INSTALL_PREFIX and $ENV{DESTDIR} as the install has them.

# systemd starts only an absolute path; a relative --prefix is the install's own folder's.
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH prefix NORMALIZE)
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# The one folder of a distribution's own units is /usr's; every other prefix (a home folder's
# ~/.local, /usr/local, /opt/x) has its units where the user's systemd looks for that prefix's
# data: $XDG_DATA_HOME/systemd/user and $XDG_DATA_DIRS/systemd/user.
if(prefix STREQUAL "/usr")
  set(units_dir "/usr/lib/systemd/user")
else()
  set(units_dir "${prefix}/share/systemd/user")
endif()

if(IS_ABSOLUTE "${TAVREL_UNITS_BINDIR}")
  set(program "${TAVREL_UNITS_BINDIR}/tavrel")
else()
  set(program "${prefix}/${TAVREL_UNITS_BINDIR}/tavrel")
endif()
cmake_path(NORMAL_PATH program)

# ExecStart's first word as systemd reads it: "%" starts a specifier and "\" an escape, and a
# path with a blank or a quote must be quoted.
string(REPLACE "\\" "\\\\" exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t\"']")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  set(exec "\"${exec}\"")
endif()

file(READ "${TAVREL_UNITS_SOURCE_DIR}/tavrel@.service" service)
string(REPLACE "@EXEC_START_PROGRAM@" "${exec}" service "${service}")
if(service MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "tavrel@.service: a placeholder is left unfilled: ${CMAKE_MATCH_0}")
endif()
# A folder per prefix: two installs from one build to two prefixes never mix their services.
string(MD5 prefix_key "$ENV{DESTDIR}|${prefix}")
set(written "${TAVREL_UNITS_WORK_DIR}/${prefix_key}/tavrel@.service")
file(WRITE "${written}" "${service}")

# file(INSTALL) puts $DESTDIR in front and lists the files in the install manifest.
file(INSTALL DESTINATION "${units_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${written}" "${TAVREL_UNITS_SOURCE_DIR}/tavrel@.timer")
