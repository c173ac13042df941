// The template function library: the named functions every template of a
// template resource may call, on top of the engine's built-ins.
//
//   // Once per process: the general and Sprig functions keep no state of
//   // their own, so one map, shared by reference, serves every resource.
//   static const auto general =
//       std::make_shared<const FuncMap>(newFuncMap());
//   texttemplate::Template t(name);
//   t.Funcs(general);                  // shared, not copied
//   t.Funcs(StoreFuncs(store));        // + the 7 lookups of this resource's store
//
// Only the key-store lookups are bound per resource (to its own store);
// TemplateResource attaches both before parsing (template_resource.cpp).
// The functions keep references to the store and the resolver they were
// bound to: both must outlive every map (and every template) that holds
// them. Calling the functions from several threads at once is safe: the
// store takes its own lock, the resolver must be thread-safe (the system
// resolver is) and the rest share nothing.
//
// Values handed to templates: a KVPair is a struct of type keystore.KVPair
// (.Key, .Value); "gets" gives a list of them (keystore.KVPairs);
// "lookupSRV" gives records of type net.SRV (.Target, .Port, .Priority,
// .Weight, the numbers uint16); "datetime" gives a time.Time with Go's
// methods (Format, Unix, Year, ...; see funcs_values.h).
#pragma once

#include <memory>

#include "keystore/store.h"
#include "net/dns.h"
#include "texttemplate/function.h"

namespace quillet::resource::template_ {

using FuncMap = texttemplate::FuncMap;

// A new map holding the 35 general functions and the Sprig ones
// (funcs_sprig.h). DNS lookups ("lookupIP",
// "lookupIPV4", "lookupIPV6", "lookupSRV") go through resolver.
FuncMap newFuncMap(net::Resolver& resolver = net::SystemResolver());

// Copies every entry of source into target, replacing same-named entries.
void addFuncs(FuncMap& target, const FuncMap& source);

// The seven lookups bound to store: "exists", "ls", "lsdir", "get", "gets",
// "getv" and "getvs".
FuncMap StoreFuncs(const keystore::Store& store);

// The same seven lookups, of the store named by the StoreScope that the
// calling thread is in (an empty store outside any): one map, so that one
// parsed template serves every resource that renders the same file. The map
// is shared and never changes.
std::shared_ptr<const FuncMap> ScopedStoreFuncs();

// While it lives, the calling thread's ScopedStoreFuncs look up store,
// which must outlive the scope. Scopes nest.
class StoreScope {
 public:
  explicit StoreScope(const keystore::Store* store);
  ~StoreScope();
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;

 private:
  const keystore::Store* previous_;
};

}  // namespace quillet::resource::template_
