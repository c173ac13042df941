#include "kivserverconsolecommand.h"

#include <cctype>
#include <iostream>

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

void KIVServerConsoleCommand::printUserFriendlyError(
    const KIVServerRestConnection::Response& response) {
  std::cout << KIVServerConsoleUtils::printableText(RestApiHelper::getErrorMessage(response))
            << "\n";
  std::cout.flush();
}
