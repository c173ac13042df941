#include "resource/template/template_cache.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "resource/template/funcs/funcs.h"
#include "util/slashpath.h"

namespace quillet::resource::template_ {
namespace {

// What the parse of a file depends on besides its text.
struct CacheKey {
  std::string src;
  const texttemplate::FuncMap* general;
  bool lookups;  // the store lookups are defined
  std::string missing_key_option;

  bool operator<(const CacheKey& o) const {
    return std::tie(src, general, lookups, missing_key_option) <
           std::tie(o.src, o.general, o.lookups, o.missing_key_option);
  }
};

// The file as it was when it was parsed.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct Entry {
  FileIdentity file;
  texttemplate::Template tmpl;
  // The general functions are held so that their address, part of the
  // key, is not reused by another map.
  std::shared_ptr<const texttemplate::FuncMap> general;
};

class Cache {
 public:
  Result<texttemplate::Template> Get(const std::string& src, const struct stat& st,
                                     const ResourceFuncs& funcs) {
    CacheKey key{src, funcs.general.get(), funcs.store != nullptr,
                 funcs.missing_key_option != nullptr ? funcs.missing_key_option : ""};
    const FileIdentity file{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.file == file) return it->second.tmpl;
    }
    // Parsed outside the lock: a large file does not hold up the others.
    // The status was taken before the read, so a change during the read
    // shows at the next look.
    texttemplate::Template tmpl(util::BasePath(src));
    if (funcs.general != nullptr) tmpl.Funcs(funcs.general);
    if (funcs.store != nullptr) tmpl.Funcs(ScopedStoreFuncs());
    if (funcs.missing_key_option != nullptr) (void)tmpl.Option(funcs.missing_key_option);
    if (Error err = tmpl.ParseFile(src); !err.ok()) return err;
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), Entry{file, tmpl, funcs.general});
    return tmpl;
  }

 private:
  std::mutex mu_;
  std::map<CacheKey, Entry> entries_;  // guarded by mu_
};

}  // namespace

Result<texttemplate::Template> ParsedTemplate(const std::string& src, const struct stat& st,
                                              const ResourceFuncs& funcs) {
  static auto* cache = new Cache();  // never destroyed: used up to the end
  return cache->Get(src, st, funcs);
}

}  // namespace quillet::resource::template_
