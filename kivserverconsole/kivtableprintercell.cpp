#include "kivtableprintercell.h"

#include <iomanip>
#include <iostream>

bool KIVTablePrinterCell::print() {
  const uint32_t width = column.getWidth();
  std::cout << std::setw(static_cast<int>(width)) << std::left << std::setfill(' ');
  if (isAllPrinted()) {
    std::cout << "";
  } else {
    // Pieces are cut at exactly the width, whatever the text holds.
    ObsoleteString piece =
        printed + width > text.size() ? text.substr(printed) : text.substr(printed, width);
    std::cout << piece;
    printed += static_cast<uint32_t>(piece.size());
  }
  return !isAllPrinted();
}
