# Writes a C++ source file whose function returns a text file's bytes, so that
# a resource kept as a file of its own (a style sheet, say) is built into the
# program unchanged, whatever characters it holds.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<namespace> -DFUNCTION=<name>
#         -P EmbedText.cmake
#
# The function is declared as `std::string_view <namespace>::<name>();`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line of the source for each line of the text.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}.new
  "// Made at build time from ${name}; edit that file, not this one.\n"
  "#include <string_view>\n\n"
  "namespace {\n"
  "constexpr char kText[] = {\n    ${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return {kText, sizeof kText - 1};\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
# Only a changed text rebuilds what depends on it.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
