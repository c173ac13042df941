#include "kivserverconsolecommand.h"

#include <cctype>
#include <iostream>

#include "kivconnectionpool.h"
#include "kivserverconsoleutils.h"
#include "restapihelper.h"

// Zero-initialised before any dynamic initialisation, so registerCommand can
// rely on it from whichever command file is initialised first.
KIVServerConsoleCommand::CommandMap* KIVServerConsoleCommand::commandMap_ = nullptr;

namespace {

void toUpperInPlace(ObsoleteString& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

bool KIVServerConsoleCommand::registerCommand(const ObsoleteString& name, Factory factory) {
  if (commandMap_ == nullptr) commandMap_ = new CommandMap();  // lives for the whole run
  ObsoleteString key = name;
  toUpperInPlace(key);
  commandMap_->emplace(key, factory);
  return true;
}

KIVServerConsoleCommand* KIVServerConsoleCommand::getCommand(ObsoleteString name) {
  if (commandMap_ == nullptr) return nullptr;
  toUpperInPlace(name);
  auto it = commandMap_->find(name);
  return it == commandMap_->end() ? nullptr : it->second();
}

RestApiHelper& KIVServerConsoleCommand::getRestSession() const {
  if (!args_.passwordProblem_.empty()) {
    std::cout << args_.passwordProblem_ << "\n";
    std::cout.flush();
    throw 0;  // no login was made; the command fails
  }
  return *KIVConnectionPool::getInstance()->getRestSession(args_.serverHost_, args_.userName_,
                                                           args_.password_);
}

bool KIVServerConsoleCommand::checkResponse(const KIVServerRestConnection::Response& response,
                                            uint16_t successStatus) {
  if (response.status == successStatus) return true;
  std::cout << KIVServerConsoleUtils::printableText(RestApiHelper::getErrorMessage(response))
            << "\n";
  std::cout.flush();
  return false;
}
