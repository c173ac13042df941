#include "kivlistcommand.h"

#include "kivhttpstatus.h"
#include "kivtableprinter.h"

bool KIVListCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListCommand::executeCmd() {
  RestApiHelper& session = getRestSession();
  std::vector<Row> rows;
  if (!checkResponse(fetchRows(session, rows), kKIVStatusOk)) return false;
  KIVTablePrinter printer(static_cast<uint32_t>(columns_.size()));
  for (const Column& column : columns_) printer.addColumn(column.title, column.width);
  printer.printHeader();
  for (const Row& row : rows) {
    KIVTablePrinterLine& line = printer.newLine();
    for (const ObsoleteString& cell : row) line.addCell(cell);
    line.print();
    KIVTablePrinter::printSeparatorLine();
  }
  return true;
}
