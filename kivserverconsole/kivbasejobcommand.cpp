#include "kivbasejobcommand.h"

#include <fstream>
#include <iostream>
#include <string>

#include "kivcmdlineutil.h"
#include "kivserverconsoleutils.h"
#include "kivstringutils.h"

namespace {

constexpr size_t kReadBlockSize = 512;
// The most an XML parameter file may hold. Its DOM takes many times the
// text's size in memory.
constexpr size_t kMaxXmlParameterFileBytes = size_t{4} << 20;

}  // namespace

bool KIVBaseJobCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count < 2) return false;
  workspaceArg_ = params[1];
  publishedParams_.clear();
  kivDirectives_.clear();
  const KIVServerConsoleArgs& args = getArgs();
  if (args.xmlParameterFile_.empty()) {
    publishedParams_ = args.pubParams_;
    kivDirectives_ = args.kivDirecs_;
    return true;
  }
  // A parameter file replaces the line's published parameters and KIV
  // directives; one that cannot be read leaves the job without them.
  std::ifstream in(args.xmlParameterFile_, std::ios::binary);
  if (!in.is_open() || !in.good()) return true;
  ObsoleteString text;
  char block[kReadBlockSize];
  ObsoleteString refusal;
  while (in.good()) {
    in.read(block, sizeof(block));
    text.append(block, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxXmlParameterFileBytes) {
      refusal = "is larger than " + std::to_string(kMaxXmlParameterFileBytes) + " bytes (" +
                std::to_string(kMaxXmlParameterFileBytes >> 20) +
                " MiB), the most an XML parameter file may hold";
      break;
    }
  }
  in.close();
  if (refusal.empty() &&
      KIVCommandLineUtil::parseXMLParameter(text, publishedParams_, kivDirectives_, &refusal)) {
    return true;
  }
  // A file that is not XML shows just the usage; one refused for what it
  // holds says why first.
  if (!refusal.empty()) {
    std::cout << "The XML parameter file " << args.xmlParameterFile_ << " " << refusal << "."
              << "\n";
    std::cout.flush();
  }
  return false;
}

bool KIVBaseJobCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper& session = getRestSession();

  KIVTValOrderedVector<ObsoleteString> parts;
  stringToArray(workspaceArg_, parts, '/');
  if (parts.size() == 2) {
    repositoryName_ = parts[0];
    workspaceName_ = parts[1];
  }
  requestSuffix_ = " for repository workspace \"" + workspaceArg_ + "\".";

  KIVNameValueList tmDirectives = KIVServerConsoleUtils::toList(args.tmDirecs_);
  KIVNameValueList publishedParams = KIVServerConsoleUtils::toList(publishedParams_);
  KIVNameValueList kivDirectives = KIVServerConsoleUtils::toList(kivDirectives_);
  KIVNameValueList options;
  return performRequest(session, repositoryName_, workspaceName_, publishedParams, kivDirectives,
                        tmDirectives, options);
}
