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
  std::string name;
  Function fn;                       // an added function; wins over the built-in
  Builtin builtin = Builtin::kNone;  // the built-in of that name, if any
};

struct TemplateSet {
  TemplateSet();

  // The slot of a function name, or -1 when neither an added function nor a
  // built-in has that name.
  int FuncSlotOf(std::string_view name) const;
  void AddFunc(const std::string& name, const Function& fn);
  // AddFunc for every entry of fns, which is sorted by name (a FuncMap's
  // order): one pass and no allocation per function, as every render
  // installs the whole function library afresh.
  void AddFuncs(const std::vector<const FuncMap::value_type*>& fns);

  std::vector<FuncSlot> funcs;
  // Indexes into funcs in name order, for lookups by name.
  std::vector<int> func_order;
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
