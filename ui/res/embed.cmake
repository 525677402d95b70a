# Turns a file into a C++ source holding its bytes: cmake -DIN=file -DOUT=file.cpp
# -DNAME=symbol -P embed.cmake. The library keeps its text table this way, so
# the table's UTF-8 source stays the one place the texts are written.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR bytes "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp" "// Made from ${NAME}'s source file at build time; not edited by hand.\n#include <cstddef>\nextern const unsigned char ${NAME}[] = {\n${body}0x00};\nextern const std::size_t ${NAME}_size = ${bytes};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
