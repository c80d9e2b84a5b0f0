# cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -DNAMESPACE=ns -P embed.cmake
# Writes the bytes of IN as `extern const std::string_view NAME` in namespace NAMESPACE.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace { const char data[${size} + 1] = {${bytes} 0}; }\n"
  "extern const std::string_view ${NAME}(data, ${size});\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
