# Writes the bytes of a text file as a C++ header holding one NUL-terminated char array.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAMESPACE=<namespace> -DNAME=<identifier> -P EmbedText.cmake
# The file is read as hex and written back one character literal per byte, so semicolons, backslashes,
# quotes and line endings reach the compiler exactly as they are in the file.
foreach(argument INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "EmbedText.cmake needs -D${argument}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

# Twelve bytes to a line, each as '\xNN'.
string(REPEAT "[0-9a-f]" 24 line_of_hex)
string(REGEX REPLACE "(${line_of_hex})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " lines "${lines}")
string(REGEX REPLACE ", \n" ",\n    " lines "${lines}")

get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
     "// Generated from ${input_name} by EmbedText.cmake at build time: edit ${input_name} instead.\n"
     "#pragma once\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "// The ${size} bytes of ${input_name} and a terminating NUL.\n"
     "inline constexpr char ${NAME}[] = {\n"
     "    ${lines}'\\0'};\n\n"
     "}  // namespace ${NAMESPACE}\n")
