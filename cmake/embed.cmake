# Writes OUT, a C++ file defining the char array NAME (qualified with its
# namespace, like collector::kPage) with the bytes of IN and a closing NUL.
#   cmake -DIN=file -DOUT=file.cpp -DNAME=ns::kName -P embed.cmake
file(READ ${IN} bytes HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ ${NAME})
file(WRITE ${OUT} "namespace ${CMAKE_MATCH_1} {\nextern const char ${CMAKE_MATCH_2}[];\n"
                  "const char ${CMAKE_MATCH_2}[] = {${bytes}'\\0'};\n}\n")
