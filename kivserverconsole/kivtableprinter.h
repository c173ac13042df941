// KIVTablePrinter: fixed-width text tables on standard output, for the
// listing commands.
//
// Make one printer per table with its number of columns, add exactly that
// many columns (title and width) left to right, print the header, then for
// each row take newLine(), add the cells in column order, print it and,
// usually, a separator line of 79 "-". Cells are left-aligned and padded
// with blanks to their column's width; a longer text is cut into pieces of
// exactly that width on further physical lines. One data line is reused for
// every row. Used on the console's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kivtableprintercolumn.h"
#include "kivtableprinterline.h"
#include "obsoletestring.h"

class KIVTablePrinter {
 public:
  explicit KIVTablePrinter(uint32_t columnCount);

  void addColumn(const ObsoleteString& title, uint32_t width);
  // The titles as a row, then a separator line.
  void printHeader();
  // The emptied data line, for the next row.
  KIVTablePrinterLine& newLine();

  static void printSeparatorLine();
  static void printEmptyLine();

  static constexpr int kTableWidth = 79;

 private:
  std::vector<std::unique_ptr<KIVTablePrinterColumn>> columns;
  KIVTablePrinterLine headerLine;
  KIVTablePrinterLine dataLine;
  uint32_t columnCount;
  uint32_t columnsAdded = 0;
};
