# Writes OUTPUT, a C++ source defining `const char VARIABLE[]` and
# `VARIABLE_size` with the bytes of INPUT: cmake -DINPUT=... -DOUTPUT=...
# -DVARIABLE=... -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made by EmbedFile.cmake from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "extern const char ${VARIABLE}[];\n"
  "extern const std::size_t ${VARIABLE}_size;\n"
  "const char ${VARIABLE}[] = {\n${bytes}'\\0'};\n"
  "const std::size_t ${VARIABLE}_size = ${size};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
