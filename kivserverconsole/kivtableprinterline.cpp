#include "kivtableprinterline.h"

#include <iostream>

void KIVTablePrinterLine::addCell(const ObsoleteString& text) {
  if (cellCount >= capacity || cellCount >= columns.size()) return;
  cells.push_back(std::make_unique<KIVTablePrinterCell>(*columns[cellCount], text));
  ++cellCount;
}

void KIVTablePrinterLine::print() {
  if (cells.empty()) return;
  bool more = true;
  while (more) {
    more = cells[0]->print();
    for (size_t i = 1; i < cells.size(); ++i) {
      std::cout << "|";
      if (cells[i]->print()) more = true;
    }
    std::cout << std::endl;
  }
}

void KIVTablePrinterLine::reset() {
  cells.clear();
  cellCount = 0;
}
