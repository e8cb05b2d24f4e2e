# cmake -DINPUT=<text file> -DOUTPUT=<cpp> -DSYMBOL=<name> -P EmbedText.cmake
# Writes the file's bytes as a NUL-terminated char array.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Made from ${INPUT} by EmbedText.cmake.\nextern const char ${SYMBOL}[];\nconst char ${SYMBOL}[] = {\n${bytes}0};\n")
