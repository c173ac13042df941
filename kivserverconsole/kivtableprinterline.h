// KIVTablePrinterLine: one row of a text table, as many physical lines as
// its longest cell needs. Cells are divided by "|". The line owns its cells;
// the columns belong to the printer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kivtableprintercell.h"
#include "kivtableprintercolumn.h"

class KIVTablePrinterLine {
 public:
  KIVTablePrinterLine(const std::vector<std::unique_ptr<KIVTablePrinterColumn>>& columns,
                      uint32_t capacity)
      : columns(columns), capacity(capacity) {}

  // Adds a cell for the next column; ignored once every column has one.
  void addCell(const ObsoleteString& text);
  // Writes the row: physical lines until no cell has text left.
  void print();
  // Destroys the cells.
  void reset();

 private:
  const std::vector<std::unique_ptr<KIVTablePrinterColumn>>& columns;  // the printer's
  std::vector<std::unique_ptr<KIVTablePrinterCell>> cells;
  uint32_t capacity;
  uint32_t cellCount = 0;
};
