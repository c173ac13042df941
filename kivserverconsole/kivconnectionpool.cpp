#include "kivconnectionpool.h"

#include <iostream>

#include "kivserverconsoleutils.h"
#include "nooplogfile.h"

namespace {

// Every helper logs here, which is to say nowhere.
NoopLogFile gLogFile;

constexpr uint16_t kStatusOk = 200;

}  // namespace

KIVConnectionPool* KIVConnectionPool::instance_ = nullptr;

KIVConnectionPool* KIVConnectionPool::getInstance() {
  if (instance_ == nullptr) instance_ = new KIVConnectionPool();  // lives for the whole run
  return instance_;
}

RestApiHelper* KIVConnectionPool::getRestSession(const ObsoleteString& host,
                                                 const ObsoleteString& userName,
                                                 const ObsoleteString& password) {
  SessionKey key(RestApiHelper::cleanUpHost(host), userName, password);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) return it->second.get();

  auto helper = std::make_unique<RestApiHelper>(gLogFile);
  helper->setConnectionInfo(host, userName, password);
  std::string build;
  uint32_t buildNumber = 0;
  RestApiHelper::Response response = helper->buildString(build, buildNumber);
  if (response.status != kStatusOk) {
    std::cout << "Unable to successfully establish connection to " << host << "\n";
    if (!response.body.empty()) {
      std::cout << "Server responded with:" << KIVServerConsoleUtils::printableText(response.body)
                << "\n";
    }
    // No answer at all: say why, or the user is left guessing (refused
    // connection, failed certificate check, unreadable answer).
    if (response.status == 0) {
      std::cout << KIVServerConsoleUtils::printableText(RestApiHelper::getErrorMessage(response))
                << "\n";
    }
    std::cout.flush();
    throw static_cast<int>(response.status);
  }
  RestApiHelper* session = helper.get();
  sessions_.emplace(std::move(key), std::move(helper));
  return session;
}

void KIVConnectionPool::flushAllConnections() { sessions_.clear(); }
