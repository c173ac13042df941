#include "kivbatchcommand.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "kivserverconsole.h"
#include "kivstopsignal.h"

bool KIVBatchCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("-F", &KIVBatchCommand::constructCmd);

const ObsoleteString KIVBatchCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tKIVServerConsole -f batch.txt [options]\n"
    "\n"
    "Runs every command in batch.txt. The -waitForResults option may be used\n"
    "to specify if commands should run in parallel or not.";

int KIVBatchCommand::nestingDepth_ = 0;

namespace {

// Counts the batch files being run, so one that runs itself (directly or
// through others) stops at kMaxNestingDepth instead of recursing forever.
class NestingGuard {
 public:
  explicit NestingGuard(int& depth) : depth_(depth) { ++depth_; }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int& depth_;
};

// Spaces at the start, then spaces at the end, then carriage returns at
// the end, in that order (a space before a carriage return stays).
void trimBatchLine(ObsoleteString& line) {
  size_t first = line.find_first_not_of(' ');
  line.erase(0, first == ObsoleteString::npos ? line.size() : first);
  size_t last = line.find_last_not_of(' ');
  line.erase(last == ObsoleteString::npos ? 0 : last + 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

KIVServerConsoleCommand* KIVBatchCommand::constructCmd() { return new KIVBatchCommand(); }

bool KIVBatchCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  batchFile_ = params[1];
  return true;
}

bool KIVBatchCommand::executeCmd() {
  if (nestingDepth_ >= kMaxNestingDepth) {
    std::cout << "Batch file " << batchFile_ << " was not run: batch files may run other batch "
              << "files at most " << kMaxNestingDepth << " levels deep." << std::endl;
    return false;
  }

  std::ifstream in;
  struct stat st;
  // A directory opens like an empty file; it is no batch file.
  if (::stat(batchFile_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) in.open(batchFile_);
  if (!in.is_open() || in.fail()) {
    std::cout << "Unable to open file: " << batchFile_
              << ". Make sure the file exists and can be opened."
              << "\n";
    std::cout.flush();
    return false;
  }

  NestingGuard guard(nestingDepth_);
  ObsoleteString command;
  // A stop signal ends the batch after the command it interrupted.
  while (KIVStopSignal::received() == 0 && (in >> std::ws).good()) {
    ObsoleteString line;
    std::getline(in, line);
    if (in.bad()) break;
    trimBatchLine(line);
    if (line.empty() || line[0] == '#') continue;
    command += line;
    if (line.back() == '\\') {
      // The command goes on in the next line.
      size_t end = command.find_last_not_of('\\');
      command.erase(end == ObsoleteString::npos ? 0 : end + 1);
      continue;
    }
    executeCmdFromString(command);
    command.clear();
  }
  // A command whose last line ended in a backslash is left unrun.
  return true;
}
