// KIVTablePrinterColumn: one column of a text table, its title and width.
#pragma once

#include <cstdint>

#include "obsoletestring.h"

class KIVTablePrinterColumn {
 public:
  KIVTablePrinterColumn(const ObsoleteString& title, uint32_t width)
      : width(width < 1 ? 1 : width), title(title) {}

  const ObsoleteString& getTitle() const { return title; }
  uint32_t getWidth() const { return width; }

 private:
  uint32_t width;  // characters (bytes of text), at least 1
  ObsoleteString title;
};
