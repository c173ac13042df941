// ILogFile: the platform's log sink interface. The REST helper writes its
// diagnostics through one; the console hands it a sink that drops everything
// (NoopLogFile). Implementations say themselves whether they are thread-safe.
#pragma once

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

class ILogFile {
 public:
  enum Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };
  using CallBack = void (*)(int level, const char* text);

  virtual void logMessage(int messageNumber, const KIVTValOrderedVector<ObsoleteString>& params,
                          int level) = 0;
  virtual void logMessage(int messageNumber, int level) = 0;
  virtual void logMessageUtf8Params(int messageNumber,
                                    const KIVTValOrderedVector<ObsoleteString>& params,
                                    int level) = 0;
  virtual void logMessageString(const char* text, int level) = 0;
  virtual void logMessageStringUtf8(const ObsoleteString& text, int level) = 0;
  virtual void logFeature(const char* feature, int level, int value) = 0;
  virtual void setCallBack(CallBack callBack) = 0;
  virtual bool setFileName(const char* fileName, bool append) = 0;
  virtual void holdMessages(bool hold) = 0;
  virtual void getHeldMessages(KIVTValOrderedVector<ObsoleteString>& messages) = 0;
  virtual const char* getFileName() = 0;
  virtual void silent(bool on) = 0;
  virtual bool getSilent() = 0;
  virtual int numFeaturesLogged() = 0;
  virtual void allowDuplicateMessages(bool allow) = 0;
  virtual bool getAllowDuplicateMessages() = 0;
  virtual bool getMessage(int messageNumber, const KIVTValOrderedVector<ObsoleteString>& params,
                          ObsoleteString& message) const = 0;
  virtual bool getMessageUtf8(int messageNumber, const KIVTValOrderedVector<ObsoleteString>& params,
                              ObsoleteString& message) const = 0;
  virtual ~ILogFile() = default;
};
