/*
 * Treats the template resources of one reload group as a unit, so that their files change
 * together. ReloadGroups sorts the loaded resources into groups, Trigger lets one thread at a time
 * run a group's passes, and ProcessGroup makes one pass through a short-lived GroupPass. The pass
 * reads the values once, then stages, compares, checks, installs and reloads; a failed read,
 * staging, check or install ends it before the next step. The outcome is left in flags on the
 * members and in failedPasses, which no lock here guards, so passes over one group must not
 * overlap.
 */
#include "resource/template/reload_group.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/command.h"
#include "resource/template/install.h"
#include "resource/template/task_pool.h"
#include "texttemplate/value.h"
#include "util/duration.h"
#include "util/fileinfo.h"
#include "util/gofmt.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {

// The first caller becomes the runner and loops here; callers that come meanwhile leave a mark in
// dirty_ and return. With eight changes during one pass, the runner makes one more pass, not
// eight.
void ReloadGroup::Trigger(std::stop_token stop, const std::function<void()>& pass) {
  {
    std::lock_guard lock(mu_);
    // Set before running_ is looked at, so that a caller that returns at once has left its change
    // for the runner to find.
    dirty_ = true;
    if (running_) return;  // the pass pending or under way takes it in
    running_ = true;
  }
  for (;;) {
    // Each round waits again, so changes that come in during a pass are also gathered for the
    // group's wait before the next one.
    if (wait > wait.zero()) {
      TaskPool::BlockingRegion waiting;  // holds no render slot meanwhile
      util::SleepFor(wait, stop);
    }
    {
      std::lock_guard lock(mu_);
      // Cleared after the wait and before the pass: changes up to here are covered by the read
      // that follows, while later ones set it again and cause another round.
      dirty_ = false;
      if (stop.stop_requested()) {
        running_ = false;
        return;
      }
    }
    pass();
    // The look at dirty_ and the reset of running_ share one lock. With a gap between them, a
    // caller could still see running_ set and return just as the runner leaves, and its change
    // would get no pass.
    std::lock_guard lock(mu_);
    if (!dirty_ || stop.stop_requested()) {
      running_ = false;
      return;
    }
  }
}

// Groups come into being with their first member, in the order of the resources, so each has at
// least one member; GroupPass relies on that when it takes members.front(). The groups keep plain
// pointers, so the resources must outlive them.
ReloadGroups::ReloadGroups(const Config& config, const TemplateResources& resources) {
  std::map<std::string, ReloadGroup*> by_name;
  for (const auto& t : resources) {
    if (t->ReloadGroup.empty()) continue;
    auto settings = config.ReloadGroups.find(t->ReloadGroup);
    if (settings == config.ReloadGroups.end()) continue;
    // A reference to the map's slot: null on the first resource of that name, and filled below so
    // that later ones join the same group.
    ReloadGroup*& group = by_name[t->ReloadGroup];
    if (group == nullptr) {
      auto made = std::make_unique<ReloadGroup>();
      made->Name = t->ReloadGroup;
      made->settings = settings->second;
      // An empty or unparsable Wait leaves the wait at zero, and Trigger then starts its pass
      // without sleeping.
      if (auto wait = util::ParseSettingDuration(made->settings.Wait);
          wait.ok() && !made->settings.Wait.empty()) {
        made->wait = *wait;
      }
      group = made.get();
      groups_.push_back(std::move(made));
    }
    group->members.push_back(t.get());
    of_[t.get()] = group;
  }
}

// Looks t up by address, so a copy of a member is not found.
ReloadGroup* ReloadGroups::Of(const TemplateResource& t) const {
  auto it = of_.find(&t);
  return it == of_.end() ? nullptr : it->second;
}

namespace {

bool HasCommand(const std::string& line, const std::vector<std::string>& words) {
  return !line.empty() || !words.empty();
}

// A changed member on its way in: its staged file, and once installed, how
// (renamed or written in place) and the file it replaced.
struct Change {
  explicit Change(TemplateResource* t) : member(t) {}
  TemplateResource* member;
  bool existed = false;
  std::unique_ptr<PreviousFile> previous;
  bool installed = false;
  bool renamed = false;
};

// The data of the group's commands: {{.staged}} and {{.dests}}.
texttemplate::Value CommandData(const ReloadGroup& group, const std::vector<Change>& changes) {
  texttemplate::Map staged;
  for (const Change& c : changes) staged.emplace(c.member->Dest, c.member->StageFile);
  std::vector<std::string> dests;
  dests.reserve(group.members.size());
  for (const TemplateResource* t : group.members) dests.push_back(t->Dest);
  texttemplate::Map data;
  data.emplace("staged", texttemplate::Value(std::move(staged)));
  data.emplace("dests", texttemplate::Value(dests));
  return texttemplate::Value(std::move(data));
}

// What the group's reload stands for: the MD5s of all members' renderings.
std::string GroupContent(const ReloadGroup& group) {
  // Built in member order, so a change in one member's rendering gives another string. It is what
  // ties a failed reload to the content it was for.
  std::string md5s;
  for (const TemplateResource* t : group.members) md5s += t->StageInfo.Md5 + " ";
  return md5s;
}

// Puts back, newest first, the members already installed.
std::string RollBack(std::vector<Change>& changes, const std::string& label) {
  // Collects what could not be put back, as text to append to the install's error; it stays empty
  // when all went well. One failure does not keep the remaining members from being restored.
  std::string failures;
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    // Passes over the members after the failed one, and the failed one too if its install did not
    // take hold.
    if (!c->installed) continue;
    const std::string& dest = c->member->Dest;
    Error err;
    // A destination that existed gets its old file back; one that the install created is removed,
    // since there was nothing there before.
    if (c->existed) {
      err = c->previous->Restore(dest, c->renamed, c->member->durable);
    } else if (::unlink(dest.c_str()) != 0) {
      err = Error(util::PathError("remove", dest, errno));
    }
    c->member->updated = false;
    if (err.ok()) {
      log::Info("Put the previous " + dest + " back (" + label + ")");
    } else {
      log::Error("Cannot put the previous " + dest + " back: " + err.message() + " (" + label +
                 ")");
      failures += "; " + dest + " could not be put back: " + err.message();
    }
  }
  return failures;
}

// The values of all that t's keys stand for: each key and everything
// beneath it.
backends::ValueMap ValuesOf(const TemplateResource& t, const backends::ValueMap& all) {
  // Relies on the map's sorted order. For the key /web, with /web, /web-old, /web/port and /webx
  // in the map, the scan starts at /web and takes it, skips /web-old, takes /web/port and stops at
  // /webx.
  backends::ValueMap own;
  for (const std::string& key : AppendPrefix(t.Prefix, t.Keys)) {
    const std::string below = key.ends_with('/') ? key : key + "/";
    for (auto it = all.lower_bound(key); it != all.end(); ++it) {
      if (it->first != key && !it->first.starts_with(below)) {
        // Past the prefix nothing more can match. A name such as /web-old sorts before /web/,
        // because '-' comes before '/', so it must be skipped rather than end the scan.
        if (it->first > below) break;
        continue;
      }
      // Overlapping keys such as /web and /web/port reach the same entry twice; the second insert
      // changes nothing.
      own.insert(*it);
    }
  }
  return own;
}

// The state of a single pass. It is made afresh for each one, as guards_ and data_ are filled
// along the way and not reset.
class GroupPass {
 public:
  explicit GroupPass(ReloadGroup& group) : group_(group), label_(group.Label()) {}

  Error Run() {
    // One read for all members, so that they all see the same state of
    // the backend (one revision, where the backend has them).
    std::set<std::string> keys;
    // The set drops keys that several members share, so each is asked for once.
    for (const TemplateResource* t : group_.members) {
      for (auto& k : AppendPrefix(t->Prefix, t->Keys)) keys.insert(std::move(k));
    }
    // The first member's client reads for the whole group.
    auto values = group_.members.front()->storeClient->GetValues(
        std::vector<std::string>(keys.begin(), keys.end()));
    if (!values.ok()) {
      return Error("reload group " + group_.Name + ": " + values.error().message() +
                   "; no member was changed");
    }
    for (TemplateResource* t : group_.members) {
      log::ResourceScope scope(t->Path);
      // Cuts the shared read down to this member's own keys before it is rendered.
      backends::ValueMap own = ValuesOf(*t, *values);
      if (Error err = t->stage(&own); !err.ok()) return Failed(*t, err);
      // Added for every member, changed or not, so that a guard's position equals its member's;
      // Install finds the guard that way.
      guards_.push_back(std::make_unique<StageFileGuard>(t->StageFile, t->keepStageFile));
      if (t->keepStageFile) log::Info("Keeping staged file: " + t->StageFile);
    }
    std::vector<Change> changes;
    for (TemplateResource* t : group_.members) {
      log::Debug("Comparing candidate config to " + t->Dest);
      auto changed = IsConfigChanged(t->StageInfo, t->Dest);
      if (!changed.ok()) log::Error(changed.error().message());
      // A comparison that fails counts as a change: the member goes through the checks and is
      // installed rather than being left out.
      if (!changed.ok() || *changed) changes.emplace_back(t);
    }
    data_ = CommandData(group_, changes);
    TemplateResource& first = *group_.members.front();
    // Settings that concern the group as a whole, such as syncOnly, noop and the command timeout,
    // are taken from the first member.
    const bool reloads =
        !first.syncOnly && HasCommand(group_.settings.ReloadCmd, group_.settings.ReloadArgv);
    // Leaves before the checks and before a pending reload, so noop runs none of the commands.
    if (first.noop) {
      for (const Change& c : changes) {
        log::Warning("Noop mode enabled. " + c.member->Dest + " will not be modified");
      }
      return Error();
    }
    if (changes.empty()) {
      log::Debug("Target configs of " + label_ + " in sync");
      // The pending reload is looked up by content: it is run again only if the failure was
      // recorded for these same renderings.
      if (!reloads || !ReloadPending(label_, GroupContent(group_))) return Error();
      log::Info("Target configs of " + label_ +
                " in sync, but the last reload failed: " + "reloading again");
      return Reload();
    }
    for (const Change& c : changes) {
      log::Info("Target config " + c.member->Dest + " out of sync (" + label_ + ")");
    }
    if (Error err = Check(changes); !err.ok()) return err;
    if (Error err = Install(changes); !err.ok()) return err;
    if (reloads) {
      // The new files stay in place when the reload fails. The next pass then finds nothing
      // changed and comes to the retry above.
      if (Error err = Reload(); !err.ok()) return err;
    }
    for (const Change& c : changes) {
      log::Info("Target config " + c.member->Dest + " has been updated (" + label_ + ")");
    }
    return Error();
  }

 private:
  // The message says that no member was changed, so this may be used only before Install has
  // begun.
  Error Failed(const TemplateResource& member, const Error& err) const {
    return Error("reload group " + group_.Name + ": member " + member.Name + ": " + err.message() +
                 "; no member was changed");
  }

  // The output guards and each changed member's own check, then the
  // group's check over them all.
  Error Check(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      TemplateResource& t = *c.member;
      log::ResourceScope scope(t.Path);
      const OutputGuards guards{t.AllowEmpty, t.MaxShrinkPercent};
      if (Error err = CheckOutputGuards(guards, t.StageBytes, t.StageBlank, t.Dest); !err.ok()) {
        // Sets this member apart in the metrics, where it counts as refused while the others count
        // as failed.
        t.refused = true;
        return Failed(t, Error(err.message() + " (" + t.Dest + ")"));
      }
      // syncOnly skips the command but not the output guards above.
      if (t.syncOnly || !HasCommand(t.CheckCmd, t.CheckArgv)) continue;
      metrics::Stopwatch took;
      Error err = t.check();
      // Recorded before the result is acted on, so that failed checks are counted too.
      metrics::RecordCommand(t.Name, metrics::CommandKind::kCheck, err.ok(), took);
      if (!err.ok()) return Failed(t, Error("Config check failed: " + err.message()));
    }
    const TemplateResource& first = *group_.members.front();
    if (first.syncOnly || !HasCommand(group_.settings.CheckCmd, group_.settings.CheckArgv)) {
      return Error();
    }
    log::ResourceScope scope(label_);
    metrics::Stopwatch took;
    Error err = runTemplatedCommand("check", group_.settings.CheckCmd, group_.settings.CheckArgv,
                                    data_, first.CommandTimeout);
    metrics::RecordCommand(label_, metrics::CommandKind::kCheck, err.ok(), took);
    if (!err.ok()) {
      return Error("reload group " + group_.Name + ": group check failed: " + err.message() +
                   "; no member was changed");
    }
    return Error();
  }

  // Every changed member in order, each after a copy of its destination is
  // kept; a failure puts the installed ones back.
  Error Install(std::vector<Change>& changes) {
    for (size_t i = 0; i < changes.size(); ++i) {
      Change& c = changes[i];
      TemplateResource& t = *c.member;
      log::ResourceScope scope(t.Path);
      Error err;
      c.existed = util::IsFileExist(t.Dest);
      c.previous = std::make_unique<PreviousFile>();
      if (c.existed) {
        // A copy that cannot be kept stops the install of this member, as it could not be undone
        // later.
        if (Error kept = c.previous->Keep(t.Dest, t.durable); !kept.ok()) {
          err = Error("Cannot keep the previous " + t.Dest + ": " + kept.message());
        }
      }
      if (err.ok()) {
        log::Debug("Overwriting target config " + t.Dest);
        err = InstallFile(t.StageFile, t.Dest, t.FileMode, t.Uid, t.Gid, &c.renamed,
                          InPlaceRoom::kReserve, t.durable);
        if (c.renamed) guards_[Index(t)]->Installed();
        // A rename may have happened even though InstallFile reports an error. The destination is
        // then already the new file, so it must count as installed for RollBack to restore it.
        c.installed = c.renamed || err.ok();
      }
      if (!err.ok()) {
        const std::string failures = RollBack(changes, label_);
        return Error("reload group " + group_.Name + ": member " + t.Name + ": " + err.message() +
                     (i == 0 ? "; no member was changed"
                             : "; the members installed before it were put back") +
                     failures);
      }
      t.updated = true;
    }
    // The backups, now that the install stands.
    for (Change& c : changes) {
      TemplateResource& t = *c.member;
      // Rotating waits until all members are installed, so that an install that was rolled back
      // uses up no backup. A destination that did not exist before has no copy to rotate.
      if (t.Backup <= 0 || !c.previous->kept()) continue;
      if (Error err = RotateBackups(c.previous->path(), t.Dest, t.Backup, t.durable); !err.ok()) {
        // Only logged: the new files are in place, and a missing backup does not fail the pass.
        log::Error("Cannot back up " + t.Dest + ": " + err.message() + " (" + label_ + ")");
      }
    }
    return Error();
  }

  Error Reload() {
    log::ResourceScope scope(label_);
    const TemplateResource& first = *group_.members.front();
    metrics::Stopwatch took;
    Error err = runTemplatedCommand("reload", group_.settings.ReloadCmd, group_.settings.ReloadArgv,
                                    data_, first.CommandTimeout);
    metrics::RecordCommand(label_, metrics::CommandKind::kReload, err.ok(), took);
    // Records success as well as failure, before the error returns, so that a later pass without
    // changes can tell whether this content still needs a reload.
    RecordReload(label_, GroupContent(group_), err.ok());
    if (!err.ok()) return Error("reload group " + group_.Name + ": " + err.message());
    log::Info("Reloaded " + label_);
    return Error();
  }

  // The position of t among the members, which is also its position in guards_. Callers pass a
  // member, so the final return is not reached.
  size_t Index(const TemplateResource& t) const {
    for (size_t i = 0; i < group_.members.size(); ++i) {
      if (group_.members[i] == &t) return i;
    }
    return 0;
  }

  ReloadGroup& group_;
  const std::string label_;
  std::vector<std::unique_ptr<StageFileGuard>> guards_;  // one per member, in order
  texttemplate::Value data_;                             // the group commands' data
};

}  // namespace

// Clears the flags of the last pass first, since a pass that ends early would otherwise report old
// outcomes.
Error ProcessGroup(ReloadGroup& group) {
  metrics::Stopwatch took;
  for (TemplateResource* t : group.members) {
    t->updated = false;
    t->refused = false;
  }
  Error err = GroupPass(group).Run();
  for (TemplateResource* t : group.members) {
    t->processed = true;
    // The order of the cases matters: a member that was installed but whose group's reload failed
    // still has updated set, yet counts as failed. Each member is given the time of the whole
    // pass.
    metrics::RecordRender(t->Name,
                          t->refused   ? metrics::RenderOutcome::kRefused
                          : !err.ok()  ? metrics::RenderOutcome::kFailed
                          : t->updated ? metrics::RenderOutcome::kUpdated
                                       : metrics::RenderOutcome::kUnchanged,
                          took);
  }
  // Two failures in a row give 2, and the next success sets it back to 0.
  group.failedPasses = err.ok() ? 0 : group.failedPasses + 1;  // one pass at a time
  return err;
}

// Gathers the problems of all groups instead of stopping at the first, so one run can report them
// together.
std::vector<std::string> CheckReloadGroups(const Config& config,
                                           const std::vector<std::string>& members) {
  std::vector<std::string> problems;
  const std::set<std::string> named(members.begin(), members.end());
  for (const auto& [name, settings] : config.ReloadGroups) {
    const std::string where = "[reload_groups." + name + "]";
    if (!named.contains(name)) {
      problems.push_back(where + ": no template resource names reload_group " + util::Quote(name));
    }
    if (Error err = parseCheckCommand(settings.CheckCmd, settings.CheckArgv); !err.ok()) {
      problems.push_back(where + " check_cmd: " + err.message());
    }
    if (Error err = parseCheckCommand(settings.ReloadCmd, settings.ReloadArgv); !err.ok()) {
      problems.push_back(where + " reload_cmd: " + err.message());
    }
  }
  return problems;
}

}  // namespace quillet::resource::template_
