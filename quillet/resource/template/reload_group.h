// Reload groups: template resources whose files change together and are
// checked, installed and reloaded together ([reload_groups.NAME] in the
// settings file, reload_group = "NAME" in each member's resource file).
//
// A pass over a group (ProcessGroup) reads every member's keys and renders
// every member into its staged file. When none differs from its
// destination, that is all (but a group reload that failed is run again).
// Otherwise the output guards and the own check_cmd of each changed member
// run, then the group's check_cmd once over the whole staged set; only when
// all of them pass are the changed members installed, in the order of the
// members (their resource files' order), each after a copy of the file it
// replaces is kept. A failed install puts back the members already
// installed, from those copies, in the reverse order. Then the group's
// reload_cmd runs once; the members' own reload_cmds are not run. Any
// failure leaves every member's destination as it was and is reported once
// for the group, naming the member.
//
// The group's commands are templates over {{.staged}}, a map from each
// changed member's destination to its staged file, and {{.dests}}, the
// destinations of all members. After the install, the staged files named in
// {{.staged}} are gone (renamed to their destinations).
//
// Threads: a pass over a group uses its members, so one pass at a time;
// Trigger (watch mode) keeps them apart and coalesces changes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "resource/template/config.h"
#include "resource/template/template_resource.h"
#include "util/result.h"

namespace quillet::resource::template_ {

struct ReloadGroup {
  std::string Name;
  ReloadGroupSettings settings;
  std::chrono::nanoseconds wait{0};  // parsed from settings.Wait
  std::vector<TemplateResource*> members;

  // The label of the group's series in the metrics and of its log records:
  // "reload_groups.NAME".
  std::string Label() const { return "reload_groups." + Name; }

  // Watch mode: a change of a member's keys. Unless a pass of the group is
  // pending or under way already (which then takes this change in), waits
  // for the group's wait, then runs pass, and again while changes came in
  // during one. Returns when no pass is left to run by this caller, or
  // at once on stop.
  void Trigger(std::stop_token stop, const std::function<void()>& pass);

  // Passes in a row that failed; written by the one pass under way, read by
  // the members' retries.
  std::atomic<int> failedPasses{0};

 private:
  std::mutex mu_;
  bool running_ = false;  // a Trigger runs the passes; guarded by mu_
  bool dirty_ = false;    // a change came in since the pass began; guarded by mu_
};

// The reload groups of the resources that name one, each with its members
// in the resources' order. A resource whose group is not configured is no
// member (loading refuses it).
class ReloadGroups {
 public:
  ReloadGroups(const Config& config, const TemplateResources& resources);
  // t's group, or null.
  ReloadGroup* Of(const TemplateResource& t) const;
  const std::vector<std::unique_ptr<ReloadGroup>>& groups() const { return groups_; }

 private:
  std::vector<std::unique_ptr<ReloadGroup>> groups_;
  std::map<const TemplateResource*, ReloadGroup*> of_;
};

// One pass over the group, as above; each member's pass is counted in the
// metrics. The error reads "reload group web: member web/b.toml: ...".
Error ProcessGroup(ReloadGroup& group);

// The problems of the reload groups for -check-config: a group's commands
// that do not parse, a wait that is no duration, a group without members.
// members: the names of the groups the resources name.
std::vector<std::string> CheckReloadGroups(const Config& config,
                                           const std::vector<std::string>& members);

}  // namespace quillet::resource::template_
