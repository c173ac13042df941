#include "resource/template/template_resource.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <thread>
#include <variant>

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/funcs/funcs.h"
#include "resource/template/install.h"
#include "resource/template/no_values.h"
#include "resource/template/stage_dir.h"
#include "resource/template/task_pool.h"
#include "util/duration.h"
#include "util/fileinfo.h"
#include "util/filelookup.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {
namespace {

// Resource files that load one after the other below this many, and the
// threads that load them above it.
constexpr size_t kParallelLoadFrom = 64;
constexpr size_t kMaxLoadThreads = 4;

Result<std::string> LookupUserId(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      return Error("user: lookup username " + name + ": " + util::ErrnoText(rc));
    }
    return Error("user: unknown user " + name);
  }
  return std::to_string(pw.pw_uid);
}

Result<std::string> LookupGroupId(const std::string& name) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  int rc;
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      return Error("user: lookup groupname " + name + ": " + util::ErrnoText(rc));
    }
    return Error("group: unknown group " + name);
  }
  return std::to_string(gr.gr_gid);
}

// The most backups a resource may keep.
constexpr int64_t kMaxBackups = 100;

// Checks the output guards' and backups' settings of t and parses
// max_shrink.
Error CheckGuards(TemplateResource* t) {
  if (!t->MaxShrink.empty()) {
    std::string_view text = t->MaxShrink;
    auto n = util::HasSuffix(text, "%") ? util::Atoi(text.substr(0, text.size() - 1))
                                        : Result<int64_t>(Error("no %"));
    if (!n.ok() || *n < 0 || *n > 100) {
      return Error("max_shrink " + util::Quote(t->MaxShrink) +
                   ": want a percentage from \"0%\" to \"100%\"");
    }
    t->MaxShrinkPercent = static_cast<int>(*n);
  }
  if (t->MinKeys < 0) return Error("min_keys " + std::to_string(t->MinKeys) + ": want 0 or more");
  if (!t->DestDirMode.empty()) {
    auto mode = ParseUintBase0(t->DestDirMode, 32);
    if (!mode.ok() || *mode > 07777) {
      return Error("dest_dir_mode " + util::Quote(t->DestDirMode) +
                   ": want a mode such as \"0755\"");
    }
    t->DestDirPerm = static_cast<uint32_t>(*mode);
  }
  if (t->Backup < 0 || t->Backup > kMaxBackups) {
    return Error("backup " + std::to_string(t->Backup) + ": want 0 to " +
                 std::to_string(kMaxBackups));
  }
  return Error();
}

}  // namespace

std::vector<std::string> AppendPrefix(std::string_view prefix,
                                      const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(util::JoinPath(prefix, k));
  return out;
}

Result<std::unique_ptr<TemplateResource>> NewTemplateResource(const std::string& path,
                                                              const Config& config) {
  if (!config.StoreClient) return Error("A valid StoreClient is required.");

  auto t = std::make_unique<TemplateResource>();
  t->durable = config.Durable;  // the resource file may say otherwise
  log::Debug("Loading template resource from " + path);

  if (Error decode_error = DecodeResourceFile(path, t.get()); !decode_error.ok()) {
    return Error("Cannot process template resource " + path + " - " + decode_error.message());
  }

  if (t->CommandTimeout == TemplateResource::kUnset) t->CommandTimeout = config.CommandTimeout;
  auto settle = util::ParseWait(t->Wait.empty() ? config.Wait : t->Wait);
  if (!settle.ok()) {
    return Error("Cannot process template resource " + path + " - " + settle.error().message());
  }
  t->Settle = *settle;
  if (Error err = CheckGuards(t.get()); !err.ok()) {
    return Error("Cannot process template resource " + path + " - " + err.message());
  }
  auto missing_key = MissingKeyOption(t->MissingKey.empty() ? config.MissingKey : t->MissingKey);
  if (!missing_key.ok()) {
    return Error("Cannot process template resource " + path + " - " +
                 missing_key.error().message());
  }
  if (!t->ReloadGroup.empty() && !config.ReloadGroups.contains(t->ReloadGroup)) {
    return Error("Cannot process template resource " + path + " - reload_group " +
                 util::Quote(t->ReloadGroup) + ": the settings file has no [reload_groups." +
                 t->ReloadGroup + "]");
  }
  t->Path = path;
  t->Name = path;
  if (const std::string dir = config.ConfigDir + "/";
      !config.ConfigDir.empty() && util::HasPrefix(path, dir)) {
    t->Name = path.substr(dir.size());
  }
  t->detectDrift = config.Resync > std::chrono::nanoseconds(0);
  t->keepStageFile = config.KeepStageFile;
  t->noop = config.Noop;
  t->diff = config.Diff;
  t->syncOnly = config.SyncOnly;
  t->storeClient = config.StoreClient;
  t->store = std::make_unique<keystore::Store>();
  // The general functions keep no state of their own: one set of them,
  // shared by reference, serves every resource.
  static const auto kGeneralFuncs = std::make_shared<const texttemplate::FuncMap>(newFuncMap());
  t->funcMap.general = kGeneralFuncs;
  t->funcMap.store = t->store.get();
  t->funcMap.missing_key_option = *missing_key;

  // The daemon's prefix, or the resource's backend's (resource/template/sources.h).
  if (Error err = BindBackends(t.get(), config); !err.ok()) {
    return Error("Cannot process template resource " + path + " - " + err.message());
  }
  if (!util::HasPrefix(t->Prefix, "/")) t->Prefix = "/" + t->Prefix;

  if (t->HasContents && !t->Src.empty()) {
    return Error("Cannot process template resource " + path +
                 " - src and contents both given: a resource takes one of them");
  }
  if (t->Src.empty() && !t->HasContents) {
    return Error("Cannot process template resource " + path +
                 " - empty src template: give src or contents");
  }
  // A src names a file below the template directory; symbolic links placed
  // there are followed wherever they point, but ".." may not climb out.
  // (Joined to the directory, a leading "/" means the same as none.)
  std::string_view rel = t->Src;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::string src = util::CleanPath(rel);
  if (src == ".." || util::HasPrefix(src, "../")) {
    return Error("Cannot process template resource " + path + " - src " + util::Quote(t->Src) +
                 " leaves the template directory " + config.TemplateDir);
  }

  if (t->Uid == -1) {
    if (!t->Owner.empty()) {
      auto id = LookupUserId(t->Owner);
      if (!id.ok()) return Error("Cannot find owner's UID - " + id.error().message());
      auto n = util::Atoi(*id);
      if (!n.ok()) return Error("Cannot convert string to int - " + n.error().message());
      t->Uid = *n;
    } else {
      t->Uid = static_cast<int64_t>(::geteuid());
    }
  }
  if (t->Gid == -1) {
    if (!t->Group.empty()) {
      auto id = LookupGroupId(t->Group);
      if (!id.ok()) return Error("Cannot find group's GID - " + id.error().message());
      auto n = util::Atoi(*id);
      if (!n.ok()) return Error("Cannot convert string to int - " + n.error().message());
      t->Gid = *n;
    } else {
      t->Gid = static_cast<int64_t>(::getegid());
    }
  }

  if (!t->HasContents) t->Src = util::JoinPath(config.TemplateDir, t->Src);
  return t;
}

Result<texttemplate::Template> TemplateResource::parseTemplate() const {
  if (HasContents) {
    log::Debug("Compiling the contents of " + Path);
    texttemplate::Template tmpl(Name);
    funcMap.AttachTo(tmpl);
    tmpl.Delims(LeftDelimiter, RightDelimiter);
    if (Error err = tmpl.Parse(Contents); !err.ok()) {
      return Error("Unable to process contents of " + Path + ", " + err.message());
    }
    return tmpl;
  }
  log::Debug("Using source template " + Src);
  if (Error err = CheckTemplateFile(Src); !err.ok()) return err;
  log::Debug("Compiling source template " + Src);
  texttemplate::Template tmpl(util::BasePath(Src));
  funcMap.AttachTo(tmpl);
  tmpl.Delims(LeftDelimiter, RightDelimiter);
  if (Error err = tmpl.ParseFile(Src); !err.ok()) {
    return Error("Unable to process template " + Src + ", " + err.message());
  }
  return tmpl;
}

Error CheckTemplateFile(const std::string& src) {
  struct stat st;
  return CheckTemplateFile(src, &st);
}

Error CheckTemplateFile(const std::string& src, struct stat* st) {
  if (::stat(src.c_str(), st) != 0) {
    if (errno == ENOENT) return Error("Missing template: " + src);
    return Error(util::PathError("stat", src, errno));
  }
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return util::NotRegularFileError(src, st->st_mode);
  }
  return Error();
}

void ResourceFuncs::AttachTo(texttemplate::Template& tmpl) const {
  if (general != nullptr) tmpl.Funcs(general);
  if (store != nullptr) tmpl.Funcs(StoreFuncs(*store));
  if (missing_key_option != nullptr) (void)tmpl.Option(missing_key_option);
}

LoadResult getTemplateResources(const Config& config) {
  LoadResult result;
  log::Debug("Loading template resources from confdir " + config.ConfDir);
  if (!util::IsFileExist(config.ConfDir)) {
    log::Warning("Cannot load template resources: confdir '" + config.ConfDir + "' does not exist");
    return result;
  }
  auto paths = util::RecursiveLookup(config.ConfigDir, "*toml", false, keystore::MatchGlob);
  if (!paths.ok()) {
    result.error = paths.error();
    return result;
  }
  if (paths->empty()) log::Warning("Found no templates");
  std::vector<Result<std::unique_ptr<TemplateResource>>> loaded;
  loaded.reserve(paths->size());
  for (size_t i = 0; i < paths->size(); ++i) loaded.emplace_back(Error("not loaded"));
  auto load = [&](size_t i) {
    log::Debug("Found template: " + (*paths)[i]);
    loaded[i] = NewTemplateResource((*paths)[i], config);
  };
  // Thousands of resource files load on a few threads at once; their
  // order, and so the last failure, stays that of the walk. (The log
  // records of different files may then interleave.)
  const size_t threads =
      paths->size() < kParallelLoadFrom
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoadThreads);
  if (threads == 1) {
    for (size_t i = 0; i < paths->size(); ++i) load(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < paths->size(); i = next++) load(i);
      });
    }
  }
  DestinationClaims claims;
  for (auto& t : loaded) {
    if (!t.ok()) {
      result.error = t.error();
      continue;
    }
    if (std::string shared = claims.Claim((*t)->Path, (*t)->Dest); !shared.empty()) {
      log::Warning(shared);
    }
    if (std::string decimal = DecimalModeWarning((*t)->Mode); !decimal.empty()) {
      log::Warning((*t)->Path + ": " + decimal);
    }
    result.resources.push_back(std::move(*t));
  }
  // What a killed run left beside the destinations goes, at start and at a
  // reload (each destination once); never when staged files are to be kept
  // or nothing is to be changed.
  if (!config.KeepStageFile && !config.Noop) {
    std::vector<std::string> dests;
    dests.reserve(result.resources.size());
    for (const auto& t : result.resources) dests.push_back(t->Dest);
    RemoveStaleStagedFiles(dests);
  }
  return result;
}

std::string DestinationClaims::Claim(const std::string& resource, const std::string& dest) {
  if (dest.empty()) return "";
  std::string file = util::CleanPath(dest);
  if (file.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) file = util::JoinPath(cwd, file);
  }
  auto [it, claimed] = owners_.emplace(file, resource);
  if (claimed) return "";
  return resource + ": dest " + file + " is also the dest of " + it->second +
         "; the two overwrite each other";
}

Error TemplateResource::setVars() {
  if (!backendsRead.empty()) return setVarsFromSources();
  log::Debug("Retrieving keys from store");
  log::Debug("Key prefix set to " + Prefix);
  auto values = storeClient->GetValues(AppendPrefix(Prefix, Keys));
  if (!values.ok()) return values.error();
  setValues(std::move(*values));
  return Error();
}

void TemplateResource::setValues(backends::ValueMap read) {
  backends::ValueMap* values = &read;
  valuesRead = values->size();
  secretValues = storeClient->HoldsSecrets(*values);
  NoteValuesRead(Path, Prefix, Keys, valuesRead);

  if (log::Enabled(log::kDebug)) {
    std::vector<std::string> keys;
    keys.reserve(values->size());
    for (const auto& [k, v] : *values) keys.push_back(k);
    log::Debug("Got the following map from store: " + util::BracketList(keys));
  }

  // A key of the store is JoinPath("/", the key less the prefix): the rest
  // itself when it is a clean absolute path, which with a prefix ending in
  // "/" means from that "/". How much of key to cut off for that, or npos
  // when the rest must be cleaned.
  auto cut_for = [this](std::string_view key) {
    size_t cut = util::HasPrefix(key, Prefix) ? Prefix.size() : 0;
    if (cut > 0 && key[cut - 1] == '/') --cut;
    const std::string_view rest = key.substr(cut);
    return !rest.empty() && rest[0] == '/' && util::IsCleanPath(rest) ? cut
                                                                      : std::string_view::npos;
  };
  // Mostly every key is its own store key (the prefix is "/" and the keys
  // are clean): the store takes the whole map over.
  if (std::all_of(values->begin(), values->end(),
                  [&](const auto& pair) { return cut_for(pair.first) == 0; })) {
    store->Replace(std::move(*values));
    return;
  }
  // Otherwise each pair keeps its node: the key is rewritten in place and
  // the node moves to the store's map, so that no key or value is copied.
  // In key order the nodes go in at the end at constant cost, and mostly
  // they stay in order.
  keystore::Store::Pairs pairs;
  while (!values->empty()) {
    auto node = values->extract(values->begin());
    std::string& key = node.key();
    if (const size_t cut = cut_for(key); cut != std::string_view::npos) {
      key.erase(0, cut);
    } else {
      std::string_view rest = key;
      if (util::HasPrefix(rest, Prefix)) rest.remove_prefix(Prefix.size());
      key = util::JoinPath("/", rest);
    }
    auto it = pairs.insert(pairs.end(), std::move(node));
    // Two keys that clean to one: the later value stays.
    if (node) it->second = std::move(node.mapped());
  }
  store->Replace(std::move(pairs));
}

Error TemplateResource::setFileMode() {
  if (!Mode.empty()) {
    auto mode = ParseUintBase0(Mode, 32);
    if (!mode.ok()) return mode.error();
    FileMode = static_cast<uint32_t>(*mode);
    return Error();
  }
  struct stat st;
  if (::stat(Dest.c_str(), &st) == 0) {
    FileMode = util::GoFileMode(st.st_mode) &
               (util::kModePerm | util::kModeSetuid | util::kModeSetgid | util::kModeSticky);
    return Error();
  }
  if (errno != ENOENT) return Error(util::PathError("stat", Dest, errno));
  FileMode = 0644;
  return Error();
}

namespace {

// The MD5 of a file, or "" when it cannot be read.
std::string Md5Of(const std::string& path) {
  auto info = util::FileStat(path);
  return info.ok() ? info->Md5 : "";
}

// Sleeps for d unless stop comes first; false then. A sleeping render does
// not hold one of the task pool's slots.
bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) {
  TaskPool::BlockingRegion blocking;
  return util::SleepFor(d, stop);
}

}  // namespace

Error TemplateResource::process(bool settle, std::stop_token stop) {
  log::ResourceScope scope(Path);
  metrics::Stopwatch took;
  updated = false;
  refused = false;
  Error err = processPass(settle, stop);
  processed = true;
  metrics::RecordRender(Name,
                        refused     ? metrics::RenderOutcome::kRefused
                        : !err.ok() ? metrics::RenderOutcome::kFailed
                        : updated   ? metrics::RenderOutcome::kUpdated
                                    : metrics::RenderOutcome::kUnchanged,
                        took);
  return err;
}

Error TemplateResource::checkMinKeys() {
  if (MinKeys <= 0 || valuesRead >= static_cast<uint64_t>(MinKeys)) return Error();
  refused = true;
  return Error("refused: keys yielded " + std::to_string(valuesRead) + " value" +
               (valuesRead == 1 ? "" : "s") + ", min_keys " + std::to_string(MinKeys) +
               " (resource " + Name + ", " + Dest + ")");
}

Error TemplateResource::stage(backends::ValueMap* values) {
  // A FIFO or device as destination would be waited on by the comparison
  // and replaced by the install: neither is a file this daemon manages.
  if (Error err = util::RefuseSpecialFile(Dest); !err.ok()) return err;
  if (Error err = setFileMode(); !err.ok()) return err;
  if (values != nullptr) {
    setValues(std::move(*values));
  } else if (Error err = setVars(); !err.ok()) {
    return err;
  }
  if (Error err = checkMinKeys(); !err.ok()) return err;
  return createStageFile();
}

Error TemplateResource::processPass(bool settle, std::stop_token stop) {
  if (Error err = stage(); !err.ok()) return err;
  if (settle && Settle.enabled()) {
    // Debounce: while the rendering keeps changing, read and render again.
    // Without a staged file the rendering is the destination already.
    std::string rendered = StageInfo.Md5;
    if (!StageFile.empty() && rendered != Md5Of(Dest)) {
      using Clock = std::chrono::steady_clock;
      const auto latest = Clock::now() + Settle.max;
      while (Clock::now() < latest) {
        const auto pause = std::min<std::chrono::nanoseconds>(Settle.min, latest - Clock::now());
        log::Debug("Waiting " + util::FormatGoDuration(pause) + " for " + Dest + " to settle");
        const bool woke = SleepUnlessStopped(pause, stop);
        if (!StageFile.empty()) daemon::ReleaseTemporary(StageFile, /*remove=*/true);
        if (!woke) return Error();  // ending or reloading: this pass is dropped
        if (Error err = setVars(); !err.ok()) return err;
        if (Error err = checkMinKeys(); !err.ok()) return err;
        if (Error err = createStageFile(); !err.ok()) return err;
        const std::string again = StageInfo.Md5;
        if (again == rendered) break;
        rendered = again;
      }
    }
  }
  return sync();
}

}  // namespace quillet::resource::template_
