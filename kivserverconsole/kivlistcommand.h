// KIVListCommand: the shared work of the commands that print what the server
// lists as a table (LISTALL_REPOSITORIES, LISTALL_SERVICES,
// LISTALL_WORKSPACES, LISTWORKSPACES_BY_SERVICE): the requests, then, when
// each was answered 200, the header and one row per item, each row followed
// by a separator line; otherwise the server's error text and nothing else.
// Subclasses give the columns, fetch the rows, and give their name and
// documentation; unless a subclass says otherwise, the command takes no
// words. A new object for each execution; runs on the console's thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kivserverconsolecommand.h"
#include "restapihelper.h"

class KIVListCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  struct Column {
    ObsoleteString title;
    uint32_t width;
  };
  // One row: a cell for each column, left to right.
  using Row = std::vector<ObsoleteString>;

  // The table's columns, left to right.
  KIVListCommand(std::initializer_list<Column> columns) : columns_(columns) {}

  // Asks the server for what the table shows and adds the rows in the order
  // they are printed. Returns the first answer that is not 200, or the last
  // answer; the rows are printed only when that is 200.
  virtual RestApiHelper::Response fetchRows(RestApiHelper& session, std::vector<Row>& rows) = 0;

 private:
  const std::vector<Column> columns_;
};
