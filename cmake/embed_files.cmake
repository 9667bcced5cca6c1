# Writes OUT: a C++ file holding the bytes of FILES (paths separated by |) as the table that
# the function resources::FUNCTION() returns, each file under its own name. Run with -P.
string(REPLACE "|" ";" FILES "${FILES}")
list(SORT FILES)
set(_body "")
set(_entries "")
set(_i 0)
string(REPEAT "0x..," 32 _line)
foreach(_file IN LISTS FILES)
  get_filename_component(_name "${_file}" NAME)
  string(REPLACE "\\" "\\\\" _name "${_name}")
  string(REPLACE "\"" "\\\"" _name "${_name}")
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # One line per 32 bytes keeps the generated file readable by tools.
  string(REGEX REPLACE "(${_line})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _body "const unsigned char kFile${_i}[] = {\n${_bytes}};\n")
  string(APPEND _entries "    {\"${_name}\", {kFile${_i}, ${_size}}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
     "// Made at build time by cmake/embed_files.cmake; do not edit.\n"
     "#include \"resources/embedded_files.h\"\n\n"
     "namespace resources {\nnamespace {\n\n${_body}\n"
     "const EmbeddedFile kFiles[] = {\n${_entries}};\n\n}  // namespace\n\n"
     "std::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }\n\n}  // namespace resources\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
