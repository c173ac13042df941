// Template resources: one managed file each, described by a small TOML file
// under conf.d (template source, destination, keys, owner, group, mode,
// check and reload commands).
//
// This header holds the record, its loading (getTemplateResources,
// NewTemplateResource), the gathering of its values (setVars) and one pass
// over it (process: setFileMode, setVars, createStageFile, sync). The
// staging, comparison and installation that createStageFile and sync are
// made of are in install.h; the commands they run, in command.h.
//
// Ownership and threads: a TemplateResource owns its key store and function
// map and is used by one thread at a time (the processor's, or its own watch
// thread). The store client is shared by all resources and is safe for
// concurrent calls.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backends/store_client.h"
#include "keystore/store.h"
#include "resource/template/config.h"
#include "resource/template/sources.h"
#include "texttemplate/function.h"
#include "texttemplate/template.h"
#include "util/duration.h"
#include "util/fileinfo.h"
#include "util/result.h"
#include "util/strconv.h"

namespace quillet::resource::template_ {

// The functions a resource's templates see: the general ones, one map
// shared by every resource (they keep no state of their own), and the seven
// lookups of the resource's own store, which replace general functions of
// the same name. The lookups are made afresh for each template rather than
// kept: a resource spends its life waiting, and seven functions held by
// each of ten thousand resources were a fifth of the daemon's memory.
struct ResourceFuncs {
  std::shared_ptr<const texttemplate::FuncMap> general;
  const keystore::Store* store = nullptr;
  // The engine's option for missing_key ("missingkey=zero", ...); null for
  // Go's default.
  const char* missing_key_option = nullptr;

  // Gives tmpl every function and the resource's template options, before
  // it parses.
  void AttachTo(texttemplate::Template& tmpl) const;
};

class PreviousFile;  // install.h

struct TemplateResource {
  // Set by the resource file.
  std::string CheckCmd;
  // check_cmd given as a list of words, run without a shell (CheckCmd is
  // then empty); likewise ReloadArgv (resource/template/command.h).
  std::vector<std::string> CheckArgv;
  std::string Dest;
  uint32_t FileMode = 0;  // Go file-mode layout (util/fileinfo.h); set by setFileMode
  int64_t Gid = -1;
  std::string Group;
  std::vector<std::string> Keys;
  // backend: the named backend of Keys (empty: "default"); sources: more
  // values from other backends (resource/template/sources.h).
  std::string Backend;
  std::vector<Source> Sources;
  std::string Mode;
  std::string Owner;
  std::string Prefix;
  std::string ReloadCmd;
  std::vector<std::string> ReloadArgv;
  // command_timeout; kUnset until the file sets it, then the daemon's
  // setting fills it in.
  static constexpr std::chrono::nanoseconds kUnset = std::chrono::nanoseconds::min();
  std::chrono::nanoseconds CommandTimeout = kUnset;
  std::string Wait;        // wait, as written; empty: the daemon's setting
  std::string MissingKey;  // missing_key, as written; empty: the daemon's setting
  util::WaitSpec Settle;   // parsed from Wait
  // Output guards (install.h): a rendering that is empty or only white
  // space is refused over a destination with more in it unless AllowEmpty;
  // one that shrinks the destination by more than MaxShrink ("PERCENT%",
  // parsed into MaxShrinkPercent; -1: none) is refused; a pass whose keys
  // yielded fewer than MinKeys values is refused before rendering.
  bool AllowEmpty = true;
  std::string MaxShrink;
  int MaxShrinkPercent = -1;
  int64_t MinKeys = 0;
  // Previous versions kept as Dest.1 ... Dest.N before an install
  // replaces Dest (0: none).
  int64_t Backup = 0;
  // A failed reload after an install puts the previous file back and
  // reloads again.
  bool RollbackOnReloadFailure = false;
  // The content is never shown (a diff gives only its sizes).
  bool Sensitive = false;
  // Missing parent directories of Dest are created, with dest_dir_mode
  // (DestDirMode as written, parsed into DestDirPerm).
  bool CreateDestDirs = false;
  std::string DestDirMode;
  uint32_t DestDirPerm = 0755;
  // The reload group the resource belongs to (a [reload_groups.NAME] table
  // of the settings file; resource/template/reload_group.h); empty: none.
  std::string ReloadGroup;
  std::string Path;  // the resource file, for the log
  // Path relative to conf.d: the resource's label in the metrics
  // (metrics/daemon_metrics.h).
  std::string Name;
  std::string Src;  // after loading: the full path of the template file
  // contents: the template itself, inline, instead of a file (Src is then
  // empty); HasContents tells an empty one from none.
  std::string Contents;
  bool HasContents = false;
  // left_delimiter and right_delimiter: the template's action delimiters
  // (empty: "{{" and "}}"), as Go's Delims.
  std::string LeftDelimiter;
  std::string RightDelimiter;
  // The staged output of the last render; empty when the rendering was
  // found to be the destination already (with its owner, group and mode)
  // and so needed none.
  std::string StageFile;
  util::FileInfo StageInfo;  // its owner, group, mode and MD5, as written
  uint64_t StageBytes = 0;   // its size
  bool StageBlank = false;   // it is empty or only white space
  int64_t Uid = -1;

  // Filled by the daemon.
  ResourceFuncs funcMap;
  uint64_t lastIndex = 0;
  bool keepStageFile = false;
  bool noop = false;
  bool diff = false;          // a change is shown on standard output (diff.h)
  bool secretValues = false;  // the last setVars read a secret (StoreClient::HoldsSecrets)
  std::unique_ptr<keystore::Store> store;  // heap-held: the function map binds to it
  std::shared_ptr<backends::StoreClient> storeClient;
  // The backends the resource reads, by name and kind; empty: "default"
  // alone (BackendsRead).
  std::vector<BackendUse> backendsRead;
  bool syncOnly = false;
  bool durable = true;     // installs are flushed to disk (install.h)
  bool updated = false;    // the last pass installed the destination
  bool processed = false;  // a pass has run (the watch processor's first pass)
  int failedPasses = 0;    // passes in a row that failed (the watch processor retries)
  size_t valuesRead = 0;   // values the last setVars yielded
  bool refused = false;    // the last pass was refused by an output guard
  // With resync on, what the destination was left as by the last pass that
  // found it in sync or installed it (haveSynced): a later rendering the
  // same as that, over a destination that is not, finds drift.
  bool detectDrift = false;
  bool haveSynced = false;
  util::FileInfo synced;

  // What makes Dest differ from the staged rendering when that rendering is
  // what the last pass left Dest as ("content, mode"; "removed"): a change
  // made outside the daemon. Empty when there is none or no way to tell.
  // (resource/template/drift.cpp)
  std::string drift() const;
  // The last pass left Dest as the staged rendering.
  void leftInSync() {
    synced = StageInfo;
    haveSynced = true;
  }

  // Refills the store from the backend; a failure leaves it as it was.
  Error setVars();
  // Parses the template (the file Src, or Contents) with the resource's
  // functions, options and delimiters. Errors read
  //   Unable to process template SRC, template: NAME:LINE: ...
  //   Unable to process contents of PATH, template: NAME:LINE: ...
  // where an inline template is named after the resource (Name).
  Result<texttemplate::Template> parseTemplate() const;
  // Refills the store from values read for the resource's keys.
  void setValues(backends::ValueMap values);
  // Decides FileMode from Mode, the destination's mode, or 0644.
  Error setFileMode();
  // Renders the template (parsed once per file, template_cache.h) into a
  // new staged file beside Dest; or, when the rendering is Dest already
  // and a staged file would have Dest's owner, group and mode, into
  // nothing (render_match.h). keepStageFile always makes one.
  Error createStageFile();
  // The first half of a pass, without installing: refuses a special file
  // as Dest, then setFileMode, setVars, the min_keys guard and
  // createStageFile. On success StageFile is the caller's to install or
  // remove. With values, they are used (setValues) instead of a read.
  Error stage(backends::ValueMap* values = nullptr);
  // Compares, checks, installs and reloads. A destination in sync whose
  // last reload failed (in this process) is reloaded again.
  Error sync();
  // Runs ReloadCmd or ReloadArgv and remembers whether the installed
  // content (StageInfo) has been reloaded.
  Error reload();
  // Prints what sync would change in Dest (diff.h), redacted when Sensitive
  // or the values held a secret.
  void showChange() const;
  // Runs CheckCmd or CheckArgv (templates over {{.src}}) against the
  // staged file.
  Error check();
  // setFileMode, setVars, createStageFile, sync; the first failure ends it.
  // With settle and a wait (Settle), a rendering that differs from the
  // destination is installed only once it has stayed the same for
  // Settle.min, re-read and re-rendered every Settle.min, but at the latest
  // Settle.max after the first difference; stop ends that wait, and the
  // pass, at once. The pass is counted in the metrics, and its log records
  // name the resource (log::ResourceScope).
  Error process(bool settle = false, std::stop_token stop = {});

 private:
  Error processPass(bool settle, std::stop_token stop);
  // setVars of a resource bound to named backends (resource/template/sources.cpp).
  Error setVarsFromSources();
  // The min_keys guard over the values the last setVars yielded.
  Error checkMinKeys();
  // After failed, the reload of an install: puts previous back, reloads
  // again, logs and counts both; returns the pass's error.
  Error rollBack(PreviousFile& previous, bool renamed, const Error& failed);
};

using TemplateResources = std::vector<std::unique_ptr<TemplateResource>>;

// Which resource writes which destination, to find two that write the same
// file (they would overwrite each other on every pass). Destinations are
// compared as cleaned absolute paths, a relative one taken from the working
// directory; links are not followed. Used by one thread.
class DestinationClaims {
 public:
  // Records that resource writes dest. When an earlier resource claimed the
  // same file, returns the warning
  //   <resource>: dest <file> is also the dest of <earlier>; the two
  //   overwrite each other
  // and otherwise (an empty dest included) "".
  std::string Claim(const std::string& resource, const std::string& dest);

 private:
  std::unordered_map<std::string, std::string> owners_;  // file -> first resource
};

// Loads every resource file below config.ConfigDir. The resources that
// loaded are returned together with the last failure, if any. Resources
// that share a destination are each logged as a warning (DestinationClaims)
// and load as usual.
struct LoadResult {
  TemplateResources resources;
  Error error;
};
LoadResult getTemplateResources(const Config& config);

// Decodes the resource file at path into t: the table "template" (matched
// without regard to case), its keys likewise; everything else is ignored,
// with a warning (util/tomldecode.h). Only what the file says is set.
// DecodeResourceText takes the file's text instead of reading it.
// (resource/template/resource_file.cpp)
Error DecodeResourceFile(const std::string& path, TemplateResource* t);
Error DecodeResourceText(const std::string& path, const std::string& text, TemplateResource* t);

// Loads one resource file.
Result<std::unique_ptr<TemplateResource>> NewTemplateResource(const std::string& path,
                                                              const Config& config);

// Each key joined to prefix as slash paths.
std::vector<std::string> AppendPrefix(std::string_view prefix,
                                      const std::vector<std::string>& keys);

// "Missing template: <src>" when src does not exist; NotRegularFileError
// (util/fileinfo.h) when it is a FIFO, a socket or a device, which the
// parser would wait on.
Error CheckTemplateFile(const std::string& src);
// The same, with one look at the file: its status goes to *st.
Error CheckTemplateFile(const std::string& src, struct stat* st);

using util::ParseUintBase0;  // the mode text of a resource

}  // namespace quillet::resource::template_
