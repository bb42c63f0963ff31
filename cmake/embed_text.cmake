# Turns a text file into a header holding it as one string constant.
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#pragma once\nstatic const unsigned char kDefaultOperationsText[] = {${bytes}0x00};\n")
