// The executor and the template set it runs in.
//
// TemplateSet holds what a Template handle shares with its associates: the
// named trees, the function table (built-ins and added functions, by slot),
// delimiters and options. Execute walks one tree with an explicit state: the
// output, the variable stack, the current node for error messages, and the
// depth and budget counters. Errors read as Go's:
//   template: NAME:LINE:COL: executing "NAME" at <NODE>: MESSAGE
// Internal to the engine. Execute only reads the set, so concurrent
// executions are safe; changing the set is not.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "texttemplate/function.h"
#include "texttemplate/node.h"
#include "texttemplate/template.h"

namespace texttemplate::detail {

enum class Builtin : int8_t {
  kNone = -1,
  kAnd,
  kCall,
  kHtml,
  kIndex,
  kSlice,
  kJs,
  kLen,
  kNot,
  kOr,
  kPrint,
  kPrintf,
  kPrintln,
  kUrlquery,
  kEq,
  kGe,
  kGt,
  kLe,
  kLt,
  kNe,
  kCount,  // the number of built-ins
};

enum class MissingKey : uint8_t { kInvalid, kZero, kError };

struct FuncSlot {
  std::string_view name;             // the built-in's, owned_names' or a shared map's
  Function fn;                       // an added function; wins over the built-in
  const Function* shared = nullptr;  // or one of a shared map, likewise
  Builtin builtin = Builtin::kNone;  // the built-in of that name, if any

  // The added function, or null.
  const Function* function() const { return shared != nullptr ? shared : fn ? &fn : nullptr; }
};

// A function to add: its name, and the function itself, which is copied or
// referred to.
struct FuncEntry {
  std::string_view name;
  const Function* fn;
};

struct TemplateSet {
  TemplateSet();
  TemplateSet(const TemplateSet&) = delete;  // slots point into it
  TemplateSet& operator=(const TemplateSet&) = delete;

  // The slot of a function name, or -1 when neither an added function nor a
  // built-in has that name.
  int FuncSlotOf(std::string_view name) const;
  void AddFunc(const std::string& name, const Function& fn);
  // AddFunc for every entry of fns, which is sorted by name (a FuncMap's
  // order): one pass and no allocation per function, as every render
  // installs the whole function library afresh. With copy, the names and
  // functions are copied; without, they are referred to, and the caller
  // keeps what they are in alive for as long as the set (shared_maps).
  void AddFuncs(const std::vector<FuncEntry>& fns, bool copy);

  std::vector<FuncSlot> funcs;
  // Indexes into funcs in name order, for lookups by name.
  std::vector<int> func_order;
  std::deque<std::string> owned_names;                      // of copied functions; never moves
  std::vector<std::shared_ptr<const FuncMap>> shared_maps;  // what shared slots refer to
  std::map<std::string, Tree, std::less<>> trees;
  std::string left_delim;
  std::string right_delim;
  MissingKey missing_key = MissingKey::kInvalid;
  ExecLimits limits;
  std::string pending_error;  // from Funcs, reported by the next Parse
};

// Executes tree (named name within set) with data as dot, appending to out.
// With a sink, out is only a buffer: its content is handed to sink in pieces
// and at the end, and cleared each time.
quillet::Error Execute(const TemplateSet& set, const Tree& tree, std::string* out,
                       const Value& data, const OutputWriter* sink = nullptr);

}  // namespace texttemplate::detail
