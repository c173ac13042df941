// KIVTablePrinterCell: the text of one table cell, written piece by piece,
// one piece of its column's width per physical line.
#pragma once

#include <cstdint>

#include "kivserverconsoleutils.h"
#include "kivtableprintercolumn.h"
#include "obsoletestring.h"

class KIVTablePrinterCell {
 public:
  // The text is kept as KIVServerConsoleUtils::printableText makes it:
  // cells show what the server sent, never terminal controls.
  KIVTablePrinterCell(const KIVTablePrinterColumn& column, const ObsoleteString& text)
      : column(column), text(KIVServerConsoleUtils::printableText(text)) {}

  // Writes the next piece, padded with blanks to the column's width (all
  // blanks once the text is out). True while text remains to be written.
  bool print();
  bool isAllPrinted() const { return printed >= text.size(); }

 private:
  const KIVTablePrinterColumn& column;  // not owned
  ObsoleteString text;
  uint32_t printed = 0;  // characters of text written so far
};
