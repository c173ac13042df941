#include "kivqconfigfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

int KIVQConfigFile::loadFile(const char* path) {
  fileName_ = path != nullptr ? path : "";
  size_t begin = fileName_.find_first_not_of('"');
  if (begin == ObsoleteString::npos) {
    fileName_.clear();
  } else {
    fileName_ = fileName_.substr(begin, fileName_.find_last_not_of('"') - begin + 1);
  }

  std::ifstream in;
  struct stat st;
  // Only a regular file is one: a directory opens like an empty file, and a
  // FIFO or a device would hold the console up (or never end).
  if (::stat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(fileName_);
  if (!in.is_open()) {
    errorMessage_ =
        "Unable to open file: " + fileName_ + ". Make sure the file exists and can be opened.";
    return kFailure;
  }

  while ((in >> std::ws).good()) {
    ObsoleteString line;
    std::getline(in, line);
    if (in.bad()) break;
    size_t first = line.find_first_not_of(' ');
    line.erase(0, first == ObsoleteString::npos ? line.size() : first);
    size_t last = line.find_last_not_of(' ');
    line.erase(last == ObsoleteString::npos ? 0 : last + 1);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;

    size_t eq = line.find('=');
    if (eq == ObsoleteString::npos) {
      errorMessage_ = "Line `" + line + "' does not have the separator character `=' in it" +
                      " in config file `" + fileName_ + "'";
      return kFailure;
    }
    ObsoleteString name = line.substr(0, eq);
    size_t nameEnd = name.find_last_not_of(' ');
    name.erase(nameEnd == ObsoleteString::npos ? 0 : nameEnd + 1);
    ObsoleteString value = line.substr(eq + 1);
    size_t valueBegin = value.find_first_not_of(' ');
    value.erase(0, valueBegin == ObsoleteString::npos ? value.size() : valueBegin);
    parameters_.push_back(name);
    parameters_.push_back(value);
  }
  return 0;
}

int KIVQConfigFile::validate(const KIVTValOrderedVector<ObsoleteString>& required) {
  KIVTValOrderedVector<ObsoleteString> missing = required;
  for (size_t i = 0; i < parameters_.size(); i += 2) {
    auto it = std::find(missing.begin(), missing.end(), parameters_[i]);
    if (it != missing.end()) missing.erase(it);
  }
  if (missing.empty()) return 0;
  errorMessage_ = fileName_ + " config file is missing required parameters:";
  for (const ObsoleteString& name : required) {
    if (std::find(missing.begin(), missing.end(), name) != missing.end()) {
      errorMessage_ += " " + name;
    }
  }
  return kFailure;
}

int KIVQConfigFile::validateOneOf(const KIVTValOrderedVector<ObsoleteString>& candidates) {
  for (size_t i = 0; i < parameters_.size(); i += 2) {
    if (std::find(candidates.begin(), candidates.end(), parameters_[i]) != candidates.end()) {
      return 0;
    }
  }
  errorMessage_ =
      fileName_ + " config file is missing a parameter. It should contain one of the following :";
  for (const ObsoleteString& name : candidates) errorMessage_ += " " + name;
  return kFailure;
}

void KIVQConfigFile::getConfigParms(KIVTValOrderedVector<ObsoleteString>& params) const {
  params.insert(params.end(), parameters_.begin(), parameters_.end());
}
