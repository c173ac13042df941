#include "kivtableprinter.h"

#include <iomanip>
#include <iostream>

KIVTablePrinter::KIVTablePrinter(uint32_t columnCount)
    : headerLine(columns, columnCount), dataLine(columns, columnCount), columnCount(columnCount) {
  columns.reserve(columnCount);
}

void KIVTablePrinter::addColumn(const ObsoleteString& title, uint32_t width) {
  if (columnsAdded >= columnCount) return;
  columns.push_back(std::make_unique<KIVTablePrinterColumn>(title, width));
  ++columnsAdded;
}

void KIVTablePrinter::printHeader() {
  for (const auto& column : columns) headerLine.addCell(column->getTitle());
  headerLine.print();
  headerLine.reset();
  printSeparatorLine();
}

KIVTablePrinterLine& KIVTablePrinter::newLine() {
  dataLine.reset();
  return dataLine;
}

void KIVTablePrinter::printSeparatorLine() {
  std::cout << std::setw(kTableWidth) << std::setfill('-') << "";
  std::cout << std::setfill(' ') << std::setw(0) << std::endl;
}

void KIVTablePrinter::printEmptyLine() { std::cout << std::endl; }
