# The help2man include file of a program: its written sections, and for
# drvhost the setting keys as `drvhost keys` prints them from the driver's own
# parameter table, so the page never lists a key the driver does not know.
# IN: the written part; KEYS: the keys listing or empty; OUT: the include file.
file(READ ${IN} text)
if(KEYS)
  file(STRINGS ${KEYS} lines)
  string(APPEND text "\n[SETTING KEYS]\n"
         "The driver starts from these keys and defaults; \\-s KEY=VALUE and \\-\\-settings FILE.json change them.\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) +([A-Z0-9]+) +(.*)$")
      set(key ${CMAKE_MATCH_1})
      set(type ${CMAKE_MATCH_2})
      set(value ${CMAKE_MATCH_3})
      string(REPLACE "\\" "\\e" value "${value}")
      string(REPLACE "-" "\\-" value "${value}")
      string(APPEND text ".TP\n.B ${key}\n${type}, default ${value}\n")
    endif()
  endforeach()
endif()
file(WRITE ${OUT} "${text}")
