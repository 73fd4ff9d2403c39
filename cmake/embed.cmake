# Writes a C++ source that holds files as byte arrays.
#   cmake -DOUTPUT=out.cpp -DHEADER=context/embedded_assets.hpp -DBODY=<file with the table code>
#         -DNAMES=a;b -DFILES=fa;fb -P embed.cmake
# Each NAME becomes `static const std::uint8_t NAME[]` holding the bytes of the matching FILE;
# BODY is appended verbatim after the arrays.
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
set(text "// Generated at build time; do not edit.\n#include \"${HEADER}\"\n\nnamespace vemlar::context {\nnamespace {\n")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  set(text "${text}alignas(16) const std::uint8_t ${name}[] = {\n${bytes}\n};\n")
endforeach()
file(READ "${BODY}" body)
set(text "${text}}  // namespace\n\n${body}}  // namespace vemlar::context\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
