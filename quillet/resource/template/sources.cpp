/*
 * Lets one resource read from several backends as if they were a single store. BindBackends
 * resolves names and prefixes and puts a SourcesClient in t->storeClient; setVarsFromSources later
 * reads through it and refills the key store. The same client merges the reads, refusing a key
 * given by two sources, and turns the sources' separate watch indexes into one counter. Without
 * configured backends only the prefix is settled here.
 */
#include "resource/template/sources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "resource/template/template_resource.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::resource::template_ {
namespace {

// One backend's part of a resource's values.
struct BoundSource {
  std::string backend;  // its name
  std::shared_ptr<backends::StoreClient> client;
  std::string prefix;
  std::vector<std::string> keys;  // joined to prefix
  std::string mount;              // "": the values' own paths
  // Each backend counts in its own way, so this index is only ever handed back to the same source.
  uint64_t index = 0;             // of its last wait
};

// Puts the backend's name before the message, as in: backend "cache": followed by the client's own
// text.
Error Named(const std::string& backend, const Error& err) {
  return Error("backend " + util::Quote(backend) + ": " + err.message());
}

// The store client of a resource that reads several backends, or one named
// backend: reads give the store's keys (each source's values less its
// prefix, below its mount), errors name the backend, and a watch waits on
// every source at once, a change in any one ending it. Used by the
// resource's one thread at a time.
class SourcesClient : public backends::StoreClient {
 public:
  explicit SourcesClient(std::vector<BoundSource> sources) : sources_(std::move(sources)) {}

  // The keys asked for are the sources' own.
  Result<backends::ValueMap> GetValues(const std::vector<std::string>&) override {
    backends::ValueMap out;
    // Remembers which source gave a key, which out alone cannot tell, so that a clash can name
    // both.
    std::map<std::string, size_t, std::less<>> from;  // store key -> source
    for (size_t i = 0; i < sources_.size(); ++i) {
      const BoundSource& s = sources_[i];
      auto values = s.client->GetValues(s.keys);
      if (!values.ok()) return Named(s.backend, values.error());
      for (auto& [k, v] : *values) {
        std::string_view rest = k;
        if (util::HasPrefix(rest, s.prefix)) rest.remove_prefix(s.prefix.size());
        // With prefix "/cache", the key "/cache/app/size" leaves "/app/size". An empty mount keeps
        // that path, and a mount of "/vault" makes it "/vault/app/size".
        std::string key = util::JoinPath(s.mount.empty() ? "/" : s.mount, rest);
        auto [it, fresh] = from.emplace(key, i);
        // Only a key from a different source is a clash. Two keys of one source may come out the
        // same after the prefix is cut, and that is allowed.
        if (!fresh && it->second != i) {
          return Error("key " + key + " is given by both backend " +
                       util::Quote(sources_[it->second].backend) + " and backend " +
                       util::Quote(s.backend));
        }
        out.insert_or_assign(std::move(key), std::move(v));  // the later of one source stays
      }
    }
    return out;
  }

  Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&,
                               uint64_t waitIndex, std::stop_token stop) override {
    // The first call has no indexes to wait from. It asks each source in turn with index 0, stores
    // what comes back and returns 1; a later change returns 2, and so on. The caller sees this
    // counter and never a backend's index.
    if (waitIndex == 0 || generation_ == 0) {
      for (BoundSource& s : sources_) {
        auto index = s.client->WatchPrefix(s.prefix, s.keys, 0, stop);
        // An unchanged index tells the caller that nothing new was seen. The stop is tested before
        // the error, so a wait that was cut short is not reported as a failure.
        if (stop.stop_requested()) return waitIndex;
        if (!index.ok()) return Named(s.backend, index.error());
        s.index = *index;
      }
      return ++generation_;
    }
    std::stop_source any;
    // Passes the caller's stop on to the shared source. The threads listen to that one alone, so
    // either the caller or the first finished wait can end them all.
    std::stop_callback forward(stop, [&any] { any.request_stop(); });
    std::mutex mu;
    std::optional<size_t> first;
    std::optional<Result<uint64_t>> result;
    {
      // The inner block matters: its end joins the threads, so first and result are read below
      // without the lock and no thread outlives the locals it refers to.
      std::vector<std::jthread> waits;
      for (size_t i = 0; i < sources_.size(); ++i) {
        waits.emplace_back([&, i] {
          BoundSource& s = sources_[i];
          auto index = s.client->WatchPrefix(s.prefix, s.keys, s.index, any.get_token());
          std::lock_guard lock(mu);
          // The first to finish wins, with an index or an error; waits ended by the stop are
          // dropped. Their stored index does not move, so the next wait of those sources starts
          // again from the same place.
          if (!first && !any.stop_requested()) {
            first = i;
            result = std::move(index);
          }
          any.request_stop();
        });
      }
    }
    if (stop.stop_requested() || !first) return waitIndex;
    BoundSource& s = sources_[*first];
    if (!result->ok()) return Named(s.backend, result->error());
    s.index = **result;
    log::Debug("Backend " + util::Quote(s.backend) + " reported a change");
    return ++generation_;
  }

  // One source waits as its backend does, without a thread.
  bool WatchPrefixAsync(const std::string&, const std::vector<std::string>&, uint64_t waitIndex,
                        WatchDone done) override {
    // False means that done was not taken and will not be called from here. Waiting on several
    // sources needs the threads of WatchPrefix.
    if (sources_.size() != 1) return false;
    const BoundSource& s = sources_.front();
    // With one source the index passes straight through: waitIndex and the result are the
    // backend's own, and neither s.index nor generation_ is used. The callback copies the name, so
    // it does not depend on this object.
    return s.client->WatchPrefixAsync(
        s.prefix, s.keys, waitIndex,
        [backend = s.backend, done = std::move(done)](Result<uint64_t> index) {
          done(index.ok() ? std::move(index) : Result<uint64_t>(Named(backend, index.error())));
        });
  }

 private:
  std::vector<BoundSource> sources_;
  uint64_t generation_ = 0;  // what the watch returns
};

// "cache" becomes "/cache" and an empty prefix becomes "/".
std::string WithSlash(std::string prefix) {
  return util::HasPrefix(prefix, "/") ? prefix : "/" + prefix;
}

}  // namespace

Error BindBackends(TemplateResource* t, const Config& config) {
  const std::string main = t->Backend.empty() ? std::string(backends::kDefaultBackend) : t->Backend;
  // Without tables a resource may use only the default backend. The client already in t is left
  // alone, and a non-empty daemon prefix replaces the resource's.
  if (!config.Backends) {
    if (main != backends::kDefaultBackend || !t->Sources.empty()) {
      return Error("backend " + util::Quote(main) +
                   " is unknown: the settings file has no [backends] tables");
    }
    if (!config.Prefix.empty()) t->Prefix = config.Prefix;
    return Error();
  }
  const backends::NamedClients& clients = *config.Backends;
  // The prefix of a backend's keys: the daemon's for the default backend,
  // a named backend's own, else the one written.
  auto find = [&](const std::string& name, std::string* prefix) -> const backends::NamedClient* {
    auto it = clients.find(name);
    if (it == clients.end()) return nullptr;
    if (name == backends::kDefaultBackend) {
      // An empty prefix in the settings leaves the one written in the resource.
      if (!config.Prefix.empty()) *prefix = config.Prefix;
    } else if (!it->second.prefix.empty()) {
      *prefix = it->second.prefix;
    }
    *prefix = WithSlash(*prefix);
    return &it->second;
  };
  auto unknown = [&](const std::string& name) {
    std::vector<std::string> known;
    for (const auto& [n, c] : clients) known.push_back(n);
    return Error("backend " + util::Quote(name) +
                 " is unknown (backends: " + util::Join(known, ", ") + ")");
  };
  std::vector<BoundSource> bound;
  // This lookup also rewrites t->Prefix, so it has to come before the keys are joined to it below.
  const backends::NamedClient* own = find(main, &t->Prefix);
  if (own == nullptr) return unknown(main);
  t->backendsRead.push_back({main, own->type});
  // A resource made of sources alone does not read its main backend, though that backend is still
  // listed in backendsRead. With neither keys nor sources the main backend is bound, so there is
  // at least one source.
  if (!t->Keys.empty() || t->Sources.empty()) {
    bound.push_back({main, own->client, t->Prefix, AppendPrefix(t->Prefix, t->Keys), "", 0});
  }
  for (size_t i = 0; i < t->Sources.size(); ++i) {
    Source& s = t->Sources[i];
    const std::string name = s.Backend.empty() ? std::string(backends::kDefaultBackend) : s.Backend;
    const std::string about = "sources[" + std::to_string(i) + "]: ";
    const backends::NamedClient* c = find(name, &s.Prefix);
    if (c == nullptr) return Error(about + unknown(name).message());
    if (s.Keys.empty()) return Error(about + "no keys");
    // "/vault" passes and "vault/../x" fails on its first character. A plain "/" is accepted and
    // stored below as no mount.
    if (!s.As.empty() && (s.As.front() != '/' || !util::IsCleanPath(s.As))) {
      return Error(about + "as " + util::Quote(s.As) + ": want a clean absolute path");
    }
    bound.push_back(
        {name, c->client, s.Prefix, AppendPrefix(s.Prefix, s.Keys), s.As == "/" ? "" : s.As, 0});
    // Two sources may share a backend; it is listed once.
    const bool seen = std::any_of(t->backendsRead.begin(), t->backendsRead.end(),
                                  [&](const BackendUse& u) { return u.name == name; });
    if (!seen) t->backendsRead.push_back({name, c->type});
  }
  t->storeClient = std::make_shared<SourcesClient>(std::move(bound));
  return Error();
}

std::vector<BackendUse> BackendsRead(const TemplateResource& t) {
  if (!t.backendsRead.empty()) return t.backendsRead;
  return {{std::string(backends::kDefaultBackend), ""}};
}

Error TemplateResource::setVarsFromSources() {
  // The list is empty because SourcesClient ignores it and asks for the keys bound to each source.
  auto values = storeClient->GetValues({});
  if (!values.ok()) return values.error();
  valuesRead = values->size();
  if (log::Enabled(log::kDebug)) {
    std::vector<std::string> keys;
    // Only the keys go to the log, not the values.
    for (const auto& [k, v] : *values) keys.push_back(k);
    log::Debug("Got the following map from the sources: " + util::BracketList(keys));
  }
  // Reached only when all sources were read, so a failed read leaves the store with its earlier
  // values.
  store->Replace(std::move(*values));
  return Error();
}

}  // namespace quillet::resource::template_
