/*
 * Turns the environment and the shared AWS files into profile sections that can be looked up. The
 * path functions and ProfileName choose what to read, LoadIni reads a file and passes its text to
 * ParseIni, and the two profile lookups find a section in the resulting map. Section names are
 * normalised while parsing, so the lookups can match by exact key.
 */
#include "net/aws/shared_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::net::aws {

namespace {

// Stripping "\r" as well lets files with CRLF line ends parse like those with plain line feeds.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// "profile   dev" and "profile dev" name the same section.
std::string NormalizeSectionName(std::string_view name) {
  std::string out;
  bool space = false;
  for (char c : Trim(name)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// A value ends before " #" or " ;": an inline comment.
std::string_view StripInlineComment(std::string_view v) {
  // Starts at 1 because a marker counts only after a blank: "a #b" gives "a", while "a#b" and
  // "#ab" stay whole.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return Trim(v.substr(0, i));
    }
  }
  return v;
}

std::string HomeDir(const EnvLookup& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

}  // namespace

// Repeated sections merge, and a repeated key keeps its last value. The section pointer stays
// valid while file grows because std::map does not move its elements.
Result<IniFile> ParseIni(std::string_view text) {
  IniFile file;
  IniSection* section = nullptr;
  bool nested = false;  // inside the indented block of a "key =" line
  std::vector<std::string> lines = util::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The blank-line check above guarantees that raw has a first character.
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (indented && nested) continue;  // a sub-setting of the nested block
    std::string where = "line " + std::to_string(i + 1) + ": ";
    if (line[0] == '[') {
      if (line.back() != ']') return Error(where + "unterminated section header");
      std::string name = NormalizeSectionName(line.substr(1, line.size() - 2));
      if (name.empty()) return Error(where + "empty section name");
      section = &file[name];
      nested = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error(where + "expected key = value");
    if (section == nullptr) return Error(where + "setting outside of a section");
    std::string key(Trim(line.substr(0, eq)));
    if (key.empty()) return Error(where + "empty key");
    std::string_view value = StripInlineComment(Trim(line.substr(eq + 1)));
    // An empty value opens a nested block: after "s3 =" the indented lines are skipped until an
    // unindented setting or header. An indented line after a non-empty value is parsed as an
    // ordinary setting.
    nested = value.empty();
    (*section)[key] = std::string(value);
  }
  return file;
}

Result<std::optional<IniFile>> LoadIni(const std::string& path) {
  struct stat st {};
  // Only ENOENT means "no file"; after any other stat failure the read below decides and reports.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<IniFile>();
  Result<std::string> text = util::ReadWholeFile(path);
  if (!text.ok()) return Error("failed to load shared AWS file: " + text.error().message());
  Result<IniFile> parsed = ParseIni(*text);
  if (!parsed.ok()) {
    return Error("failed to load shared AWS file " + path + ": " + parsed.error().message());
  }
  return std::optional<IniFile>(std::move(parsed).value());
}

std::string ProfileName(const EnvLookup& env) {
  std::string p = env("AWS_PROFILE");
  if (p.empty()) p = env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::string CredentialsFilePath(const EnvLookup& env) {
  std::string p = env("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? HomeDir(env) + "/.aws/credentials" : p;
}

std::string ConfigFilePath(const EnvLookup& env) {
  std::string p = env("AWS_CONFIG_FILE");
  return p.empty() ? HomeDir(env) + "/.aws/config" : p;
}

// The pointer refers into file, so it is valid only while that map lives.
const IniSection* CredentialsProfile(const IniFile& file, const std::string& profile) {
  auto it = file.find(profile);
  return it == file.end() ? nullptr : &it->second;
}

const IniSection* ConfigProfile(const IniFile& file, const std::string& profile) {
  // For the default profile "[profile default]" wins over "[default]" when both exist.
  auto it = file.find("profile " + profile);
  if (it == file.end() && profile == "default") it = file.find("default");
  return it == file.end() ? nullptr : &it->second;
}

}  // namespace quillet::net::aws
