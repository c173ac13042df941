// NoopLogFile: a log sink that keeps and shows nothing. The console hands
// one to every REST helper, so nothing the helper logs reaches the user; a
// sink that wants some of the records derives from it and overrides those.
// Stateless, so safe from any thread.
#pragma once

#include "ilogfile.h"

class NoopLogFile : public ILogFile {
 public:
  void logMessage(int, const KIVTValOrderedVector<ObsoleteString>&, int) override {}
  void logMessage(int, int) override {}
  void logMessageUtf8Params(int, const KIVTValOrderedVector<ObsoleteString>&, int) override {}
  void logMessageString(const char*, int) override {}
  void logMessageStringUtf8(const ObsoleteString&, int) override {}
  void logFeature(const char*, int, int) override {}
  void setCallBack(CallBack) override {}
  bool setFileName(const char*, bool) override { return false; }
  void holdMessages(bool) override {}
  void getHeldMessages(KIVTValOrderedVector<ObsoleteString>&) override {}
  const char* getFileName() override { return nullptr; }
  void silent(bool) override {}
  bool getSilent() override { return true; }
  int numFeaturesLogged() override { return 0; }
  void allowDuplicateMessages(bool) override {}
  bool getAllowDuplicateMessages() override { return true; }
  bool getMessage(int, const KIVTValOrderedVector<ObsoleteString>&,
                  ObsoleteString&) const override {
    return false;
  }
  bool getMessageUtf8(int, const KIVTValOrderedVector<ObsoleteString>&,
                      ObsoleteString&) const override {
    return false;
  }
  ~NoopLogFile() override = default;
};
