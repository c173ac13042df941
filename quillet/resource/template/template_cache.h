// Parsed templates, kept by file: a template file is read and parsed once
// and reused by every pass and every resource that renders it, until the
// file changes.
//
// A file counts as changed when its device, inode, size or modification
// time does (an editor's rename, a write in place). An entry is also kept
// apart by what the parse depends on besides the file: the general
// functions and the missing_key option. The key-store lookups are the
// scoped ones (funcs.h, ScopedStoreFuncs): a render runs inside a
// StoreScope of its resource's store. A file that fails to parse is not
// kept: each pass reads it again and reports the same error.
//
// Safe to use from several threads; a parsed template is immutable and may
// be executed by several threads at once.
#pragma once

#include <sys/stat.h>

#include <string>

#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// The template of the file src, whose status (stat, following links) is
// st, named after its base name, parsed with funcs' general functions, the
// scoped store lookups and funcs' missing_key option; the parse error as
// the engine gives it.
Result<texttemplate::Template> ParsedTemplate(const std::string& src, const struct stat& st,
                                              const ResourceFuncs& funcs);

}  // namespace quillet::resource::template_
