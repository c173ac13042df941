// The one translation unit that holds toml++'s implementation (the other
// users include its declarations only): see cmake/Dependencies.cmake.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
