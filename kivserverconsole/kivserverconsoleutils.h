// KIVServerConsoleUtils: the console's small services. Reading a line and a
// password from standard input, enciphering and deciphering the password kept
// in the configuration file, finding the files that sit beside the program,
// pairing flat name/value lists and printing a job result.
//
// KIVServerConsoleException is raised by a failed or cancelled terminal read
// and caught by the prompt loop.
//
// The password cipher's key is an installation setting: the text of a key
// file that only its owner may read. Its path is the environment variable
// KIVSERVERCONSOLE_KEY_FILE when that is set and not empty, otherwise
// "KIVServerConsoleKey.txt" beside the program (found the same way as the
// configuration file). encryptPassword creates the file with a fresh random
// key when there is none.
//
// Everything here runs on the console's one thread; the static state (the
// program path, the end-of-input flag, the loaded key) is not locked.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "kivnamevalue.h"
#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

class KIVServerConsoleException {
 public:
  explicit KIVServerConsoleException(ObsoleteString message = ObsoleteString())
      : message_(std::move(message)) {}
  ObsoleteString getErrorMessage() const { return message_; }

 private:
  ObsoleteString message_;
};

class KIVServerConsoleUtils {
 public:
  virtual ~KIVServerConsoleUtils() = default;

  // Reads the next line of standard input (at most size-1 characters, the
  // newline consumed) and returns it without leading and trailing blanks.
  // Raises KIVServerConsoleException, with the stream state cleared, when the
  // read fails: end of input, a line longer than the buffer (the characters
  // read so far are dropped) or a read error.
  static ObsoleteString readLine(char* buffer, size_t size);

  // Reads a password one character at a time with echo off, showing "*" per
  // character; backspace and delete remove the last one. Carriage return or
  // newline ends the entry. Ctrl-Z, or the end of input, cancels it by
  // raising KIVServerConsoleException. At most size-1 characters are kept.
  static ObsoleteString readPassword(char* buffer, size_t size);

  // read(2) of fd that gives up, with -1 and errno EINTR, once a stop signal
  // has arrived, also one that came just before the wait began: the wait
  // is in slices of 100 ms, so a signal between the check and the wait
  // cannot leave it blocked.
  static ssize_t readUnlessStopped(int fd, void* buffer, size_t size);

  // Makes std::cin read standard input through readUnlessStopped, so that
  // a stop signal ends a read of piped input (readLine, a piped password)
  // as it ends a terminal read, also one that came just before the read.
  // Call once, after the signal handlers are installed.
  static void useStopAwareStandardInput();

  // True once a read has met the end of standard input.
  static bool endOfInput() { return endOfInput_; }

  // "1" followed by the hexadecimal cipher text of the password; the empty
  // text for the empty password. Creates the key file when it is missing.
  // Returns the empty text, after printing why, when no key can be had.
  static ObsoleteString encryptPassword(const ObsoleteString& password);

  // The clear password of a text made by encryptPassword. The empty text,
  // or a text that does not decipher with the installation's key, gives the
  // empty password (with a message saying why, for the latter).
  static ObsoleteString decryptPassword(const ObsoleteString& text);
  // The same, telling the two apart: false, with `problem` saying why, when
  // the text does not decipher (no usable key file, another key, a changed
  // text); true, with the password, otherwise.
  static bool decryptPassword(const ObsoleteString& text, ObsoleteString& password,
                              ObsoleteString& problem);

  // "KIVServerConsoleConfig.txt" in the directory of the program at
  // `programPath` (argv[0]); just the name when no file exists at that path
  // or it has no directory part.
  static ObsoleteString getDefaultConfigFile(const ObsoleteString& programPath);

  // The path of the running program: what /proc/self/exe names, so that a
  // program started through the search path or a link finds the files
  // beside it; `argv0` when that cannot be read.
  static ObsoleteString runningProgramPath(const ObsoleteString& argv0);

  // The program path that start-up recorded, used to place the key file.
  static void setProgramPath(const ObsoleteString& programPath) { programPath_ = programPath; }
  // Where the password key file is looked for.
  static ObsoleteString getKeyFilePath();

  // Pairs items 0 and 1, 2 and 3, ...; a last item without partner is dropped.
  static KIVNameValueList toList(const KIVTValOrderedVector<ObsoleteString>& flat);

  // Prints the result banner, one name=value line per entry in name order,
  // and an empty line. Names and values are shown as printableText.
  static void printJobResult(const KIVResultMap& result);

  // Text from the server as it may reach the terminal: every control
  // character (C0 other than tab and line end, DEL, and C1 U+0080..U+009F)
  // and every byte that is not part of valid UTF-8 becomes one
  // kReplacementChar, so the server can neither colour, retitle nor
  // overwrite the terminal. Valid UTF-8 text is kept as it is. Everything
  // the console prints from the server passes through here: table cells,
  // job results and error texts.
  static ObsoleteString printableText(const ObsoleteString& text);
  static constexpr char kReplacementChar = '?';

 private:
  // Loads the key from the key file into `key`. With `createIfMissing`, a
  // missing file is created with a new random key, whole, also when other
  // consoles create it at the same time. Returns false with `problem` set
  // when no usable key can be had: the file is not a regular file, belongs
  // to someone other than the user running the console (or root), may be
  // read by others, or holds no key.
  static bool loadEncryptionKey(bool createIfMissing, ObsoleteString& key, ObsoleteString& problem);

  static ObsoleteString programPath_;
  static bool endOfInput_;
};
