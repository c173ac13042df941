#include "kivbatchcommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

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

namespace {

// The batch files being run, outermost first, by device and inode: the
// same file under another name or through a link is the same file.
std::vector<std::pair<dev_t, ino_t>> gRunning;

// Keeps a batch file on the chain of running ones while it runs.
class RunningGuard {
 public:
  explicit RunningGuard(const struct stat& st) { gRunning.emplace_back(st.st_dev, st.st_ino); }
  ~RunningGuard() { gRunning.pop_back(); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

bool isRunning(const struct stat& st) {
  return std::find(gRunning.begin(), gRunning.end(), std::make_pair(st.st_dev, st.st_ino)) !=
         gRunning.end();
}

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
  if (gRunning.size() >= static_cast<size_t>(kMaxNestingDepth)) {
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

  // Each file on the chain runs once: one that ran itself, directly or
  // through others, would multiply its commands with every level.
  if (isRunning(st)) {
    std::cout << "Batch file " << batchFile_ << " was not run: it is already running (a batch "
              << "file may not run itself, directly or through other batch files)." << std::endl;
    return false;
  }
  RunningGuard guard(st);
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
