/*
 * Builds the tables that give templates their functions by name. newFuncMap makes the general
 * ones, while the key lookups come from one template, LookupFuncs, that asks a callable for the
 * store at each call. StoreFuncs ties that callable to one store; ScopedStoreFuncs reads a
 * thread-local pointer set by StoreScope, so a single shared table can serve several threads, each
 * with its own store. Resolver and stores are held by plain pointer and must outlive their use.
 */
#include "resource/template/funcs/funcs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resource/template/funcs/funcs_basic.h"
#include "resource/template/funcs/funcs_json.h"
#include "resource/template/funcs/funcs_net.h"
#include "resource/template/funcs/funcs_time.h"
#include "resource/template/funcs/funcs_values.h"
#include "resource/template/funcs/sprig/funcs_sprig.h"
#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::resource::template_ {
namespace {

using texttemplate::Function;
using texttemplate::List;
using texttemplate::MakeFunc;
using texttemplate::Map;
using texttemplate::Type;
using texttemplate::Value;
using texttemplate::Variadic;

std::vector<std::string> ToStrings(const Variadic<std::string>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// The list carries its own type name instead of that of a plain list, even when there are no
// records.
Value SRVList(const std::vector<net::SRVRecord>& records) {
  List list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(MakeSRV(r));
  return Value::TypedList(std::move(list), kSRVListType);
}

// "reverse": lists of texts or of KVPairs are reversed in place (every copy
// of the list sees it, as with a Go slice); anything else comes back as is.
Value Reverse(const Value& v) {
  if (!v.is_list()) return v;
  // The choice goes by the list's type name, not by its elements: a list of another type is
  // returned in its old order even if it holds nothing but texts.
  const std::string_view type = v.TypeName();
  if (type == "[]string" || type == kKVPairsType || type == kKVPairListType) {
    List& items = v.MutableList();
    std::reverse(items.begin(), items.end());
  }
  return v;
}

// "sortByLength" sorts its argument in place, like "reverse".
Function SortByLengthFunc() {
  return Function(
      {Type::kStringList}, false, [](std::span<const Value> args) -> texttemplate::Result<Value> {
        const Value& list = args[0];
        // Every element is checked before anything moves, so an error leaves the caller's list in
        // its old order, and the comparison below can read str() without a check of its own.
        for (const Value& e : list.list()) {
          if (!e.is_string()) {
            return Error("wrong type for value; expected string; got " + std::string(e.TypeName()));
          }
        }
        List& items = list.MutableList();
        // Length is counted in bytes, so a non-ASCII character in UTF-8 counts for more than one.
        // Equal lengths keep their order: "bb", "a", "cc" becomes "a", "bb", "cc".
        std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
          return a.str().size() < b.str().size();
        });
        return list;
      });
}

// The parameter of "sortKVByLength": a []KVPair, or the KVPairs that the
// key-store functions return.
struct KVPairList {
  static constexpr std::string_view kName = kKVPairListType;
  static constexpr std::string_view kNamed = kKVPairsType;
};

Result<Value> SortKVByLength(const Value& v) {
  if (!IsKVPairList(v)) {
    return Error("wrong type for value; expected " + std::string(kKVPairListType) + "; got " +
                 std::string(v.TypeName()));
  }
  // An element whose Key is missing or is not a text counts as length 0: it sorts to the front
  // instead of failing the call.
  auto key_length = [](const Value& kv) {
    Value key;
    return kv.object().Field("Key", &key) && key.is_string() ? key.str().size() : 0;
  };
  List& items = v.MutableList();
  // Stable, so pairs with keys of equal length stay in the order they came in. The elements are
  // sorted in place, and other holders of the list see the new order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const Value& a, const Value& b) { return key_length(a) < key_length(b); });
  // Go's function takes and returns a plain []KVPair: the KVPairs of a
  // store lookup come back as that type, sharing the sorted elements.
  return v.AsListType(kKVPairListType);
}

Result<Value> MakeMap(const Variadic<Value>& values) {
  // Arguments alternate key and value, and an odd count is refused here so that values[i + 1]
  // below stays in range. No arguments give an empty map.
  if (values.size() % 2 != 0) return Error("invalid map call");
  Map m;
  for (size_t i = 0; i < values.size(); i += 2) {
    if (!values[i].is_string()) return Error("map keys must be strings");
    // A repeated key keeps its last value: "a" 1 "a" 2 gives one entry, 2.
    m.insert_or_assign(std::string(values[i].str()), values[i + 1]);
  }
  return Value(std::move(m));
}

}  // namespace

// The lookup functions capture the resolver's address, and copies of them carry it along, so the
// resolver must outlive this table and every table it is merged into. For the Sprig names, emplace
// leaves an entry that is already present untouched, where an assignment would replace it.
FuncMap newFuncMap(net::Resolver& resolver) {
  net::Resolver* r = &resolver;
  FuncMap m;
  m["base"] = MakeFunc([](std::string_view p) { return util::BasePath(p); });
  m["dir"] = MakeFunc([](std::string_view p) { return util::DirPath(p); });
  m["split"] =
      MakeFunc([](std::string_view s, std::string_view sep) { return util::Split(s, sep); });
  m["join"] = MakeFunc(
      [](std::vector<std::string> parts, std::string_view sep) { return util::Join(parts, sep); });
  m["toUpper"] = MakeFunc([](std::string_view s) { return util::ToUpper(s); });
  m["toLower"] = MakeFunc([](std::string_view s) { return util::ToLower(s); });
  m["contains"] = MakeFunc([](std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
  });
  m["replace"] =
      MakeFunc([](std::string_view s, std::string_view old_text, std::string_view new_text,
                  int64_t n) { return ReplaceText(s, old_text, new_text, n); });
  m["trimSuffix"] =
      MakeFunc([](std::string_view s, std::string_view suffix) { return TrimSuffix(s, suffix); });
  m["json"] = MakeFunc([](std::string_view text) { return DecodeJSONObject(text); });
  m["jsonArray"] = MakeFunc([](std::string_view text) { return DecodeJSONArray(text); });
  m["map"] = MakeFunc([](Variadic<Value> values) { return MakeMap(values); });
  m["getenv"] = MakeFunc([](std::string name, Variadic<std::string> defaults) {
    return Getenv(name, ToStrings(defaults));
  });
  // The clock is read at each call, not when the table is built, so two uses in one template can
  // give different times.
  m["datetime"] = MakeFunc([] { return MakeTime(TimeOfDay::Now()); });
  m["hostname"] = MakeFunc([] { return Hostname(); });
  m["fileExists"] = MakeFunc([](std::string path) { return IsFileExist(path); });
  m["base64Encode"] = MakeFunc([](std::string_view s) { return Base64Encode(s); });
  m["base64Decode"] = MakeFunc([](std::string_view s) { return Base64Decode(s); });
  m["parseBool"] = MakeFunc([](std::string_view s) { return ParseBool(s); });
  m["atoi"] = MakeFunc([](std::string_view s) { return Atoi(s); });
  m["add"] = MakeFunc([](int64_t a, int64_t b) { return AddInt(a, b); });
  m["sub"] = MakeFunc([](int64_t a, int64_t b) { return SubInt(a, b); });
  m["mul"] = MakeFunc([](int64_t a, int64_t b) { return MulInt(a, b); });
  m["div"] = MakeFunc([](int64_t a, int64_t b) { return DivInt(a, b); });
  m["mod"] = MakeFunc([](int64_t a, int64_t b) { return ModInt(a, b); });
  m["seq"] = MakeFunc([](int64_t first, int64_t last) { return Seq(first, last); });
  m["reverse"] = MakeFunc([](Value v) { return Reverse(v); });
  m["sortByLength"] = SortByLengthFunc();
  m["sortKVByLength"] = MakeFunc(
      [](texttemplate::TypedList<KVPairList> pairs) { return SortKVByLength(pairs.list); });
  m["lookupIP"] = MakeFunc([r](std::string host) { return LookupIP(*r, host); });
  m["lookupIPV4"] = MakeFunc([r](std::string host) { return LookupIPV4(*r, host); });
  m["lookupIPV6"] = MakeFunc([r](std::string host) { return LookupIPV6(*r, host); });
  m["lookupSRV"] = MakeFunc([r](std::string service, std::string proto, std::string name) {
    return SRVList(LookupSRV(*r, service, proto, name));
  });
  m["lookupIfaceIPV4"] = MakeFunc([](std::string iface) { return LookupIfaceIPV4(iface); });
  m["lookupIfaceIPV6"] = MakeFunc([](std::string iface) { return LookupIfaceIPV6(iface); });
  // The Sprig group; a name the daemon defines keeps the daemon's meaning.
  for (const auto& [name, fn] : SprigFuncs()) m.emplace(name, fn);
  return m;
}

// On a clash the source wins, the reverse of how the Sprig names are added above, so the order in
// which tables are merged decides which function a template gets. Names found only in target stay.
void addFuncs(FuncMap& target, const FuncMap& source) {
  for (const auto& [name, fn] : source) target.insert_or_assign(name, fn);
}

namespace {

// The seven lookups of the store that store() gives at each call.
template <typename StoreOf>
FuncMap LookupFuncs(StoreOf store) {
  // Each function keeps its own copy of store and calls it anew every time it runs. The pointer it
  // returns is dereferenced without a check, so it must never be null.
  FuncMap m;
  m["exists"] = MakeFunc([store](std::string key) { return store()->Exists(key); });
  m["ls"] = MakeFunc([store](std::string_view dir) { return store()->List(dir); });
  m["lsdir"] = MakeFunc([store](std::string_view dir) { return store()->ListDir(dir); });
  // The return type is spelled out because the two returns have different types, which a lambda
  // could not deduce. A failed Get passes its error on to the template.
  m["get"] = MakeFunc([store](std::string key) -> Result<Value> {
    auto kv = store()->Get(key);
    if (!kv.ok()) return kv.error();
    return MakeKVPair(std::move(*kv));
  });
  m["gets"] = MakeFunc([store](std::string_view pattern) -> Result<Value> {
    return MatchingKVPairs(*store(), pattern);
  });
  m["getv"] = MakeFunc([store](std::string key, Variadic<std::string> defaults) {
    return store()->GetValue(key, ToStrings(defaults));
  });
  m["getvs"] =
      MakeFunc([store](std::string_view pattern) { return store()->GetAllValues(pattern); });
  return m;
}

// Not owned, and separate for each thread: a scope opened on one thread has no effect on lookups
// that run on another.
thread_local const keystore::Store* scopedStore = nullptr;

}  // namespace

// Only the address is kept, so the store must outlive the table and any copies of its functions;
// do not pass a temporary.
FuncMap StoreFuncs(const keystore::Store& store) {
  const keystore::Store* s = &store;
  return LookupFuncs([s] { return s; });
}

std::shared_ptr<const FuncMap> ScopedStoreFuncs() {
  // Built once, on the first call, and left allocated so that it stays usable while the process
  // exits. All callers share this one table and it is const; to add names, merge it into a FuncMap
  // of your own with addFuncs.
  static const auto* const kFuncs = new std::shared_ptr<const FuncMap>(
      std::make_shared<const FuncMap>(LookupFuncs([]() -> const keystore::Store* {
        // Outside a scope the lookups see an empty store.
        static const auto* const kEmpty = new keystore::Store();  // never destroyed
        // Decided at each lookup, not when the table is built, which is what lets the same table
        // follow the scope currently open.
        return scopedStore != nullptr ? scopedStore : kEmpty;
      })));
  return *kFuncs;
}

// The pointer in force is saved before it is replaced, so scopes nest: with B opened inside A,
// lookups read B until it ends and then A again. A null store makes lookups see the empty one.
StoreScope::StoreScope(const keystore::Store* store) : previous_(scopedStore) {
  scopedStore = store;
}

// Scopes must end on the thread that opened them and in reverse order of opening; otherwise this
// puts back the wrong store, possibly one that is already gone.
StoreScope::~StoreScope() { scopedStore = previous_; }

}  // namespace quillet::resource::template_
