# The change logs of the packages, made from CHANGELOG.md, which holds one
# entry per release, newest first:
#
#   ## 1.0.0 - 2026-12-13
#
#   - an item
#     its next line
#
# Text before the first entry is the file's own introduction. The Debian
# change log gets every entry, and so does the RPMs' %changelog; a build of a
# version without an entry (a snapshot, or work towards the next release)
# gets one entry more at the top, which says what it is, and none of a
# version above its own. A line of another form, versions that do not go
# down, dates that go up, or a line too long for a Debian change log fails
# the configuration.
#
# vellastron_changelogs(CHANGELOG DEBIAN_CHANGELOG RPM_VARIABLE): writes the
# Debian change log to DEBIAN_CHANGELOG and sets RPM_VARIABLE to the text of
# %changelog, with the maintainer VELLASTRON_PACKAGE_MAINTAINER and the
# version VELLASTRON_VERSION.

# The day of the week of a date (0 Sunday), by Sakamoto's method.
function(vellastron_weekday variable year month day)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(${variable} ${weekday} PARENT_SCOPE)
endfunction()

# The entries of CHANGELOG as the lists entry_versions, entry_dates
# (YYYY-MM-DD) and entry_items_N (each item's lines joined by new lines).
function(vellastron_read_changelog changelog)
  # CMake's lists split at ";" and keep unmatched brackets together: these
  # three stand in for them until the texts are written.
  file(READ ${changelog} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(count 0)
  set(versions "")
  set(dates "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(REGEX REPLACE "<(semicolon|open|close)>" "." plain "${line}")
    string(LENGTH "${plain}" length)
    if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) - (([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]))$")
      set(version ${CMAKE_MATCH_1})
      set(date ${CMAKE_MATCH_2})
      math(EXPR month "${CMAKE_MATCH_4}")
      math(EXPR day "${CMAKE_MATCH_5}")
      if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31)
        message(FATAL_ERROR "${changelog}:${line_number}: no such date: ${date}")
      endif()
      if(count GREATER 0)
        list(GET versions -1 newer_version)
        list(GET dates -1 newer_date)
        if(NOT version VERSION_LESS newer_version OR date STRGREATER newer_date)
          message(FATAL_ERROR "${changelog}:${line_number}: ${version} of ${date} comes after "
                              "${newer_version} of ${newer_date}: the newest entry comes first")
        endif()
      endif()
      math(EXPR count "${count} + 1")
      list(APPEND versions ${version})
      list(APPEND dates ${date})
      set(entry_items_${count} "")
    elseif(count EQUAL 0 OR line STREQUAL "")
      # The introduction, or a blank line.
    elseif(length GREATER 78)
      message(FATAL_ERROR "${changelog}:${line_number}: longer than 78 characters, which the "
                          "Debian change log's indent would take over 80")
    elseif(line MATCHES "^- (.+)$")
      list(APPEND entry_items_${count} "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ].*)$" AND NOT entry_items_${count} STREQUAL "")
      list(POP_BACK entry_items_${count} item)
      list(APPEND entry_items_${count} "${item}\n${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${changelog}:${line_number}: not an entry's heading "
                          "(## X.Y.Z - YYYY-MM-DD), an item (- ...) or its next line: ${line}")
    endif()
  endforeach()
  foreach(index RANGE 1 ${count})
    if(count GREATER 0 AND entry_items_${index} STREQUAL "")
      math(EXPR position "${index} - 1")
      list(GET versions ${position} version)
      message(FATAL_ERROR "${changelog}: the entry of ${version} has no item")
    endif()
    set(entry_items_${index} "${entry_items_${index}}" PARENT_SCOPE)
  endforeach()
  set(entry_versions "${versions}" PARENT_SCOPE)
  set(entry_dates "${dates}" PARENT_SCOPE)
endfunction()

function(vellastron_changelogs changelog debian_changelog rpm_variable)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  vellastron_read_changelog(${changelog})
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

  # The entries this build's change log holds: those of its version and
  # below, under one of its own when its version has none.
  set(versions "")
  set(dates "")
  set(index 0)
  foreach(version IN LISTS entry_versions)
    math(EXPR index "${index} + 1")
    math(EXPR position "${index} - 1")
    list(GET entry_dates ${position} date)
    if(NOT version VERSION_GREATER PROJECT_VERSION AND NOT (VELLASTRON_SNAPSHOT AND version VERSION_EQUAL PROJECT_VERSION))
      list(APPEND versions ${version})
      list(APPEND dates ${date})
      set(items_${version} "${entry_items_${index}}")
    endif()
  endforeach()
  if(NOT VELLASTRON_VERSION IN_LIST versions)
    if(VELLASTRON_SNAPSHOT)
      string(REGEX MATCH "~git(....)(..)(..)\\.(.+)$" label ${VELLASTRON_VERSION})
      set(date ${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3})
      set(item "Snapshot of commit ${CMAKE_MATCH_4}, before the release of\n${PROJECT_VERSION}: not a release.")
    else()
      string(TIMESTAMP date "%Y-%m-%d" UTC)
      set(item "Version ${PROJECT_VERSION}, not released yet: CHANGELOG.md has no\nentry of it.")
    endif()
    list(PREPEND versions ${VELLASTRON_VERSION})
    list(PREPEND dates ${date})
    set(items_${VELLASTRON_VERSION} "${item}")
  endif()

  set(debian "")
  set(rpm "")
  set(index 0)
  foreach(version IN LISTS versions)
    list(GET dates ${index} date)
    math(EXPR index "${index} + 1")
    string(REGEX MATCH "^(....)-(..)-(..)$" parts ${date})
    math(EXPR year "${CMAKE_MATCH_1}")
    math(EXPR month "${CMAKE_MATCH_2}")
    math(EXPR day "${CMAKE_MATCH_3}")
    vellastron_weekday(weekday ${year} ${month} ${day})
    list(GET days ${weekday} day_name)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    set(day_2 ${CMAKE_MATCH_3})

    string(APPEND debian "vellastron (${version}) unstable; urgency=medium\n\n")
    if(NOT rpm STREQUAL "")
      string(APPEND rpm "\n")
    endif()
    string(APPEND rpm "* ${day_name} ${month_name} ${day_2} ${year} "
                      "${VELLASTRON_PACKAGE_MAINTAINER} - ${version}-1\n")
    foreach(item IN LISTS items_${version})
      string(REPLACE "\n" "\n    " debian_item "${item}")
      string(APPEND debian "  * ${debian_item}\n")
      # rpm expands macros in %changelog.
      string(REPLACE "%" "%%" rpm_item "${item}")
      string(REPLACE "\n" "\n  " rpm_item "${rpm_item}")
      string(APPEND rpm "- ${rpm_item}\n")
    endforeach()
    string(APPEND debian "\n -- ${VELLASTRON_PACKAGE_MAINTAINER}  "
                         "${day_name}, ${day_2} ${month_name} ${year} 12:00:00 +0000\n\n")
  endforeach()
  foreach(text debian rpm)
    string(REPLACE "<semicolon>" ";" ${text} "${${text}}")
    string(REPLACE "<open>" "[" ${text} "${${text}}")
    string(REPLACE "<close>" "]" ${text} "${${text}}")
    string(STRIP "${${text}}" ${text})
  endforeach()
  file(WRITE ${debian_changelog} "${debian}\n")
  set(${rpm_variable} "${rpm}" PARENT_SCOPE)
endfunction()
