// An in-process stand-in for the Rancher metadata service, written from
// Rancher's metadata service documentation.
//
// It serves one JSON document. GET /<path> walks it (object members by name,
// list elements by position or by their "name" member; a trailing "/" is
// ignored) and answers, with "Accept: application/json", the JSON of that
// part; otherwise a plain-text listing (member names, folders with a "/").
// A missing path answers 404 "Not found" as plain text.
//
//   GET [/<api version>]/version?wait=true&value=V&maxWait=N
//       answers the current version as a JSON text at once when it differs
//       from V, otherwise after it changes or after N seconds.
//
// SetRaw replaces the answer of one path; HangVersionWaits makes the next
// version requests hang past any reasonable client time-out. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "served.h"

namespace testdoubles {

class RancherDouble {
 public:
  RancherDouble();
  ~RancherDouble();

  std::string hostPort() const { return served_.hostPort(); }

  // The whole metadata document as JSON text.
  void SetDocument(const std::string& json);
  void SetVersion(const std::string& version);
  void SetRaw(const std::string& path, int status, const std::string& body,
              const std::string& contentType = "text/plain");
  // The next n version requests are held for `hold` before they answer.
  void HangVersionWaits(int n, std::chrono::milliseconds hold);

  // Hostile: version requests are answered at once, whatever they wait for.
  void IgnoreVersionWaits();
  // Hostile: JSON answers are sent one byte per `perByte` (a long pause is
  // a server gone silent); each answer still ends after `atMost`, so that a
  // client without a time-out comes to an end.
  void SlowJsonAnswers(std::chrono::milliseconds perByte, std::chrono::milliseconds atMost);
  // Targets seen, e.g. "/latest/version?maxWait=10&value=init&wait=true",
  // each with the Accept header it carried.
  struct Request {
    std::string target;
    std::string accept;
  };
  std::vector<Request> Requests() const;
  int Waiting() const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeVersion(const httplib::Request& req, httplib::Response& res,
                    std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string document_ = "{}";
  std::string version_ = "1";
  struct Raw {
    int status;
    std::string body, contentType;
  };
  std::map<std::string, Raw> raw_;
  bool ignoreWaits_ = false;
  std::chrono::milliseconds perByte_{0}, atMost_{0};
  int hangs_ = 0;
  std::chrono::milliseconds hold_{0};
  int waiting_ = 0;
  bool stopping_ = false;
  std::vector<Request> requests_;
  ServedHttp served_;
};

}  // namespace testdoubles
