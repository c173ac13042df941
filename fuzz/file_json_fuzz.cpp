// libFuzzer target for the file backend's JSON reader (file_reader_fuzz.h).
// Built and run by scripts/fuzz.
#include "file_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillet_fuzz::ReadDataFile(data, size, quillet::backends::file::readJSON);
}
