# cmake -DOUTPUT=<file.cpp> -DDIR=<dir> -DFILES=<name,name,...> -DHEADER=<include>
#       -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_files.cmake
# Writes a source whose function answers the named files of DIR, in the given
# order, as (name, bytes) pairs of `EmbeddedFile` (declared in HEADER). Every
# byte is a hexadecimal escape, so the bytes come back exactly as on disk.
string(REPLACE "," ";" names "${FILES}")
set(defs "")
set(rows "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND defs "constexpr std::string_view file_${index}{\"${escaped}\", ${size}};\n")
  string(APPEND rows "    {\"${name}\", file_${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated at build time by cmake/embed_files.cmake; do not edit.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n${defs}\n")
string(APPEND text "constexpr EmbeddedFile files[] = {\n${rows}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const EmbeddedFile> ${FUNCTION}() noexcept { return files; }\n\n}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so an unchanged input set does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
