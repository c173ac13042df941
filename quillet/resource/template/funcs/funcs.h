// The template function library: the named functions every template of a
// template resource may call, on top of the engine's built-ins.
//
//   FuncMap funcs = newFuncMap();              // the general and Sprig functions
//   addFuncs(funcs, StoreFuncs(store));        // + the 7 key-store lookups
//   texttemplate::Template t(name);
//   t.Funcs(funcs);                            // before parsing
//
// Each template resource builds its own map. The functions keep references
// to the store and the resolver they were bound to: both must outlive every
// map (and every template) that holds them. Calling the functions from
// several threads at once is safe: the store takes its own lock, the
// resolver must be thread-safe (the system resolver is) and the rest share
// nothing.
//
// Values handed to templates: a KVPair is a struct of type keystore.KVPair
// (.Key, .Value); "gets" gives a list of them; "lookupSRV" gives records of
// type net.SRV (.Target, .Port, .Priority, .Weight); "datetime" gives a
// time.Time with Go's methods (Format, Unix, Year, ...; see funcs_values.h).
#pragma once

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

}  // namespace quillet::resource::template_
