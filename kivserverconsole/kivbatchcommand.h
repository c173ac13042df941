// KIVBatchCommand: -f batch.txt: runs every command line of a batch file, one after
// another, through executeCmdFromString.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVBatchCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
  // How deeply batch files may run batch files. A file that is already
  // running on the chain is not entered again.
  static constexpr int kMaxNestingDepth = 16;

  ObsoleteString batchFile_;  // path of the batch file
};
