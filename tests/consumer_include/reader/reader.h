// A program's own header of the same name as one of the library's, first on
// the program's include path: the library's headers must never reach it.
#error "a program's own reader/reader.h was included in place of the library's"
